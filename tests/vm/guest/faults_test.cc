// Every allocation an operation makes, failed in turn: the kernel's fault
// injection fails the n-th fault point of a task (fail-nth), and each run
// goes in a fresh child, n = 1, 2, ... until a run injects nothing. After
// each run the lists hold what the operation reported (an ADD that
// succeeded lists every token, a failed one a prefix of them, and the
// counts agree with the texts), and a check that cannot judge never lets
// the operation through. The suite script sets the injection up, asks
// kmemleak for a scan at the end and fails on any kernel report; each
// operation's number of fault points is printed ("FAULTS <op> <n>").
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ctl.h"
#include "module_ctl.h"

namespace {

using zt::Cmd;
using zt::Entry;

constexpr int kMaxPoints = 2000;
const std::string kDir = "/tmp/zt_faults";
const std::string kTool = "/bin/zt_tool";

// How a run ended: the errno of its operation (0: it succeeded), whether
// the fault was injected, or that a signal ended it (an exec that fails
// past its point of no return). A program the operation runs reports the
// same way (zt_tool failnth).
struct Outcome {
	int err;
	bool injected;
	bool killed;
};

// The fault counter of the calling thread: -1 when it cannot be read.
int FailNthLeft()
{
	char buf[16] = {};
	int fd = open("/proc/thread-self/fail-nth", O_RDONLY);
	ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof(buf) - 1);
	if (fd >= 0)
		close(fd);
	return n > 0 ? atoi(buf) : -1;
}

// Fails the calling thread's @n-th fault point from now on.
bool Arm(int n)
{
	int fd = open("/proc/thread-self/fail-nth", O_WRONLY);
	std::string s = std::to_string(n);
	bool ok = fd >= 0 && write(fd, s.data(), s.size()) == (ssize_t)s.size();
	if (fd >= 0)
		close(fd);
	return ok;
}

// @op (0 or an errno) in a fresh child, armed: the operation fails at
// its @n-th fault point. A program @op runs arms itself (zt_tool nth).
Outcome FailNth(int n, const std::function<int(int)> &op)
{
	pid_t pid = fork();
	if (pid == 0) {
		int err = std::min(op(n), 127);
		_exit(err | (FailNthLeft() == 0 ? 128 : 0));
	}
	int st = 0;
	waitpid(pid, &st, 0);
	if (WIFSIGNALED(st))
		return { 0, true, true };
	const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 127;
	return { code & 127, (code & 128) != 0, false };
}

// Runs @op failing its 1st, 2nd, ... fault point until a run injects
// nothing, with @check after each run (and @setup before it).
void Sweep(const std::string &what, const std::function<void()> &setup,
	   const std::function<int(int)> &op, const std::function<void(const Outcome &)> &check)
{
	int n = 1;
	for (; n < kMaxPoints; n++) {
		SCOPED_TRACE(what + ", fault point " + std::to_string(n));
		if (setup)
			setup();
		Outcome r = FailNth(n, op);
		ASSERT_NE(r.err, 127) << "fail-nth could not be armed";
		check(r);
		if (!r.injected)
			break;
	}
	EXPECT_LT(n, kMaxPoints) << what;
	printf("FAULTS %s %d\n", what.c_str(), n - 1);
	fflush(stdout);
}

// The lines of a list, the block_prog identity lines left out.
std::vector<std::string> Names(const std::string &entry)
{
	std::vector<std::string> out;
	for (const std::string &l : zt::Lines(zt::Read(entry)))
		if (!l.empty() && l.find(' ') == std::string::npos)
			out.push_back(l);
	return out;
}

// The list's count agrees with its text (block_port has no count).
void CheckCount(const std::string &entry, size_t lines)
{
	if (entry != "block_port")
		EXPECT_EQ((long)lines, zt::DebugCount("num_" + entry)) << entry;
}

// An ADD reported as @r: a success lists every token, a failure (the
// allocation's ENOMEM) the tokens before one and none after it; the
// count agrees with the text.
void CheckPrefix(const std::string &entry, const std::vector<std::string> &shown, const Outcome &r)
{
	const std::vector<std::string> have = Names(entry);
	size_t listed = 0;
	while (listed < shown.size() &&
	       std::count(have.begin(), have.end(), shown[listed]))
		listed++;
	for (size_t i = listed; i < shown.size(); i++)
		EXPECT_EQ(0, std::count(have.begin(), have.end(), shown[i])) << shown[i];
	if (!r.err)
		EXPECT_EQ(listed, shown.size());
	else
		EXPECT_EQ(ENOMEM, r.err) << strerror(r.err);
	CheckCount(entry, have.size());
}

class Faults : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		mkdir(kDir.c_str(), 0755);
		for (const char *f : { "prog", "interp", "script" }) {
			std::string p = kDir + "/" + f;
			ASSERT_EQ(0, system(("cp " + kTool + " " + p).c_str())) << p;
		}
	}
	void TearDown() override
	{
		for (const char *e : { "block_prog", "interp_prog", "block_url", "block_port",
				       "block_ipv4", "block_ipv6", "block_hash" })
			Cmd(e, "CLEAR");
		Cmd("strict", "0");
	}
};

struct ListCase {
	const char *entry;
	std::vector<std::string> tokens, shown; // as written, as read back
};

// Every list's ADD of several tokens, then a DEL, a CLEAR and a read.
TEST_F(Faults, ListCommands)
{
	const std::string prog = kDir + "/prog";
	const ListCase cases[] = {
		{ "block_prog", { prog, "nc", "/no/such" }, { prog, "nc", "/no/such" } },
		{ "interp_prog", { prog, "python3", "/no/such" }, { prog, "python3", "/no/such" } },
		{ "block_url", { "a.example", "B.example.", "c.example" },
		  { "a.example", "B.example", "c.example" } },
		{ "block_port", { "80", "443", "22" }, { "80", "443", "22" } },
		{ "block_ipv4", { "10.0.0.1", "10.0.0.2", "10.0.0.3" },
		  { "10.0.0.1", "10.0.0.2", "10.0.0.3" } },
		{ "block_ipv6", { "fe80::1", "2001:DB8::1", "::2" }, { "fe80::1", "2001:db8::1", "::2" } },
	};
	for (const ListCase &c : cases) {
		std::string add = "ADD";
		for (const std::string &t : c.tokens)
			add += " " + t;
		const std::string entry = c.entry;
		Sweep(entry + " ADD", [&] { ASSERT_EQ(0, Cmd(entry, "CLEAR")); },
		      [&](int n) { return Arm(n) ? Cmd(entry, add) : 127; },
		      [&](const Outcome &r) {
			      CheckPrefix(entry, c.shown, r);
			      // A listed path is listed with the file it names.
			      const std::string text = zt::Read(entry);
			      if (entry == "block_prog" && text.find(prog + "\n") != std::string::npos)
				      EXPECT_NE(std::string::npos, text.find(prog + " dev:")) << text;
		      });
		Sweep(entry + " DEL", [&] { ASSERT_EQ(0, Cmd(entry, add)); },
		      [&](int n) {
			      const std::string del = "DEL " + c.tokens[0] + " " + c.tokens[2];
			      return Arm(n) ? Cmd(entry, del) : 127;
		      },
		      [&](const Outcome &r) {
			      const std::vector<std::string> have = Names(entry);
			      EXPECT_EQ(r.err ? 3u : 1u, have.size()) << strerror(r.err);
			      CheckCount(entry, have.size());
		      });
		Sweep(entry + " CLEAR", [&] { ASSERT_EQ(0, Cmd(entry, add)); },
		      [&](int n) { return Arm(n) ? Cmd(entry, "CLEAR") : 127; },
		      [&](const Outcome &r) {
			      EXPECT_EQ(r.err ? 3u : 0u, Names(entry).size()) << strerror(r.err);
		      });
		ASSERT_EQ(0, Cmd(entry, add));
		const std::string text = zt::Read(entry);
		Sweep(entry + " read", nullptr,
		      [&](int n) {
			      std::string got;
			      if (!Arm(n))
				      return 127;
			      int err = zt::ReadAll(Entry(entry), &got, 7);
			      return err ?: (got == text ? 0 : EBADMSG);
		      },
		      [&](const Outcome &r) { EXPECT_NE(EBADMSG, r.err) << "a read came back wrong"; });
	}
}

// The digest feed and the store's read-back.
TEST_F(Faults, DigestFeed)
{
	const std::string bin = zt::kProcDir + "block_hash_bin";
	const std::string recs = std::string(20, '\1') + std::string(20, '\2') + std::string(20, '\3');
	Sweep("digest feed", [&] { ASSERT_EQ(0, Cmd("block_hash", "CLEAR")); },
	      [&](int n) { return Arm(n) ? zt::Write(bin, recs) : 127; },
	      [&](const Outcome &r) {
		      std::string got = zt::Slurp(bin);
		      EXPECT_EQ(0u, got.size() % 20);
		      EXPECT_EQ(got, recs.substr(0, got.size())) << "not a prefix of the feed";
		      if (!r.err)
			      EXPECT_EQ(recs, got);
		      EXPECT_EQ((long)got.size() / 20, zt::DebugCount("num_block_hash"));
	      });
	Sweep("digest read-back", nullptr,
	      [&](int n) {
		      std::string got;
		      if (!Arm(n))
			      return 127;
		      int err = zt::ReadAll(bin, &got, 30);
		      return err ?: (got == recs ? 0 : EBADMSG);
	      },
	      [&](const Outcome &r) { EXPECT_NE(EBADMSG, r.err); });
}

// A refused operation stays refused whatever allocation fails in its check.
TEST_F(Faults, ChecksNeverFailOpen)
{
	const std::string prog = kDir + "/prog", interp = kDir + "/interp";
	const std::string script = kDir + "/script";
	ASSERT_EQ(0, Cmd("strict", "1"));
	ASSERT_EQ(0, Cmd("block_prog", "ADD " + prog + " " + script));
	ASSERT_EQ(0, Cmd("interp_prog", "ADD " + interp));
	ASSERT_EQ(0, Cmd("block_ipv4", "ADD 127.0.0.2"));
	ASSERT_EQ(0, Cmd("block_port", "ADD 4444"));
	ASSERT_EQ(0, Cmd("block_url", "ADD blocked.example"));

	auto run = [](std::vector<std::string> argv) {
		std::vector<char *> args;
		for (std::string &a : argv)
			args.push_back(a.data());
		args.push_back(nullptr);
		execv(args[0], args.data());
		return errno;
	};
	// Killed past an exec's point of no return, it got past the check too.
	auto refused = [](const Outcome &r) {
		EXPECT_TRUE(r.err && !r.killed) << (r.killed ? "killed" : "let through");
	};
	auto any = [](const Outcome &) {};
	// The exec is the operation; otherwise the program arms itself once
	// it runs (zt_tool nth), past its own exec.
	Sweep("exec refused", nullptr,
	      [&](int n) { return Arm(n) ? run({ prog }) : 127; }, refused);
	auto tool = [&](const std::string &exe, std::vector<std::string> argv) {
		return [&run, exe, argv](int n) {
			std::vector<std::string> a = { exe, "nth", std::to_string(n) };
			a.insert(a.end(), argv.begin(), argv.end());
			return run(a);
		};
	};
	Sweep("interpreter open refused", nullptr, tool(interp, { "read", script }), refused);
	Sweep("interpreter open allowed", nullptr, tool(interp, { "read", kTool }), any);
	Sweep("connect refused", nullptr, tool(kTool, { "connect", "9", "127.0.0.2" }),
	      [](const Outcome &r) {
		      EXPECT_TRUE(r.err && r.err != ECONNREFUSED && !r.killed) << strerror(r.err);
	      });
	Sweep("bind refused", nullptr, tool(kTool, { "bind", "4444" }), refused);
	Sweep("dns refused", nullptr, tool(kTool, { "dns", "blocked.example" }), refused);
	Sweep("dns allowed", nullptr, tool(kTool, { "dns", "free.example" }), any);
	Sweep("fork", nullptr, tool(kTool, { "fork" }), any);
}

// The module's load: every failure unwinds to no module at all, and the
// next load works.
TEST_F(Faults, ModuleLoad)
{
	const char *ko = getenv("ZT_FAULTS_KO");
	ASSERT_NE(ko, nullptr);
	ASSERT_EQ(0, zt::UnloadModule());
	// From memory: finit_module's own read of the file is not the module's.
	const std::string image = zt::Slurp(ko);
	ASSERT_FALSE(image.empty());
	Sweep("init_module", nullptr,
	      [&](int n) {
		      if (!Arm(n))
			      return 127;
		      return syscall(SYS_init_module, image.data(), image.size(), "") ? errno : 0;
	      },
	      [](const Outcome &r) {
		      if (!r.err) {
			      EXPECT_TRUE(zt::ModuleListed());
			      EXPECT_EQ(0, zt::UnloadModule());
		      }
		      EXPECT_FALSE(zt::ModuleListed());
		      EXPECT_FALSE(zt::PathExists("/proc/sys/kernel/zentrope"));
		      EXPECT_FALSE(zt::PathExists("/proc/zentrope"));
	      });
	ASSERT_EQ(0, zt::LoadModule(ko)) << "the load after the sweep";
	ASSERT_EQ(0, Cmd("block_port", "ADD 1"));
}

} // namespace
