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
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cn_sock.h"
#include "ctl.h"
#include "daemon_ctl.h"
#include "module_ctl.h"
#include "sock_addr.h"
#include "spawn.h"

namespace {

using zt::Cmd;
using zt::Entry;

constexpr int kMaxPoints = 2000;
const std::string kDir = "/tmp/zt_faults";
const std::string kTool = "/bin/zt_tool";
// Armed before its exec, it says whether the fault came before it.
const std::string kProbe = "/bin/zt_fault_probe";

// How a run ended: the errno of its operation (0: it succeeded), whether
// the fault was injected, or that a signal ended it (an exec that fails
// past its point of no return). A program the operation runs reports the
// same way (zt_tool nth).
struct Outcome {
	int err;
	bool injected;
	bool killed;
	bool hung = false;
};

const std::string kSelfNth = "/proc/thread-self/fail-nth";

// The fault counter of the calling thread, or of the thread whose
// fail-nth file is @file: 0 once the fault was injected, -1 unreadable.
int FailNthLeft(const std::string &file = kSelfNth)
{
	return atoi(zt::ReadText(file, "-1").c_str());
}

// Fails the @n-th fault point of the calling thread from now on, or of
// the thread whose fail-nth file is @file.
bool Arm(int n, const std::string &file = kSelfNth)
{
	return zt::Write(file, std::to_string(n)) == 0;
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
	// A child that hangs shows where, then goes.
	if (!zt::WaitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 120, 20)) {
		const std::string proc = "/proc/" + std::to_string(pid);
		printf("hung: %s%s\n", zt::ReadText(proc + "/status").c_str(),
		       zt::ReadText(proc + "/stack").c_str());
		kill(pid, SIGKILL);
		waitpid(pid, &st, 0);
		return { 0, false, true, true };
	}
	if (WIFSIGNALED(st))
		return { 0, true, true };
	const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 127;
	return { code & 127, (code & 128) != 0, false };
}

// Runs @argv in place of the caller; the errno when it cannot.
int Exec(const std::vector<std::string> &argv)
{
	std::vector<char *> args = zt::ArgvOf(argv);
	execv(args[0], args.data());
	return errno;
}

// Runs 1, 2, ... (@run fails its n-th fault point) until a run injects
// nothing, with @check after each run (and @setup before it).
void SweepRuns(const std::string &what, const std::function<void()> &setup,
	       const std::function<Outcome(int)> &run,
	       const std::function<void(const Outcome &)> &check)
{
	int n = 1;
	for (; n < kMaxPoints; n++) {
		SCOPED_TRACE(what + ", fault point " + std::to_string(n));
		if (setup)
			setup();
		Outcome r = run(n);
		ASSERT_NE(r.err, 127) << "fail-nth could not be armed";
		ASSERT_FALSE(r.hung) << "the operation hung (its stack above)";
		check(r);
		if (!r.injected || testing::Test::HasFatalFailure())
			break;
	}
	EXPECT_LT(n, kMaxPoints) << what;
	printf("FAULTS %s %d\n", what.c_str(), n - 1);
	fflush(stdout);
}

// Each run of @op in a fresh child (FailNth).
void Sweep(const std::string &what, const std::function<void()> &setup,
	   const std::function<int(int)> &op, const std::function<void(const Outcome &)> &check)
{
	SweepRuns(what, setup, [&](int n) { return FailNth(n, op); }, check);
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
		ASSERT_EQ(0, system(("cp " + kProbe + " " + kDir + "/probe").c_str()));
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
	// Refusals are reported to a listener, so the event's send fails too.
	zt::Sock listener;
	ASSERT_EQ(0, listener.Listen());

	auto drain = [&] {
		while (listener.Recv(0))
			;
	};
	// Killed past an exec's point of no return, it got past the check too.
	auto refused = [&](const Outcome &r) {
		EXPECT_TRUE(r.err && !r.killed) << (r.killed ? "killed" : "let through");
		drain();
	};
	auto any = [&](const Outcome &) { drain(); };
	// The exec is the operation; otherwise the program arms itself once
	// it runs (zt_tool nth), past its own exec.
	Sweep("exec refused", nullptr,
	      [&](int n) { return Arm(n) ? Exec({ prog }) : 127; }, refused);
	Sweep("exec allowed", nullptr, [&](int n) { return Arm(n) ? Exec({ kProbe }) : 127; }, any);
	auto tool = [&](const std::string &exe, std::vector<std::string> argv) {
		return [exe, argv](int n) {
			std::vector<std::string> a = { exe, "nth", std::to_string(n) };
			a.insert(a.end(), argv.begin(), argv.end());
			return Exec(a);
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
	Sweep("send refused", nullptr, tool(kTool, { "send", "9", "127.0.0.2" }), refused);
	Sweep("send allowed", nullptr, tool(kTool, { "send", "9" }), any);
	// A datagram from a listed address waits; the receive is the operation.
	Sweep("receive refused", nullptr,
	      [](int n) {
		      const zt::SockAddr to = zt::SockAddrOf("127.0.0.1", 4445);
		      const zt::SockAddr from = zt::SockAddrOf("127.0.0.2", 0);
		      int r = socket(AF_INET, SOCK_DGRAM, 0), s = socket(AF_INET, SOCK_DGRAM, 0);
		      pollfd p{ r, POLLIN, 0 };
		      if (bind(r, to.p(), to.len) || bind(s, from.p(), from.len) ||
			  sendto(s, "d", 1, 0, to.p(), to.len) != 1 || poll(&p, 1, 3000) != 1)
			      return 126;
		      char c;
		      if (!Arm(n))
			      return 127;
		      return recv(r, &c, 1, MSG_DONTWAIT) < 0 ? errno : 0;
	      },
	      [&](const Outcome &r) {
		      EXPECT_TRUE(r.err == EPERM || r.err == ENOMEM) << strerror(r.err);
		      drain();
	      });
	Sweep("fork", nullptr, tool(kTool, { "fork" }), any);
}

// With strict off, a process that runs a listed file (or whose listed
// interpreter opens one) is marked, and a marked one is refused the
// network. A mark that cannot be recorded fails the exec or the open, and
// a fork never sheds one: the connect after is refused, never let through.
TEST_F(Faults, MarksNeverLost)
{
	const std::string probe = kDir + "/probe", interp = kDir + "/interp";
	const std::string script = kDir + "/script";
	ASSERT_EQ(0, Cmd("block_prog", "ADD " + probe + " " + script));
	ASSERT_EQ(0, Cmd("interp_prog", "ADD " + interp));
	auto marked = [](const Outcome &r) {
		EXPECT_TRUE(r.killed || (r.err && r.err != ECONNREFUSED)) << strerror(r.err);
	};
	Sweep("exec of a listed file marks", nullptr,
	      [&](int n) { return Arm(n) ? Exec({ probe }) : 127; }, marked);
	Sweep("interpreter open marks", nullptr,
	      [&](int n) {
		      return Exec({ interp, "nth", std::to_string(n), "read", script, "connect", "9" });
	      },
	      marked);
	// Marked first, unarmed; then the fork and the child's connect.
	Sweep("fork keeps the mark", nullptr,
	      [&](int n) {
		      return Exec({ interp, "read", script, "nth", std::to_string(n), "fork",
				    "connect", "9" });
	      },
	      marked);
}

// The connector's listen request, as the daemon's start sends it.
TEST_F(Faults, ListenRequest)
{
	Sweep("listen request", nullptr,
	      [](int n) {
		      zt::Sock s;
		      return Arm(n) ? s.Listen() : 127;
	      },
	      [](const Outcome &r) { EXPECT_NE(EINVAL, r.err); });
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

// The real daemon's reload, its thread's n-th fault point failed from
// outside (root may arm any task): a reload that answers ok holds every
// rule of the new configuration, one that failed says so and the next one
// puts every rule right, and the daemon lives on. The rules change on
// every run, so that each reload has work.
TEST_F(Faults, DaemonReload)
{
	const char *ko = getenv("ZT_FAULTS_KO");
	ASSERT_NE(ko, nullptr);
	ASSERT_EQ(0, zt::UnloadModule());
	const std::string dir = "/opt/zentrope/", answer = "/var/run/zentrope_reload";
	mkdir((dir + "t").c_str(), 0755);
	zt::Put(dir + "config/config.txt",
		"[global]\nstrict = 1\ndaemon = 1\nverbose = 1\nquite = 0\n"
		"log_file = /var/log/zt.log\nblock_log_file = /var/log/zt_block.log\n"
		"[interp]\ninterp_file = t/interp.txt\nusr_interp_file = config/usr_interp.txt\n"
		"[block_prog]\nblock_prog_file = t/block_prog\n"
		"[block_url]\nblock_url_file = t/block_url\n"
		"[block_ip]\nblock_ip_file = t/ip.txt\n"
		"[block_port]\nblock_port_file = t/block_port\n");
	zt::Put(dir + "t/interp.txt", "/bin/sh\n");
	using Rules = std::vector<std::pair<std::string, std::vector<std::string>>>;
	const Rules sets[2] = {
		{ { "block_prog", { kDir + "/prog" } }, { "block_url", { "a.example" } },
		  { "block_ipv4", { "127.0.0.9" } }, { "block_ipv6", { "::9" } },
		  { "block_port", { "7001", "7002" } } },
		{ { "block_prog", { kDir + "/script" } }, { "block_url", { "b.example" } },
		  { "block_ipv4", { "127.0.0.10" } }, { "block_ipv6", { "::10" } },
		  { "block_port", { "7001", "7003" } } },
	};
	auto put = [&](const Rules &rules) {
		std::string ips;
		for (const auto &[entry, items] : rules) {
			std::string text;
			for (const std::string &i : items)
				text += i + "\n";
			if (entry.rfind("block_ip", 0) == 0)
				ips += text;
			else
				zt::Put(dir + "t/" + entry, text);
		}
		zt::Put(dir + "t/ip.txt", ips);
	};
	auto holds = [](const Rules &rules) {
		for (const auto &[entry, items] : rules) {
			std::vector<std::string> have = Names(entry), want = items;
			std::sort(have.begin(), have.end());
			std::sort(want.begin(), want.end());
			EXPECT_EQ(want, have) << entry;
			CheckCount(entry, have.size());
		}
	};
	// The count of answers and whether the last one was ok.
	auto answered = [&] {
		long pid = 0, count = 0;
		char word[16] = {};
		sscanf(zt::ReadText(answer).c_str(), "%ld %ld %15s", &pid, &count, word);
		return std::make_pair(count, std::string(word) == "ok");
	};

	put(sets[0]);
	const zt::Output start = zt::Capture({ dir + "zentroped" });
	ASSERT_EQ(0, start.status) << start.text;
	pid_t pid = 0;
	ASSERT_TRUE(zt::WaitFor([&] { return (pid = zt::DaemonPid()) > 1 && zt::DaemonPortid(); }));
	holds(sets[0]);
	const std::string nth = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
				"/fail-nth";
	int next = 1;
	// A reload of sets[next] with the daemon's @n-th fault point failed (0: none).
	// An answer that could not be written is a failure the log tells.
	const std::string log = "/var/log/zt.log";
	auto reload = [&](int n) -> Outcome {
		put(sets[next]);
		const long before = answered().first;
		const size_t logged = zt::ReadText(log).size();
		if (n && !Arm(n, nth))
			return { 127, false, false };
		kill(pid, SIGUSR1);
		bool done = zt::WaitFor([&] { return answered().first > before; }, 120);
		const bool injected = n && FailNthLeft(nth) == 0;
		Arm(0, nth);
		if (!done && zt::ReadText(log).find(answer, logged) != std::string::npos)
			return { EIO, injected, false };
		return { done ? (answered().second ? 0 : EIO) : ETIMEDOUT, injected, false };
	};
	SweepRuns("daemon reload", nullptr, reload, [&](const Outcome &r) {
		ASSERT_EQ(0, kill(pid, 0)) << "the daemon ended";
		const std::string text = zt::ReadText(log);
		ASSERT_NE(ETIMEDOUT, r.err) << "no answer; the daemon's log ends\n"
					    << text.substr(text.size() - std::min<size_t>(text.size(), 2000));
		if (r.err)
			ASSERT_EQ(0, reload(0).err) << "the reload after a failed one";
		holds(sets[next]);
		next ^= 1;
	});
	kill(pid, SIGTERM);
	EXPECT_TRUE(zt::WaitFor([] { return !zt::ModuleListed(); }, 60));
	ASSERT_EQ(0, zt::LoadModule(ko)) << "the load after the daemon";
}

} // namespace
