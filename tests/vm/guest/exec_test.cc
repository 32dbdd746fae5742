// Program enforcement on real programs: execs refused under strict 1 with
// the block event they must produce, and recorded under strict 0; opens of
// blocked scripts by a listed interpreter; the process records under a
// stress of execs, exits and threads while the lists change; and memory
// staying flat over a long refusal loop.
//
//   zt_guest_exec [gtest flags]    (loads /lib/zentrope/zentrope.ko itself)
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <atomic>
#include <functional>
#include <thread>

#include "cn_sock.h"
#include "fuse_server.h"
#include "hashtest_client.h"
#include "module_ctl.h"
#include "spawn.h"

namespace {

using namespace zt;

const std::string kTool = "/bin/zt_tool";
const std::string kDir = "/tmp/x";
const std::string kBusybox = "/bin/busybox";

void Sh(const std::string &cmd)
{
	ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

// Listed by digest alone, through the binary feed.
void AddDigestBin(const std::string &hex)
{
	std::string raw;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
	ASSERT_EQ(Write(kProcDir + "block_hash_bin", raw), 0);
}

void ClearRules()
{
	for (const char *l : { "block_prog", "interp_prog", "block_hash" })
		ASSERT_EQ(Cmd(l, "CLEAR"), 0) << l;
}

void Strict(int on)
{
	ASSERT_EQ(Cmd("strict", std::to_string(on)), 0);
}

// Records in the process lists: programs, short names, marked
// interpreters, opens in progress.
using Counts = std::vector<long>;

Counts Records()
{
	Counts c;
	for (const char *k : { "num_pid_prog_pair_list", "num_pid_prog_pair_short_list",
			       "num_interp_prog_opened_block_prog_list",
			       "num_flag_interp_prog_opened_block_prog_list" })
		c.push_back(DebugCount(k));
	return c;
}

// The shell opens its script some time after its exec returned.
bool Eventually(const std::function<bool()> &cond)
{
	for (int i = 0; i < 500; i++) {
		if (cond())
			return true;
		usleep(10000);
	}
	return false;
}

class Exec : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ASSERT_EQ(LoadModule("/lib/zentrope/zentrope.ko"), 0);
		sock_ = new Sock(true);
		ASSERT_EQ(sock_->Listen(), 0);
		// This process was started before the module: its first open
		// judged for interpreters records it, for as long as it runs.
		ASSERT_EQ(Cmd("interp_prog", "ADD /nonexistent"), 0);
		ReadText("/proc/self/comm");
		ASSERT_EQ(Cmd("interp_prog", "CLEAR"), 0);
		ASSERT_EQ(DebugCount("num_pid_prog_pair_list"), 1);
	}
	static void TearDownTestSuite()
	{
		delete sock_;
		EXPECT_EQ(UnloadModule(), 0);
	}
	void SetUp() override
	{
		ASSERT_EQ(chdir("/"), 0);
		ClearRules();
		Strict(0);
		Sh("rm -rf " + kDir + " && mkdir -p " + kDir + "/sub");
		while (sock_->Recv(0))
			;
		base_ = Records();
	}
	void TearDown() override
	{
		Strict(0);
		ClearRules();
		EXPECT_EQ(Records(), base_) << "records left behind";
	}

	// The next block event within a few seconds.
	static std::optional<block_event> Event(int ms = 3000) { return sock_->NextEvent(ms); }

	static Sock *sock_;
	Counts base_;
};

Sock *Exec::sock_;

struct Refusal {
	const char *what;
	std::vector<std::string> argv;
	const char *cwd;
	std::function<void()> before;	// run after the rules are set
	uint32_t type;
	uint32_t from_prog_info;
	std::string prog;
	bool hashed;			// the event names the digest
};

TEST_F(Exec, ListedProgramsRefusedOrRecorded)
{
	const std::string d = kDir + "/";
	Sh("cp " + kTool + " " + d + "listed && ln " + d + "listed " + d + "hard"
	   " && ln -s listed " + d + "sym && cp " + kTool + " " + d + "orig"
	   " && cp " + kTool + " " + d + "shortonly && cp " + kTool + " " + d + "free"
	   " && cp " + kTool + " " + d + "bydigest && printf zt >> " + d + "bydigest"
	   " && cp " + kBusybox + " " + d + "bb && ln -s bb " + d + "cat");
	for (const char *s : { "s.sh", "sub/r.sh" })
		Sh("printf '#!/bin/sh\\nread x\\nexit 0\\n' > " + d + s +
		   " && chmod +x " + d + s);
	for (const std::string &p : { d + "listed", d + "orig", std::string("shortonly"),
				      d + "cat", d + "s.sh", d + "sub/r.sh" })
		ASSERT_EQ(Cmd("block_prog", "ADD " + p), 0) << p;
	Sh("mv " + d + "orig " + d + "moved");
	const std::string hex = zt_hashtest::Sha1sum(d + "bydigest");
	ASSERT_EQ(hex.size(), 40u);
	AddDigestBin(hex);

	const auto replace_bb = [&] { Sh("rm " + d + "bb && cp " + kBusybox + " " + d + "bb"); };
	const std::vector<Refusal> cases = {
		{ "listed path", { d + "listed", "wait" }, nullptr, {}, ZT_TYPE_PROG, 1, d + "listed", false },
		{ "hard link", { d + "hard", "wait" }, nullptr, {}, ZT_TYPE_PROG, 1, d + "hard", false },
		{ "symbolic link", { d + "sym", "wait" }, nullptr, {}, ZT_TYPE_PROG, 1, d + "listed", false },
		{ "renamed", { d + "moved", "wait" }, nullptr, {}, ZT_TYPE_PROG, 1, d + "moved", false },
		{ "short name", { d + "shortonly", "wait" }, nullptr, {}, ZT_TYPE_PROG, 1, d + "shortonly", false },
		{ "digest", { d + "bydigest", "wait" }, nullptr, {}, ZT_TYPE_HASH, 0, d + "bydigest", true },
		{ "applet link", { d + "cat" }, nullptr, {}, ZT_TYPE_PROG, 1, d + "bb", false },
		{ "script", { d + "s.sh" }, nullptr, {}, ZT_TYPE_PROG, 1, d + "s.sh", false },
		{ "relative script", { "sub/r.sh" }, "/tmp/x", {}, ZT_TYPE_PROG, 1, d + "sub/r.sh", false },
		{ "link, target replaced", { d + "cat" }, nullptr, replace_bb, ZT_TYPE_PROG, 1, d + "cat", false },
	};
	for (const Refusal &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.before)
			c.before();
		Strict(1);
		Child ch = Spawn(c.argv, true, c.cwd);
		const pid_t pid = ch.pid;
		EXPECT_EQ(ch.exec_errno, EPERM);
		Finish(ch);
		auto ev = Event();
		ASSERT_TRUE(ev.has_value()) << "no event";
		EXPECT_EQ(ev->type, c.type);
		EXPECT_EQ(ev->kind, uint32_t(ZT_KIND_EXECING));
		EXPECT_EQ(ev->from_prog_info, c.from_prog_info);
		EXPECT_EQ(ev->pid, pid);
		EXPECT_STREQ(ev->prog, c.prog.c_str());
		EXPECT_STREQ(ev->hash, c.hashed ? hex.c_str() : "");
		EXPECT_STREQ(ev->comm, "zt_guest_exec");
		EXPECT_FALSE(Event(200).has_value()) << "a second event";

		// Without strict the program runs, and its process is recorded.
		Strict(0);
		ch = Spawn(c.argv, true, c.cwd);
		EXPECT_EQ(ch.exec_errno, 0);
		const Counts running = Records();
		EXPECT_EQ(running[0], base_[0] + 1);
		EXPECT_EQ(running[1], base_[1] + 1);
		EXPECT_EQ(Finish(ch), 0);
		EXPECT_EQ(Records(), base_);
	}
	Strict(1);
	EXPECT_EQ(RunProg({ d + "free" }), 0) << "an unlisted program";
	EXPECT_FALSE(Event(200).has_value());
}

TEST_F(Exec, InterpreterOpeningBlockedScript)
{
	const std::string blk = kDir + "/blk.sh";
	Sh("printf 'read x\\nexit 0\\n' > " + blk);
	ASSERT_EQ(Cmd("interp_prog", "ADD " + kBusybox), 0);
	ASSERT_EQ(Cmd("block_prog", "ADD " + blk), 0);

	Strict(1);
	Child sh = Spawn({ "/bin/sh", blk }, true);
	const pid_t pid = sh.pid;
	EXPECT_NE(Finish(sh), 0) << "the shell read a refused script";
	auto ev = Event();
	ASSERT_TRUE(ev.has_value());
	EXPECT_EQ(ev->type, uint32_t(ZT_TYPE_PROG));
	EXPECT_EQ(ev->kind, uint32_t(ZT_KIND_EXECING));
	EXPECT_EQ(ev->from_prog_info, 1u);
	EXPECT_EQ(ev->pid, pid);
	EXPECT_STREQ(ev->prog, blk.c_str());
	EXPECT_STREQ(ev->comm, "sh");
	// A program that is no interpreter reads it freely, unmarked.
	EXPECT_EQ(RunProg({ kTool, "read", blk }), 0);
	EXPECT_FALSE(Event(200).has_value());

	Strict(0);
	sh = Spawn({ "/bin/sh", blk }, true);
	EXPECT_TRUE(Eventually([&] { return Records()[2] == base_[2] + 1; }));
	EXPECT_EQ(Finish(sh), 0);
	EXPECT_EQ(Records()[2], base_[2]);
	EXPECT_EQ(RunProg({ kTool, "read", blk }), 0);
	EXPECT_EQ(Records()[2], base_[2]);

	// A new process that gets the marked one's pid is not marked.
	ASSERT_EQ(Write("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1)), 0);
	Child again = Spawn({ "/bin/sh", "-c", "read x; exit 0" }, true);
	EXPECT_EQ(again.pid, pid);
	EXPECT_EQ(Records()[2], base_[2]);
	EXPECT_EQ(Finish(again), 0);
}

// What zt_probe's connect says: the network is there, or refused.
constexpr int kNetOk = ECONNREFUSED;
constexpr int kNetRefused = EPERM;

std::string FileText(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

void WriteExe(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
	ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
}

// A directory deeper than PATH_MAX, as the open directories from kDir
// down: no path names the last one.
class DeepDir {
public:
	DeepDir()
	{
		fds_.push_back(open(kDir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
		for (int i = 0; i < 25 && fds_.back() >= 0; i++) {
			mkdirat(fds_.back(), kPart.c_str(), 0755);
			fds_.push_back(openat(fds_.back(), kPart.c_str(),
					      O_DIRECTORY | O_RDONLY | O_CLOEXEC));
		}
	}
	// Removes what it holds, from the bottom up (rm cannot name it).
	~DeepDir()
	{
		for (const char *n : { "lst", "free" })
			unlinkat(fd(), n, 0);
		for (size_t i = fds_.size() - 1; i > 0; i--) {
			close(fds_[i]);
			unlinkat(fds_[i - 1], kPart.c_str(), AT_REMOVEDIR);
		}
		close(fds_[0]);
	}
	int fd() const { return fds_.back(); }

private:
	const std::string kPart = std::string(200, 'd');
	std::vector<int> fds_;
};

// Runs @argv with its cwd at @dirfd (-1: as it is): its exit status, or
// -errno when the exec failed.
int RunAt(int dirfd, const std::vector<std::string> &argv)
{
	const int code = ExitCode(InChild([&] {
		std::vector<char *> args = ArgvOf(argv);
		if (dirfd < 0 || !fchdir(dirfd))
			execv(args[0], args.data());
		return 200 + errno;
	}));
	return code >= 200 ? 200 - code : code;
}

// A way round the program rules, and its unlisted twin: each runs
// zt_probe in the end (or a program that ends in it), whose exit status
// says whether it had the network; the twin exits with @twin. Under
// strict 1 the way is refused: the exec fails with EPERM (@exec), or the
// interpreter refused its open fails. Under strict 0 it runs without the
// network, unless !@net0 (the program it runs cannot tell).
struct Way {
	const char *what;
	std::function<void()> rules;
	std::function<std::vector<std::string>(bool listed)> argv;
	bool exec;
	int twin;
	bool net0;
	int dirfd;
};

TEST_F(Exec, WaysRoundTheRulesAreRefused)
{
	const std::string d = kDir + "/", probe = "/bin/zt_probe";
	const std::string loader = "/lib64/ld-linux-x86-64.so.2";
	for (const char *n : { "lst", "free", "busyboxz" })
		Sh("cp " + (std::string(n) == "busyboxz" ? kBusybox : probe) + " " + d + n);
	for (const char *n : { "lst", "free" }) {
		WriteExe(d + n + ".sh", std::string("#!") + d + n + "\n");
		WriteExe(d + n + "_by_free.sh", "#!" + d + "free\n");
		WriteExe(d + n + "_src.sh", "exec " + probe + "\n");
		WriteExe(d + n + "_wrap.sh", "#!/bin/sh\n. " + d + n + "_src.sh\n");
		WriteExe(d + n + "_ld.sh", "#!" + loader + " " + d + n + "_dyn\n");
		Sh("cp /bin/zt_tool_dyn " + d + n + "_dyn");
	}
	// An ELF whose interpreter is a static program, named in as many
	// bytes as the loader's path.
	const std::string dyn = FileText("/bin/zt_tool_dyn");
	const size_t at = dyn.find(loader);
	ASSERT_NE(at, std::string::npos);
	for (const char *n : { "lst_interp_012345678", "free_interp_01234567" }) {
		ASSERT_EQ(d.size() + strlen(n), loader.size());
		Sh("cp " + probe + " " + d + n);
		std::string elf = dyn;
		elf.replace(at, loader.size(), d + n);
		WriteExe(d + n + ".elf", elf);
	}
	// Copies with their own digests, deeper than any path can name.
	DeepDir dd;
	const int deep = dd.fd();
	ASSERT_GE(deep, 0);
	for (const char *n : { "lst", "free" }) {
		std::string text = FileText(probe) + n;
		int fd = openat(deep, n, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
		close(fd);
		if (!strcmp(n, "lst")) {
			std::ofstream(kDir + "/digest") << text;
			AddDigestBin(zt_hashtest::Sha1sum(kDir + "/digest"));
		}
	}
	const auto prog = [](const std::string &list, const std::string &e) {
		return [=] { ASSERT_EQ(Cmd(list, "ADD " + e), 0) << e; };
	};
	const auto pick = [&](const std::string &a, const std::string &b) {
		return [=](bool l) { return std::vector<std::string>{ l ? a : b }; };
	};
	const auto interp = [&](std::function<void()> more) {
		return [=] {
			ASSERT_EQ(Cmd("interp_prog", "ADD " + kBusybox), 0);
			ASSERT_EQ(Cmd("interp_prog", "ADD " + loader), 0);
			more();
		};
	};
	const std::vector<Way> ways = {
		{ "#! names a listed program", prog("block_prog", "lst"),
		  pick(d + "lst.sh", d + "free.sh"), true, kNetOk, true, -1 },
		{ "listed script, unlisted interpreter", prog("block_prog", d + "lst_by_free.sh"),
		  pick(d + "lst_by_free.sh", d + "free_by_free.sh"), true, kNetOk, true, -1 },
		{ "ELF interpreter is a listed program", prog("block_prog", d + "lst_interp_012345678"),
		  pick(d + "lst_interp_012345678.elf", d + "free_interp_01234567.elf"), true, kNetOk,
		  true, -1 },
		{ "#! runs the loader on a listed program", interp(prog("block_prog", d + "lst_dyn")),
		  pick(d + "lst_ld.sh", d + "free_ld.sh"), false, 2, false, -1 },
		{ "#! shell sources a listed script", interp(prog("block_prog", d + "lst_src.sh")),
		  pick(d + "lst_wrap.sh", d + "free_wrap.sh"), false, kNetOk, true, -1 },
		{ "interpreter listed by short name",
		  [&] { prog("interp_prog", "busyboxz")(); prog("block_prog", d + "lst_src.sh")(); },
		  [&](bool l) { return std::vector<std::string>{ d + "busyboxz", "sh", "-c",
								 ". " + d + (l ? "lst" : "free") + "_src.sh" }; },
		  false, kNetOk, true, -1 },
		{ "path longer than PATH_MAX", [] {}, pick("./lst", "./free"), true, kNetOk, true, deep },
	};
	for (const Way &w : ways) {
		SCOPED_TRACE(w.what);
		ASSERT_EQ(Cmd("block_prog", "CLEAR"), 0);
		ASSERT_EQ(Cmd("interp_prog", "CLEAR"), 0);
		w.rules();
		for (int strict : { 1, 0 }) {
			SCOPED_TRACE(strict);
			Strict(strict);
			EXPECT_EQ(RunAt(w.dirfd, w.argv(false)), w.twin) << "the unlisted twin";
			EXPECT_FALSE(Event(100).has_value()) << "an event for the twin";
			const int got = RunAt(w.dirfd, w.argv(true));
			if (strict) {
				if (w.exec)
					EXPECT_EQ(got, -EPERM);
				else
					EXPECT_TRUE(got != w.twin && got != kNetRefused && got >= 0) << got;
				auto ev = Event();
				EXPECT_TRUE(ev.has_value()) << "no event";
				if (ev)
					EXPECT_EQ(ev->kind, uint32_t(ZT_KIND_EXECING));
			} else if (w.net0) {
				EXPECT_EQ(got, kNetRefused);
			}
			while (Event(200))
				;
		}
	}
	// A listed program that is a listed interpreter too is judged by what
	// it opens while strict is off: a script of it keeps the network.
	ASSERT_EQ(Cmd("block_prog", "ADD lst"), 0);
	ASSERT_EQ(Cmd("interp_prog", "ADD lst"), 0);
	EXPECT_EQ(RunProg({ d + "lst.sh" }), kNetOk);
}

// A cached digest holds only while no writer has had the file: once a
// shared mapping's page is written (its fault sets the file's time), more
// bytes written through it change no time. A listed interpreter reads the
// file while the mapping is held, before and after such a write; then the
// mapping goes and the file is run.
TEST_F(Exec, CachedDigestFollowsTheLastWriter)
{
	const std::string mnt = "/mnt/t", prog = mnt + "/p", base = FileText("/bin/zt_probe");
	Sh("mkdir -p " + mnt + " && mount -t tmpfs tmpfs " + mnt);
	std::ofstream(kDir + "/listed") << base + "zt7";
	AddDigestBin(zt_hashtest::Sha1sum(kDir + "/listed"));
	ASSERT_EQ(Cmd("interp_prog", "ADD /bin/zt_tool"), 0);
	Strict(1);
	const off_t page = off_t(base.size() / 4096) * 4096;
	const size_t tail = base.size() - page;
	for (const char *bytes : { "zt8", "zt7" }) {
		SCOPED_TRACE(bytes);
		const bool listed = !strcmp(bytes, "zt7");
		WriteExe(prog, base + "AAA");
		int fd = open(prog.c_str(), O_RDWR | O_CLOEXEC);
		char *m = static_cast<char *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, page));
		close(fd);
		ASSERT_NE(m, MAP_FAILED);
		m[tail] = 'A';
		// A mark is trusted only when made after the file's time.
		usleep(50000);
		EXPECT_EQ(RunProg({ kTool, "read", prog }), 0) << "the harmless bytes";
		memcpy(m + tail, bytes, 3);
		EXPECT_EQ(RunProg({ kTool, "read", prog }), listed ? EPERM : 0) << "while mapped";
		munmap(m, 4096);
		EXPECT_EQ(RunProg({ prog }), listed ? -EPERM : kNetOk) << "run";
		while (Event(200))
			;
	}
}

// A listed interpreter refused the create of a listed name on FUSE: the
// file system has opened nothing yet, and the kernel survives it.
TEST_F(Exec, RefusedCreateOnFuse)
{
	const std::string mnt = "/mnt/f";
	Sh("mkdir -p " + mnt);
	FuseServer fuse;
	if (!fuse.Start(mnt))
		GTEST_SKIP() << "no FUSE in this kernel";
	ASSERT_EQ(Cmd("interp_prog", "ADD " + kBusybox), 0);
	ASSERT_EQ(Cmd("block_prog", "ADD blocked"), 0);
	for (int strict : { 1, 0 }) {
		SCOPED_TRACE(strict);
		Strict(strict);
		for (const char *name : { "free", "blocked" }) {
			const bool refused = strict && !strcmp(name, "blocked");
			Output o = Capture({ "/bin/sh", "-c", std::string(": > ") + mnt + "/" + name }, 1000);
			EXPECT_EQ(o.status == 0, !refused) << name << ": " << o.text;
			EXPECT_EQ(Event(refused ? 3000 : 200).has_value(), refused) << name;
		}
	}
}

// @pid is one thread blocked reading its stdin: done with its threads.
bool WaitsAlone(pid_t pid)
{
	const std::string proc = "/proc/" + std::to_string(pid);
	if (ReadText(proc + "/syscall").rfind("0 0x0 ", 0) != 0)
		return false;
	for (const std::string &l : Lines(ReadText(proc + "/status")))
		if (l.rfind("Threads:", 0) == 0)
			return std::stol(l.substr(8)) == 1;
	return false;
}

// A process keeps its records until its last thread leaves: ending a
// worker thread, or an exec that ends the other threads, keeps them.
TEST_F(Exec, RecordsLiveUntilTheProcessEnds)
{
	for (const std::vector<std::string> &argv :
	     { std::vector<std::string>{ kTool, "threads", "3" }, { kTool, "exec", kTool } }) {
		SCOPED_TRACE(argv[1]);
		Child c = Spawn(argv, true);
		ASSERT_EQ(c.exec_errno, 0);
		EXPECT_TRUE(Eventually([&] { return WaitsAlone(c.pid); }));
		const Counts running = Records();
		EXPECT_EQ(running[0], base_[0] + 1);
		EXPECT_EQ(running[1], base_[1] + 1);
		EXPECT_EQ(Finish(c), 0);
		EXPECT_EQ(Records(), base_);
	}
}

// Short-lived programs, threads and failed execs from several processes
// while the lists change and listed interpreters open blocked scripts.
TEST_F(Exec, StressLeavesNoRecord)
{
	const std::string d = kDir + "/";
	Sh("cp " + kTool + " " + d + "listed && printf 'read x < " + d + "blk.sh || true\\n' > " +
	   d + "blk.sh && printf '#!/bin/sh\\nexit 0\\n' > " + d + "ok.sh && chmod +x " + d + "ok.sh");
	std::atomic<bool> stop{ false };
	std::thread writer([&] {
		for (int i = 0; !stop; i++) {
			Cmd("block_prog", "ADD " + d + "blk.sh");
			Cmd("block_prog", "ADD " + d + "listed");
			Cmd("interp_prog", "ADD " + kBusybox);
			Cmd("strict", std::to_string(i % 2));
			Cmd("block_prog", i % 3 ? "DEL " + d + "listed" : "CLEAR");
			if (i % 5 == 0)
				Cmd("interp_prog", "CLEAR");
		}
	});
	const std::vector<std::vector<std::string>> progs = {
		{ kTool }, { kTool, "threads", "3" }, { d + "ok.sh" }, { d + "listed" },
		{ d + "missing" }, { kTool, "exec", d + "listed" },
		{ "/bin/sh", "-c", ". " + d + "blk.sh; . " + d + "blk.sh" },
	};
	std::vector<pid_t> workers;
	for (int w = 0; w < 4; w++) {
		pid_t p = fork();
		if (p == 0) {
			for (int i = 0; i < 400; i++) {
				Child c = Spawn(progs[(i + w) % progs.size()], true);
				Finish(c);
			}
			_exit(0);
		}
		workers.push_back(p);
	}
	for (pid_t p : workers) {
		int st;
		EXPECT_EQ(waitpid(p, &st, 0), p);
	}
	stop = true;
	writer.join();
	EXPECT_EQ(Records(), base_);
}

// Every early exit of the exec check frees what it took.
TEST_F(Exec, RefusalLoopKeepsSlabFlat)
{
	const std::string p = kDir + "/listed";
	Sh("cp " + kTool + " " + p);
	ASSERT_EQ(Cmd("block_prog", "ADD " + p), 0);
	Strict(1);
	char *argv[] = { const_cast<char *>(p.c_str()), nullptr };
	auto loop = [&](int n) {
		for (int i = 0; i < n; i++)
			ASSERT_EQ(execv(argv[0], argv), -1);
	};
	loop(1000);
	const long before = MeminfoKb("Slab");
	loop(100000);
	const long after = MeminfoKb("Slab");
	EXPECT_EQ(errno, EPERM);
	printf("refusal loop: Slab %ld kB before, %ld kB after 100000 refusals\n", before, after);
	// A leaked 4 KiB per refusal would be 400 MB.
	EXPECT_LT(after - before, 16 * 1024) << "kB of slab, " << before << " -> " << after;
}

} // namespace
