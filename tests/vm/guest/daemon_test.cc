// The real daemon's life in the guest: command line, build selection,
// start from /opt/zentrope, the lists it pushed, refusals becoming
// block-log lines, a killed daemon's port id that hears nothing, a reload
// that never lifts a kept rule, the pid lock, and a stop that leaves no
// module behind; the JSON block log with a file name no line may trust, and
// a storm whose lost events the log counts exactly. suites/daemon.sh lays
// out /opt/zentrope first.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "cn_sock.h"
#include "ctl.h"
#include "dns_query.h"
#include "daemon_ctl.h"
#include "spawn.h"

namespace {

using namespace zt;

const std::string kDir = "/opt/zentrope";
const std::string kLog = "/var/log/zt.log", kBlockLog = "/var/log/zt_block.log";
const std::string kBlocked = "/tmp/blocked-prog";

bool Contains(const std::string &path, const std::string &s)
{
	return ReadText(path).find(s) != std::string::npos;
}

std::vector<std::string> Matching(const std::string &path, const std::string &re)
{
	std::vector<std::string> out;
	for (const std::string &l : Lines(ReadText(path)))
		if (std::regex_search(l, std::regex(re)))
			out.push_back(l);
	return out;
}

int DnsQuery(const std::string &name)
{
	sockaddr_in a = Addr("127.0.0.1", 53);
	std::string q = Query({ name });
	return SockOp(SOCK_DGRAM, [&](int fd) {
		return sendto(fd, q.data(), q.size(), 0, (sockaddr *)&a, sizeof(a)) < 0;
	});
}

void WriteConfig(const std::string &format = "text")
{
	mkdir((kDir + "/t").c_str(), 0755);
	Put(kDir + "/config/config.txt",
	    "[global]\nstrict = 1\ndaemon = 1\nverbose = 1\nquite = 0\n"
	    "log_file = " + kLog + "\nblock_log_file = " + kBlockLog + "\n"
	    "block_log_format = " + format + "\n"
	    "[interp]\ninterp_file = t/interp.txt\nusr_interp_file = config/usr_interp.txt\n"
	    "[block_prog]\nblock_prog_file = t/prog.txt\n"
	    "[block_url]\nblock_url_file = t/url.txt\n"
	    "[block_ip]\nblock_ip_file = t/ip.txt\nusr_block_ip_file = t/usr_ip.txt\n"
	    "[block_port]\nblock_port_file = t/port.txt\n");
	Put(kDir + "/t/interp.txt", "/bin/sh\n");
	Put(kDir + "/t/prog.txt", kBlocked + "\n");
	Put(kDir + "/t/url.txt", "blocked.example\n");
	Put(kDir + "/t/ip.txt", "127.0.0.9\n");
	Put(kDir + "/t/port.txt", "7001 7002\n");
}

TEST(Daemon, CommandLine)
{
	WriteConfig();
	const struct {
		std::vector<std::string> args;
		int uid, status;
		std::string out;
	} cases[] = {
		{ { "-v" }, 65534, 0, "0.5.6.4\n" },
		{ { "--help" }, 65534, 0, "Usage: " },
		{ { "-x" }, -1, 255, "Usage: " },
		{ { "-f" }, -1, 255, "Usage: " },
		{ { "-t", "my.ini" }, -1, 255, "unexpected argument my.ini" },
		{ { "-f", "/nonexistent.ini" }, -1, 255,
		  "/nonexistent.ini: cannot read /nonexistent.ini: No such file" },
		{ {}, 65534, 255, "Your uid or euid must be 0" },
		{ { "-t" }, 65534, 0, "config/config.txt is ok" },
		{ { "-t", "-f", kDir + "/config/bad.txt" }, -1, 255,
		  "/opt/zentrope/t/bad_ip.txt:2: 10.0.0.300 is not an IPv4 or IPv6 address" },
	};
	Put(kDir + "/config/bad.txt", "[block_ip]\nblock_ip_file = t/bad_ip.txt\n");
	Put(kDir + "/t/bad_ip.txt", "10.0.0.1\n10.0.0.300\n");
	for (const auto &c : cases) {
		std::vector<std::string> argv = { kDir + "/zentroped" };
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		Output o = Capture(argv, c.uid);
		EXPECT_EQ(o.status, c.status) << o.text;
		EXPECT_NE(o.text.find(c.out), std::string::npos) << o.text;
	}
	EXPECT_EQ(Capture({ kDir + "/zentroped", "-v" }).text, "0.5.6.4\n");
}

// zentroped-kylin carries only builds for the 6.6 production kernels.
TEST(Daemon, NoBuildFits)
{
	Put(kDir + "/config/foreground.txt", "[global]\ndaemon = 0\n");
	Output o = Capture({ kDir + "/zentroped-kylin", "-f", kDir + "/config/foreground.txt" });
	EXPECT_EQ(o.status, 1) << o.text;
	std::string abi32 = "6.6.0-32007", abi40 = "6.6.0";
	for (int a = 32009; a <= 32028; a++)
		if (a != 32016)
			abi32 += "-" + std::to_string(a);
	for (int a = 40009; a <= 40016; a++)
		abi40 += "-" + std::to_string(a);
	EXPECT_NE(o.text.find("but the zentrope only support " + abi32 + " " + abi40 +
			      " . Or abicode not support"),
		  std::string::npos)
		<< o.text;
	utsname u;
	uname(&u);
	EXPECT_NE(o.text.find("Your kernel version is " + std::to_string(atoi(u.release))),
		  std::string::npos)
		<< o.text;
	EXPECT_FALSE(ModuleListed());
}

TEST(Daemon, Life)
{
	WriteConfig();
	RunProg({ "/bin/cp", "/bin/zt_tool", kBlocked });
	Output start = Capture({ kDir + "/zentroped" });
	ASSERT_EQ(start.status, 0) << start.text;
	ASSERT_TRUE(WaitFor([] { return Contains(kLog, "ulog SUCC"); })) << ReadText(kLog);
	pid_t pid = DaemonPid();
	ASSERT_GT(pid, 1);
	ASSERT_TRUE(WaitFor([&] { return DaemonPortid() != 0; })) << ReadText("/proc/net/netlink");
	std::this_thread::sleep_for(std::chrono::seconds(1));

	std::string pidfile = ReadText("/var/run/zentrope_pid");
	EXPECT_EQ(pidfile.size(), 16u);
	EXPECT_TRUE(ModuleListed());
	EXPECT_NE(Read("block_prog").find(kBlocked + "\n"), std::string::npos);
	EXPECT_EQ(Read("block_url"), "blocked.example\n");
	EXPECT_EQ(Read("block_ipv4"), "127.0.0.9\n");
	EXPECT_EQ(Read("block_port"), "7002\n7001\n");
	EXPECT_NE(Read("interp_prog").find("/bin/sh\n"), std::string::npos);
	EXPECT_EQ(ReadText(Entry("strict")), "1\n");

	// A second instance stops at the lock and leaves the module alone.
	Output second = Capture({ kDir + "/zentroped" });
	EXPECT_EQ(second.status, 1);
	EXPECT_TRUE(Contains(kLog, "lock file /var/run/zentrope_pid fail. check the program is running?"));
	EXPECT_TRUE(ModuleListed());

	// One refused exec, connect and DNS query: one block-log line each.
	EXPECT_EQ(RunProg({ kBlocked, "wait" }), -EPERM);
	EXPECT_EQ(Connect("127.0.0.9", 80), -EPERM);
	EXPECT_EQ(DnsQuery("blocked.example"), -EPERM);
	const std::string me = "pid:" + std::to_string(getpid()) + " comm:zt_guest_daemon ";
	const std::string head = R"(^\d+ \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+ Blocking )";
	const std::string root = R"( uid:0 euid:0 ppid:\d+ cgroup:/$)";
	const std::string exec_re = head + R"(program execing pid:\d+ comm:\S+ (prog:/tmp/blocked-prog|hash:[0-9a-f]{40}))" + root;
	const std::string who = "(prog:\\S*|hash:[0-9a-f]{40})" + root; // no record: run before the load
	const std::string conn_re = head + "ip connecting to 127.0.0.9:80 " + me + who;
	const std::string dns_re = head + "dnslookuping url:blocked.example " + me + who;
	EXPECT_TRUE(WaitFor([&] { return Matching(kBlockLog, dns_re).size() == 1; }, 30))
		<< ReadText(kBlockLog);
	EXPECT_EQ(Matching(kBlockLog, exec_re).size(), 1u) << ReadText(kBlockLog);
	EXPECT_EQ(Matching(kBlockLog, conn_re).size(), 1u) << ReadText(kBlockLog);

	// A newline in a file name, and so in comm, cannot start a line.
	const std::string forged = "/tmp/x\n1 2026-01-01T00:00:00.000000 Blocking ip connecting"
				   " to 10.0.0.1:80 pid:1 comm:a prog:b";
	RunProg({ "/bin/cp", "/bin/zt_tool", forged });
	EXPECT_EQ(RunProg({ forged, "connect", "80", "127.0.0.9" }), EPERM);
	EXPECT_TRUE(WaitFor([&] { return Contains(kBlockLog, "comm:x\\x0a1\\x202026-01-01T prog:/tmp/x\\x0a1\\x202026-01-01T00:00:00.000000\\x20Blocking\\x20ip"); }, 30))
		<< ReadText(kBlockLog);
	EXPECT_TRUE(Matching(kBlockLog, "^1 2026-01-01T").empty()) << ReadText(kBlockLog);

	// Killed, the daemon leaves the module loaded. A socket bound to its
	// port id afterwards hears nothing; the next daemon gets the events.
	const uint32_t portid = DaemonPortid();
	ASSERT_NE(portid, 0u);
	kill(pid, SIGKILL);
	ASSERT_TRUE(WaitFor([&] { return kill(pid, 0) != 0; }));
	{
		Sock thief(false, true, portid);
		ASSERT_EQ(thief.bind_errno(), 0);
		EXPECT_EQ(Connect("127.0.0.9", 80), -EPERM);
		EXPECT_TRUE(thief.Quiet(1000)) << "the old port id got an event";
	}
	start = Capture({ kDir + "/zentroped" });
	ASSERT_EQ(start.status, 0) << start.text;
	ASSERT_TRUE(WaitFor([&] { return (pid = DaemonPid()) > 1 && DaemonPortid(); }));
	std::this_thread::sleep_for(std::chrono::seconds(1));
	EXPECT_EQ(Connect("127.0.0.9", 80), -EPERM);
	EXPECT_TRUE(WaitFor([&] { return Matching(kBlockLog, conn_re).size() == 2; }, 30))
		<< ReadText(kBlockLog);

	// Reload: 7002 goes, 7003 and 127.0.0.10 come, 7001 stays refused
	// at every moment, as a process that keeps binding it sees.
	std::atomic<bool> stop{ false };
	std::atomic<int> tries{ 0 }, allowed{ 0 };
	std::thread keeper([&] {
		while (!stop) {
			if (Bind(7001) != -EPERM)
				allowed++;
			tries++;
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
	});
	Put(kDir + "/t/port.txt", "7001 7003\n");
	Put(kDir + "/t/usr_ip.txt", "127.0.0.10\n");
	kill(pid, SIGUSR1);
	bool reloaded = WaitFor([] {
		std::string p = Read("block_port");
		return p.find("7003") != std::string::npos && p.find("7002") == std::string::npos;
	});
	stop = true;
	keeper.join();
	ASSERT_TRUE(reloaded) << Read("block_port") << ReadText(kLog);
	EXPECT_GT(tries, 0);
	EXPECT_EQ(allowed, 0) << "7001 was not refused during the reload";
	EXPECT_EQ(Bind(7002), 0);
	EXPECT_EQ(Bind(7003), -EPERM);
	EXPECT_TRUE(WaitFor([] { return Read("block_ipv4").find("127.0.0.10") != std::string::npos; }));
	EXPECT_EQ(Connect("127.0.0.9", 80), -EPERM);
	EXPECT_TRUE(Contains(kLog, "Recved sig:User defined signal 1 [10], zentrope will reload"));
	EXPECT_FALSE(Contains(kLog, "CLEAR")) << "a reload does not clear";
	EXPECT_TRUE(WaitFor([] { return !Matching(kBlockLog, "Blocking port binding to 127.0.0.1:7001 ").empty(); }, 30));

	// Stop: the lock comes free, and neither module nor lists are left.
	kill(pid, SIGTERM);
	int fd = open("/var/run/zentrope_pid", O_RDWR);
	EXPECT_TRUE(WaitFor([&] { return flock(fd, LOCK_EX | LOCK_NB) == 0; }));
	close(fd);
	EXPECT_TRUE(WaitFor([] { return !ModuleListed(); }, 30));
	EXPECT_TRUE(Contains(kLog, "Clear block ipv6 " + Entry("block_ipv6") + " config SUCC"));
	EXPECT_EQ(RunProg({ kBlocked, "read", "/dev/null" }), 0);
}

// The configuration of the audit table: each list's mode as given.
void AuditConfig(int strict, const std::string &prog, const std::string &hash,
		 const std::string &net)
{
	auto sec = [](const char *name, const std::string &file, const std::string &mode) {
		return std::string("[") + name + "]\n" + name + "_file = t/" + file + "\nmode = " +
		       mode + "\n";
	};
	Put(kDir + "/config/config.txt",
	    "[global]\nstrict = " + std::to_string(strict) + "\ndaemon = 1\nverbose = 1\n"
	    "log_file = " + kLog + "\nblock_log_file = " + kBlockLog + "\n" +
	    sec("block_prog", "prog.txt", prog) + sec("block_hash", "hash.txt", hash) +
	    sec("block_url", "url.txt", net) + sec("block_ip", "ip.txt", net) +
	    sec("block_port", "port.txt", net));
}

// Each operation against an audited list (let through, reported), an
// enforced one (refused) and both (refused, the event naming the enforced
// rule); then a reload turns every list to enforce without a moment in
// which a match goes unreported and unrefused.
TEST(Daemon, AuditTable)
{
	const std::string a = "/tmp/audit-prog", h = "/tmp/hash-prog", both = "/tmp/both-prog";
	std::string digests;
	for (const std::string &p : { a, h, both }) {
		RunProg({ "/bin/cp", "/bin/zt_tool", p });
		if (p != a) {
			std::ofstream(p, std::ios::app) << p; // a digest of its own
			digests += Capture({ "/usr/bin/sha1sum", p }).text;
		}
	}
	mkdir((kDir + "/t").c_str(), 0755);
	Put(kDir + "/t/prog.txt", a + "\n" + both + "\n");
	Put(kDir + "/t/hash.txt", digests);
	Put(kDir + "/t/url.txt", "audited.example\n");
	Put(kDir + "/t/ip.txt", "127.0.0.9\n");
	Put(kDir + "/t/port.txt", "7001\n");
	Put(kBlockLog, "");
	AuditConfig(1, "audit", "enforce", "audit");
	ASSERT_EQ(Capture({ kDir + "/zentroped" }).status, 0);
	pid_t pid = 0;
	ASSERT_TRUE(WaitFor([&] { return (pid = DaemonPid()) > 1 && DaemonPortid(); }));
	std::this_thread::sleep_for(std::chrono::seconds(1));
	EXPECT_EQ(ReadText(Entry("audit")), "58\n") << "all but interp (enforce) and block_hash";

	// zentropectl test answers as the exec then does.
	RunProg({ "/bin/cp", h, "/tmp/renamed-prog" });
	const struct {
		std::string path;
		int status, exec;
		std::string says;
	} tests[] = {
		{ a, 5, 0, "audited: an exec of /tmp/audit-prog meets the block_prog rule /tmp/audit-prog (" },
		{ "/tmp/renamed-prog", 1, -EPERM,
		  "refused: an exec of /tmp/renamed-prog meets the block_hash rule " +
			  digests.substr(0, 40) + "\ndigest: " + digests.substr(0, 40) + "\n" },
		{ "/bin/zt_tool", 0, 0, "allowed: no block_prog or block_hash rule names /bin/zt_tool\n" },
	};
	for (const auto &c : tests) {
		Output o = Capture({ "/bin/zentropectl", "test", c.path });
		EXPECT_EQ(o.status, c.status) << o.text;
		EXPECT_NE(o.text.find(c.says), std::string::npos) << o.text;
		EXPECT_EQ(RunProg({ c.path }), c.exec) << c.path;
	}

	const std::string t = R"(^\d+ \S+ )";
	const struct {
		const char *what;
		std::function<int()> op;
		int want;
		std::string line; // the one block-log line it makes
		const char *phase;
	} rows[] = {
		{ "exec, audited", [&] { return RunProg({ a }); }, 0,
		  t + "Auditing program execing pid:\\d+ comm:\\S+ prog:/tmp/audit-prog ", "1" },
		{ "exec, enforced", [&] { return RunProg({ h }); }, -EPERM,
		  t + "Blocking hashlist execing .* prog:/tmp/hash-prog hash:", "1" },
		{ "exec, both", [&] { return RunProg({ both }); }, -EPERM,
		  t + "Blocking hashlist execing .* prog:/tmp/both-prog hash:", "1" },
		{ "connect, audited", [] { return Connect("127.0.0.9", 80); }, -ECONNREFUSED,
		  t + "Auditing ip connecting to 127.0.0.9:80 ", "1" },
		{ "dns, audited", [] { return DnsQuery("audited.example"); }, 0,
		  t + "Auditing dnslookuping url:audited.example ", "1" },
		{ "bind, audited", [] { return Bind(7001); }, 0,
		  t + "Auditing port binding to 127.0.0.1:7001 ", "1" },
		// strict 0: a listed program's processes lose the network.
		{ "connect, both", [&] { return RunProg({ a, "connect", "80", "127.0.0.9" }); }, EPERM,
		  t + "Blocking program connecting pid:\\d+ comm:\\S+ prog:/tmp/audit-prog ", "2" },
		{ "dns, both", [&] { return RunProg({ a, "dns", "audited.example" }); }, EPERM,
		  t + "Blocking program sendmsging pid:\\d+ comm:\\S+ prog:/tmp/audit-prog ", "2" },
		{ "bind, both", [&] { return RunProg({ a, "bind", "7001" }); }, EPERM,
		  t + "Blocking program binding pid:\\d+ comm:\\S+ prog:/tmp/audit-prog ", "2" },
		{ "connect, enforced", [] { return Connect("127.0.0.9", 80); }, -EPERM,
		  t + "Blocking ip connecting to 127.0.0.9:80 ", "3" },
		{ "dns, enforced", [] { return DnsQuery("audited.example"); }, -EPERM,
		  t + "Blocking dnslookuping url:audited.example ", "3" },
		{ "bind, enforced", [] { return Bind(7001); }, -EPERM,
		  t + "Blocking port binding to 127.0.0.1:7001 ", "3" },
		{ "exec, enforced name", [&] { return RunProg({ a }); }, -EPERM,
		  t + "Blocking program execing .* prog:/tmp/audit-prog ", "3" },
	};
	std::atomic<bool> stop{ false };
	std::atomic<int> allowed{ 0 };
	std::thread keeper;
	std::string phase = "1";
	for (const auto &r : rows) {
		if (r.phase != phase) {
			phase = r.phase;
			// Binds go on while the lists turn to enforce. One the module
			// lets through may still fail (the reload's process holds a
			// copy of a socket), but it is reported.
			if (phase == "3")
				keeper = std::thread([&] {
					while (!stop)
						if (Bind(7001) != -EPERM)
							allowed++;
				});
			AuditConfig(phase == "2" ? 0 : 1, "enforce", phase == "2" ? "audit" : "enforce",
				    phase == "2" ? "audit" : "enforce");
			Output o = Capture({ kDir + "/zentroped", "--reload" });
			if (keeper.joinable()) {
				stop = true;
				keeper.join();
			}
			ASSERT_EQ(o.status, 0) << o.text << ReadText(kLog);
		}
		const size_t before = Matching(kBlockLog, r.line).size();
		EXPECT_EQ(r.op(), r.want) << r.what;
		EXPECT_TRUE(WaitFor([&] { return Matching(kBlockLog, r.line).size() == before + 1; }, 30))
			<< r.what << "\n" << r.line << "\n" << ReadText(kBlockLog);
	}
	// Every bind the module let through while the mode turned was reported.
	const size_t audits = Matching(kBlockLog, t + "Auditing port binding to 127.0.0.1:7001 ").size();
	EXPECT_EQ(audits, 1u + allowed) << ReadText(kBlockLog);
	EXPECT_TRUE(Matching(kBlockLog, "Auditing .*(hash|both)-prog").empty()) << ReadText(kBlockLog);
	kill(pid, SIGTERM);
	EXPECT_TRUE(WaitFor([] { return !ModuleListed(); }, 30));
}

// Refusals of every rule type, from programs whose names hold a newline
// and bytes that are not UTF-8, as JSON lines; the host runs jq over the
// lines printed with "ZT-JSON ". Then a storm against a stopped daemon
// overflows its socket: what the log calls lost is exactly what is missing.
TEST(Daemon, JsonAndLostEvents)
{
	WriteConfig("json");
	Put(kDir + "/t/usr_ip.txt", "");
	Put(kDir + "/t/port.txt", "7001 7002\n");
	RunProg({ "/bin/cp", "/bin/zt_tool", kBlocked });
	const std::string odd = "/tmp/a\nb\xff\xfe\"q\\";
	RunProg({ "/bin/cp", "/bin/zt_tool", odd });
	Put(kBlockLog, "");
	Put("/etc/passwd", "root:x:0:0::/root:/bin/sh\nztuser:x:1000:1000::/tmp:/bin/sh\n");
	ASSERT_EQ(Capture({ kDir + "/zentroped" }).status, 0);
	pid_t pid = 0;
	ASSERT_TRUE(WaitFor([&] { return (pid = DaemonPid()) > 1 && DaemonPortid(); }));
	std::this_thread::sleep_for(std::chrono::seconds(1));

	EXPECT_EQ(RunProg({ kBlocked, "wait" }), -EPERM);
	EXPECT_EQ(RunProg({ odd, "connect", "80", "127.0.0.9" }), EPERM);
	EXPECT_EQ(DnsQuery("blocked.example"), -EPERM);
	EXPECT_EQ(Bind(7001), -EPERM);
	// Another user's, in a cgroup the record cuts to 511 bytes (or in "/").
	RunProg({ "/bin/mount", "-t", "cgroup2", "cgroup2", "/sys/fs/cgroup" });
	const bool v2 = PathExists("/sys/fs/cgroup/cgroup.procs");
	const std::string cg = v2 ? "/zt-who/" + std::string(250, 'a') + "/" + std::string(250, 'b') + "/cccc" : "/";
	RunProg({ "/bin/mkdir", "-p", "/sys/fs/cgroup" + cg });
	EXPECT_EQ(InChild([&] { return v2 && Write("/sys/fs/cgroup" + cg + "/cgroup.procs", "0") ? 10 :
				 setresuid(1000, 1000, 0) ? 11 : Bind(7002) == -EPERM ? 0 : 12; }), 0);
	const std::string root = R"(,"uid":0,"user":"root","euid":0,"euser":"root","ppid":\d+,"cgroup":"/","v":3\}$)";
	const std::string want[] = {
		R"("op":"execing","rule":"program",)",
		R"("op":"connecting","rule":"ip","pid":\d+,"comm":"a\\\\x0ab\\\\xff\\\\xfe\\"q\\\\x5c","prog":"/tmp/a\\\\x0ab\\\\xff\\\\xfe\\"q\\\\x5c","addr":"127.0.0.9","port":80)" + root,
		R"("op":"dnslookuping","rule":"domain",.*"domain":"blocked.example")" + root,
		R"("op":"binding","rule":"port",.*"addr":"127.0.0.1","port":7001)" + root,
		R"("op":"binding","rule":"port",.*"port":7002,"uid":1000,"user":"ztuser","euid":1000,"euser":"ztuser","ppid":)" +
			std::to_string(getpid()) + R"(,"cgroup":")" + cg.substr(0, ZT_CGROUP_SIZE - 1) + R"(","v":3\}$)",
	};
	ASSERT_TRUE(WaitFor([] { return Lines(ReadText(kBlockLog)).size() >= 5; }, 30));
	for (const std::string &re : want)
		EXPECT_EQ(Matching(kBlockLog, std::string(R"(^\{"seq":\d+,"time":"[-0-9T:.]{26}Z","host":"[^"]+","action":"block",)") + re).size(), 1u)
			<< re << "\n" << ReadText(kBlockLog);

	// 128 MiB of socket buffer hold some 15,000 events: the rest is lost.
	// The event after the storm shows the end of the gap.
	const int kStorm = 20000;
	kill(pid, SIGSTOP);
	std::atomic<int> refused{ 0 };
	std::vector<std::thread> ts;
	for (int k = 0; k < 2; k++)
		ts.emplace_back([&] {
			for (int i = 0; i < kStorm / 2; i++)
				refused += Connect("127.0.0.9", 80) == -EPERM;
		});
	for (std::thread &t : ts)
		t.join();
	kill(pid, SIGCONT);
	std::this_thread::sleep_for(std::chrono::seconds(2));
	EXPECT_EQ(Connect("127.0.0.9", 80), -EPERM);
	// The daemon drains in order and writes a lost line after the events
	// before it, so the log is whole once the line is there.
	ASSERT_TRUE(WaitFor([] { return !Matching(kBlockLog, R"("lost":)").empty(); }, 300))
		<< "no event was lost, or the loss was not logged";
	std::this_thread::sleep_for(std::chrono::seconds(2));

	std::set<unsigned long> seqs;
	unsigned long lost = 0, total = 0;
	for (const std::string &l : Lines(ReadText(kBlockLog))) {
		std::smatch m;
		if (std::regex_search(l, m, std::regex(R"(^\{"seq":(\d+),)")))
			seqs.insert(std::stoul(m[1]));
		else if (std::regex_search(l, m, std::regex(R"("lost":(\d+),.*"lost_total":(\d+),"v":3\})"))) {
			lost += std::stoul(m[1]);
			total = std::stoul(m[2]);
		}
		if (seqs.size() <= 4 || l.find("\"lost\"") != std::string::npos)
			printf("ZT-JSON %s\n", l.c_str());
	}
	fflush(stdout);
	ASSERT_FALSE(seqs.empty());
	const unsigned long gap = *seqs.rbegin() - *seqs.begin() + 1 - seqs.size();
	printf("storm: %d refused, %zu events logged, %lu lost by the log, gap %lu\n",
	       refused.load(), seqs.size(), lost, gap);
	EXPECT_GT(lost, 0u);
	EXPECT_EQ(lost, gap);
	EXPECT_EQ(total, lost);
	EXPECT_EQ(seqs.size() + lost, (size_t)refused + 6) << "an event was not numbered";

	kill(pid, SIGTERM);
	EXPECT_TRUE(WaitFor([] { return !ModuleListed(); }, 60));
	EXPECT_TRUE(Contains(kLog, std::to_string(lost) + " block events lost in all"));
}

} // namespace
