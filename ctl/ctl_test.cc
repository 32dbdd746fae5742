// zentropectl over a fake system tree: its command line, status and lists
// of control files the module's own dumps wrote, and verdicts on a table
// of rules and queries.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>

#include "ctl.h"
#include "fake_module.h"
#include "test_util.h"

namespace {

// Substring test; an empty part always matches, so the rows below that expect no error also need a
// separate check.
bool Has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// Takes the arguments by value so it can put the program name first and hand parse_command_line
// mutable pointers into its own strings; those pointers are valid only until this returns.
int Parse(std::vector<std::string> args, ctl_options *o, std::string *out, std::string *err)
{
	args.insert(args.begin(), "zentropectl");
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	return parse_command_line((int)argv.size(), argv.data(), o, out, err);
}

// Passes no System, so any path that reaches the system beyond its files cannot run this way;
// StatusByState asks for reload only where no live daemon is expected.
int Ctl(const std::vector<std::string> &args, const ctl_env &env, std::string *out,
	std::string *err)
{
	ctl_options o;
	int r = Parse(args, &o, out, err);
	return r == kCtlContinue ? run_command(o, env, nullptr, out, err) : r;
}

// A system tree under a temporary directory: a running daemon and module.
class CtlTest : public testing::Test {
protected:
	TempDir dir;
	// Put writes under env.root and dir.file under "root" + path, so these two spellings must name
	// the same directory.
	ctl_env env{ system_io(), dir.path() + "/root" };

	void Put(const std::string &path, const std::string &text)
	{
		// Makes the parent directory under the root: "/proc/4242/stat" needs "/proc/4242". A path
		// without '/' gives substr(0, npos), the whole path.
		std::filesystem::create_directories(env.root + path.substr(0, path.rfind('/')));
		dir.file("root" + path, text);
	}
	void SetUp() override
	{
		// Makes the daemon's start time print in UTC whatever the host's zone, to match the
		// expected "UTC" line.
		setenv("TZ", "UTC", 1);
		// zentrope is on the second line and carries extra fields, so the check must scan every
		// line and match the whole name.
		Put("/proc/modules", "ext4 1 0 - Live 0x0\nzentrope 9 0 - Live 0x0 (OE)\n");
		// The pid padded with 12 NUL bytes; status still reports the daemon, so the reader accepts
		// the padding.
		Put(kPidPath, "4242" + std::string(12, '\0'));
		// Field 22: 500 ticks after boot.
		Put("/proc/4242/stat", "4242 (zentroped) S 1 1 1 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 "
				       "1 0 500 1 1\n");
		// btime together with field 22 of the daemon's stat gives the start time that
		// StatusNamesSwitchesSizesAndTheDaemon expects.
		Put("/proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
		Put(kStrictPath, "1\n");
		Put(kQuitePath, "0\n");
		// The test then expects block_url alone to show "audit"; every other list shows "enforce".
		Put(kAuditPath, "8\n"); // block_url
		dir.file("config.txt", "[global]\nmetrics_file = " + dir.path() + "/m.prom\n");
		// zentrope_up 1 lets status print the build info and the lost-event count 5; with
		// zentrope_up 0 it prints neither.
		dir.file("m.prom", "# HELP zentrope_up\nzentrope_up 1\nzentrope_events_lost_total 5\n"
				   "zentrope_module_build_info{kernel=\"6.1.0-58-amd64\",source=\"carried\"} 1\n");
		// The control files as the module's own dumps read.
		FakeModule m;
		// Two 20-byte digests, the second beginning 0xab; Lists expects them as forty '1' hex
		// digits and as "ab" followed by 38 '1's.
		const std::string digests = std::string(20, '\x11') + '\xab' + std::string(19, '\x11');
		int fd = m.open(kHashBinPath, O_WRONLY);
		m.write(fd, digests.data(), digests.size());
		m.close(fd);
		// Each ADD goes through the fake module and is read back, so the file under the root holds
		// the module's dump. Lists shows 2001:db8::1 in lower case while Example.COM keeps its
		// case.
		for (auto [f, cmd] : { std::pair(&kCtlIpv4, "ADD 127.0.0.9 10.1.2.3"),
				       std::pair(&kCtlIpv6, "ADD 2001:db8::1 ::ffff:192.0.2.1"),
				       std::pair(&kCtlPort, "ADD 80"),
				       std::pair(&kCtlUrl, "ADD Example.COM ads.tracker.example"),
				       std::pair(&kCtlProg, "ADD /bin/sh nc"),
				       std::pair(&kCtlInterp, "ADD python3") }) {
			std::string text;
			// An ASSERT in SetUp ends the test, and the streamed command names the one that
			// failed.
			ASSERT_EQ(write_command(m, *f, cmd), 0) << cmd;
			ASSERT_TRUE(read_all(m, f->path, &text));
			Put(f->path, text);
		}
		Put(kHashBinPath, m.store());
	}
	int Status(std::string *out)
	{
		std::string err;
		// -f points status at config.txt so it can find m.prom.
		return Ctl({ "-f", dir.path() + "/config.txt", "status" }, env, out, &err);
	}
};

TEST(CtlCommandLine, ExitStatusAndError)
{
	// 63+63+63+62 plus three dots is a 254-byte name, which passes; ending with l63 makes 255,
	// which is refused. "a" + l63 is a 64-byte label.
	const std::string l63(63, 'a'), l62(62, 'b');
	const struct {
		std::vector<std::string> args;
		int status;
		const char *error;
	} rows[] = {
		{ { "status" }, kCtlContinue, "" },
		{ { "--help" }, kCtlOk, "" },
		{ { "-v", "status" }, kCtlOk, "" },
		{ {}, kCtlUsage, "no command\n" },
		{ { "start" }, kCtlUsage, "no command start" },
		{ { "-x", "status" }, kCtlUsage, "unknown option -x" },
		{ { "status", "-f" }, kCtlUsage, "-f needs an argument" },
		{ { "status", "now" }, kCtlUsage, "unexpected argument now after status" },
		{ { "lists", "block_ipv4" }, kCtlUsage, "no list block_ipv4" },
		{ { "lists", "interp", "block_url" }, kCtlUsage, "unexpected argument block_url" },
		{ { "test-addr" }, kCtlUsage, "test-addr needs an argument" },
		{ { "test-addr", "10.0.0.300" }, kCtlUsage, "not an IPv4 or IPv6 address" },
		{ { "test-addr", "10.0.0.1:65536" }, kCtlUsage, "not a port in" },
		{ { "test-addr", "10.0.0.1:" }, kCtlUsage, "not a port in" },
		{ { "test-addr", "[::1" }, kCtlUsage, "no ] closes" },
		{ { "test-addr", "[::1]80" }, kCtlUsage, "not a port after" },
		{ { "test-addr", "[10.0.0.1]:80" }, kCtlUsage, "not an IPv4 or IPv6 address" },
		{ { "test-addr", "example.com:80" }, kCtlUsage, "not an IPv4 or IPv6 address" },
		{ { "test-name", l63 + "." + l63 + "." + l63 + "." + l62 }, kCtlContinue, "" },
		{ { "test-name", l63 + "." + l63 + "." + l63 + "." + l63 }, kCtlUsage, "over 255 bytes" },
		{ { "test-name", "a" + l63 + ".com" }, kCtlUsage, "a label over 63 bytes" },
		{ { "test-name", "a..example.com" }, kCtlUsage, "an empty label" },
		{ { "test-name", "." }, kCtlUsage, "an empty label" },
	};
	// err must contain the expected text and be empty exactly when none is expected; "-v status"
	// returns kCtlOk with nothing on err.
	for (const auto &r : rows) {
		std::string out, err, line = testing::PrintToString(r.args);
		ctl_options o;
		EXPECT_EQ(Parse(r.args, &o, &out, &err), r.status) << line;
		EXPECT_TRUE(Has(err, r.error)) << line << err;
		EXPECT_EQ(err.empty(), !*r.error) << line << err;
	}
}

TEST_F(CtlTest, StatusByState)
{
	const struct {
		// In place of the stat file, the pid file is made a directory: it exists but cannot be
		// read.
		const char *modules, *stat; // stat nullptr: a pid file that cannot be read
		int status;
		const char *first;
		int reload; // kCtlContinue: a live daemon, not asked
	} rows[] = {
		{ "zentrope 9 0 - Live\n", "4242 (zentroped) S 1", kCtlOk, "zentrope is running\n",
		  kCtlContinue },
		{ "zentrope_x 9 0 - Live\n", "4242 (zentroped) S 1", kCtlNotRunning,
		  "not running: the module is not loaded\n", kCtlContinue },
		{ "zentrope 9 0 - Live\n", "4242 (bash) S 1", kCtlNotRunning, "no daemon runs (",
		  kCtlNotRunning },
		{ "zentrope 9 0 - Live\n", "4242 (zentroped) Z 1", kCtlNotRunning,
		  "no daemon runs (", kCtlNotRunning },
		{ "", "", kCtlNotRunning, "the module is not loaded and no daemon runs\n",
		  kCtlNotRunning },
		{ "zentrope 9 0 - Live\n", nullptr, kCtlError, "whether its daemon runs is unknown",
		  kCtlError },
	};
	for (const auto &r : rows) {
		// Rows share the fixture. The nullptr row removes the pid file and nothing puts it back,
		// so that row must stay last.
		Put("/proc/modules", r.modules);
		if (r.stat) {
			Put("/proc/4242/stat", r.stat);
		} else {
			std::filesystem::remove(env.root + kPidPath);
			std::filesystem::create_directories(env.root + kPidPath);
		}
		std::string out, err;
		EXPECT_EQ(Status(&out), r.status) << r.modules;
		// Only the first line of the output is compared.
		EXPECT_TRUE(Has(out.substr(0, out.find('\n') + 1), r.first)) << out;
		// reload's status follows status's wherever no live daemon is expected.
		if (r.reload != kCtlContinue)
			EXPECT_EQ(Ctl({ "reload" }, env, &out, &err), r.reload) << r.modules;
	}
}

TEST_F(CtlTest, StatusNamesSwitchesSizesAndTheDaemon)
{
	std::string out;
	ASSERT_EQ(Status(&out), kCtlOk);
	// Counts come from SetUp: two ADDs to each address file give "4 (2 IPv4, 2 IPv6)", and the two
	// digests give block_hash 2.
	for (const char *line : {
		     "module build: kernel=\"6.1.0-58-amd64\",source=\"carried\"\n",
		     "daemon:       pid 4242, started 2023-11-14 22:13:25 UTC\n",
		     "strict:       1\n", "quite:        0\n", "interp:       1; enforce\n",
		     "block_prog:   2 (1 file identity); enforce\n", "block_hash:   2; enforce\n",
		     "block_url:    2; audit\n", "block_ip:     4 (2 IPv4, 2 IPv6); enforce\n",
		     "block_port:   1; enforce\n", "events lost:  5\n" })
		EXPECT_TRUE(Has(out, line)) << out;

	// A stopped daemon's file: neither its build nor its count.
	dir.file("m.prom", "zentrope_up 0\nzentrope_events_lost_total 5\n");
	out.clear();
	Status(&out);
	// With zentrope_up 0 the count is "unknown" even though m.prom still holds 5.
	EXPECT_FALSE(Has(out, "module build"));
	EXPECT_TRUE(Has(out, "events lost:  unknown"));
}

// Each rule with the file that lists it, found by the rule's key whatever
// the file's spelling; "-" for one no file lists.
TEST_F(CtlTest, Lists)
{
	const std::string d = dir.path() + "/";
	// Spelled differently from the module's 2001:db8::1; the expected output still credits ip.txt.
	dir.file("ip.txt", "2001:DB8:0::1\n10.1.2.3\n");
	std::filesystem::create_directories(d + "block_ip.d");
	dir.file("block_ip.d/a.list", "127.0.0.9 # feed\n10.1.2.3\n");
	dir.file("url.txt", "Example.COM.\n");
	dir.file("hash.txt", std::string(40, '1') + "\n");
	dir.file("hash.bin", '\xab' + std::string(19, '\x11'));
	dir.file("c.txt", "[block_ip]\nblock_ip_file = " + d + "ip.txt\n[block_url]\nblock_url_file = " +
				  d + "url.txt\n[block_hash]\nblock_hash_file = " + d + "hash.txt\n"
				  "block_hash_bin_file = " + d + "hash.bin\n");
	std::string out, err;
	EXPECT_EQ(Ctl({ "-f", d + "c.txt", "lists", "block_ip" }, env, &out, &err), kCtlOk) << err;
	EXPECT_EQ(out, "block_ip 10.1.2.3 " + d + "ip.txt\nblock_ip 127.0.0.9 " + d +
			       "block_ip.d/a.list\nblock_ip ::ffff:192.0.2.1 -\nblock_ip 2001:db8::1 " + d +
			       "ip.txt\n");
	out.clear();
	EXPECT_EQ(Ctl({ "-f", d + "c.txt", "lists", "block_hash" }, env, &out, &err), kCtlOk);
	EXPECT_EQ(out, "block_hash " + std::string(40, '1') + " " + d + "hash.txt\nblock_hash ab" +
			       std::string(38, '1') + " " + d + "hash.bin\n");
	EXPECT_EQ(Ctl({ "-f", d + "c.txt", "lists" }, env, &out, &err), kCtlOk);
	EXPECT_TRUE(Has(out, "block_prog nc -\n") && Has(out, "block_url Example.COM " + d + "url.txt\n"))
		<< out;

	// With the module's block_hash_bin gone the command fails with kCtlError, naming the file in
	// /proc.
	std::filesystem::remove(env.root + kHashBinPath);
	EXPECT_EQ(Ctl({ "lists", "block_hash" }, env, &out, &err), kCtlError);
	EXPECT_TRUE(Has(err, "cannot read /proc/zentrope/block_hash_bin"));
	// With no module listed, lists and test-addr stop at kCtlNotRunning.
	Put("/proc/modules", "");
	EXPECT_EQ(Ctl({ "lists" }, env, &out, &err), kCtlNotRunning);
	EXPECT_EQ(Ctl({ "test-addr", "10.1.2.3" }, env, &out, &err), kCtlNotRunning);
}

// Rules (SetUp): 127.0.0.9 10.1.2.3, 2001:db8::1 ::ffff:192.0.2.1, port 80,
// Example.COM ads.tracker.example.
TEST_F(CtlTest, Verdicts)
{
	const struct {
		const char *command, *arg;
		int status;
		const char *says;
	} rows[] = {
		{ "test-addr", "127.0.0.9:80", kCtlRefused,
		  "refused: a connect to 127.0.0.9:80 meets the block_ip rule 127.0.0.9\n"
		  "note: block_port lists port 80, which refuses binds of it, not connects to it\n" },
		{ "test-addr", "127.0.0.10:80", kCtlOk, "allowed: no block_ip rule names 127.0.0.10\nnote:" },
		{ "test-addr", "[::ffff:127.0.0.9]:443", kCtlRefused,
		  "rule 127.0.0.9 (the IPv4 address of an IPv4-mapped one)\n" },
		{ "test-addr", "::ffff:192.0.2.1", kCtlRefused, "rule ::ffff:192.0.2.1\n" },
		{ "test-addr", "192.0.2.1", kCtlOk, "allowed" },
		{ "test-addr", "[2001:DB8:0::1]:22", kCtlRefused, "rule 2001:db8::1\n" },
		{ "test-name", "example.com", kCtlAudited,
		  "audited: a DNS query for example.com meets the block_url rule Example.COM "
		  "(block_url is audited: reported, not refused)\n" },
		{ "test-name", "EXAMPLE.com.", kCtlAudited, "rule Example.COM (" },
		{ "test-name", "www.example.com", kCtlOk,
		  "allowed: no block_url rule names www.example.com\nnote: block_url lists "
		  "Example.COM, which refuses that name alone, not the names under it\n" },
		{ "test-name", "tracker.example", kCtlOk, "names tracker.example\n" },
		{ "test-name", "ads.tracker.example", kCtlAudited, "rule ads.tracker.example (" },
	};
	for (const auto &r : rows) {
		std::string out, err;
		EXPECT_EQ(Ctl({ r.command, r.arg }, env, &out, &err), r.status) << r.arg << err;
		EXPECT_TRUE(Has(out, r.says)) << r.arg;
		// A row whose expected text has no note must print none.
		if (!strstr(r.says, "note:"))
			EXPECT_FALSE(Has(out, "note:")) << r.arg;
	}
}

} // namespace
