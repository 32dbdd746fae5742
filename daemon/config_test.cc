/*
 * Runs config_load against real files in a temporary directory, through system_io, and checks what
 * the loader reports and takes. Each table case writes its files, loads c.ini, and compares the
 * problem_text lines and the kept entries. Separate tests cover special files, the parsed keys and
 * modes, drop-in directories, the shipped configuration and resolve_path.
 */
#include "config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "test_util.h"

namespace {

// Builds n newline-ended lines numbered from 1, each behind the prefix. For example, lines(3, "")
// is "1\n2\n3\n", which fills a port list with distinct entries.
std::string lines(size_t n, const std::string &prefix)
{
	std::string s;
	for (size_t i = 1; i <= n; i++)
		s += prefix + std::to_string(i) + "\n";
	return s;
}

struct LoadCase {
	const char *name;
	std::vector<std::pair<std::string, std::string>> files; // c.ini is loaded
	// Substrings of problem_text, from "file:line: ", so an error's cannot
	// match a warning (that says "warning: " next).
	std::vector<std::string> want;
	// The entries taken, list by list, when the case names them.
	std::vector<std::string> progs = {}, hashes = {};
};

// Base and configuration both lie in the temporary directory, so a relative list name such as "ip"
// resolves to "<dir>/ip".
std::vector<config_problem> load(const TempDir &dir, daemon_config *cfg)
{
	return config_load(*system_io(), dir.path(), dir.path() + "/c.ini", cfg);
}

TEST(ConfigLoad, EveryProblemWithFileAndLine)
{
	const std::string h40(40, 'a'), h40b(40, 'B');
	// In "module limits", the port file holds 9999 distinct ports, and its "1 2" repeats two of
	// them, so the count stays 9999. The usr line "10000 10001" reaches 10000 and then 10001,
	// which passes the limit, so the warning falls on /usr:1. The 30-byte binary file counts one
	// digest toward block_hash and warns about its last 10 bytes.
	const LoadCase cases[] = {
		{ "no file", {}, { "c.ini: cannot read " } },
		{ "syntax error", { { "c.ini", "[global]\nstrict = 1\nstrict\n" } },
		  { "c.ini:3: syntax error: strict" } },
		{ "daemon without logs, bad format",
		  { { "c.ini", "[Global]\nDAEMON = 1\nlog_file = l\nblock_log_format = xml\n" } },
		  { "c.ini:2: global:daemon is 1 but",
		    "c.ini:4: global:block_log_format is xml, not text or json" } },
		{ "modes", { { "c.ini", "[global]\nmode = Audit\n[block_url]\nmode = enforcing\n" } },
		  { "c.ini:4: block_url:mode is enforcing, not audit or enforce" } },
		{ "switches", { { "c.ini", "[global]\nstrict = 2\nquite = yes\nverbose = 0x1\n" } },
		  { "c.ini:2: global:strict is 2, not 0 or 1",
		    "c.ini:3: warning: global:quite is yes, not a number: taken as 0" } },
		{ "unknown names",
		  { { "c.ini", "top = 1\n[global]\nstirct = 1\n[blok_url]\nx = 1\n"
			       "[block_url]\nblock_url_file = u\n" },
		    { "u", "" } },
		  { "c.ini:1: warning: key top before any section",
		    "c.ini:3: warning: unknown key stirct in [global]",
		    "c.ini:4: warning: unknown section [blok_url]" } },
		{ "unreadable lists",
		  { { "c.ini", "[block_prog]\nblock_prog_file = /nonexistent-zt\n"
			       "[block_url]\nusr_block_url_file = /\n"
			       "[block_hash]\nblock_hash_bin_file = /\n"
			       "usr_block_hash_file = none\n"
			       "[interp]\ninterp_file = /dev/zero\n" } },
		  { "c.ini:2: cannot read /nonexistent-zt: No such file or directory (block_prog:",
		    "c.ini:4: cannot read /: not a regular file (block_url:usr_block_url_file)",
		    "/: cannot read / (block_hash:block_hash_bin_file): not a regular file",
		    "c.ini:9: cannot read /dev/zero: not a regular file (interp:interp_file)" } },
		{ "entries the module refuses",
		  { { "c.ini", "[block_ip]\nblock_ip_file = ip\n[block_port]\nblock_port_file = port\n"
			       "[block_hash]\nusr_block_hash_file = hash\n"
			       "[block_url]\nblock_url_file = url\n" },
		    { "ip", "10.0.0.1\n  fe80::1\n10.0.0.1 10.0.0.2\n" },
		    { "port", "80  443 +22 65535\n70000\nx1 0\n-1\n" },
		    { "hash", h40 + ":123 " + h40.substr(1) + "g\n\nabc\n" },
		    { "url", "a.com ..a..b. ..\n" + std::string(257, 'a') + " " +
				     std::string(255, 'a') + " " + std::string(254, 'a') + "\n" } },
		  { "/ip:3: 10.0.0.1 10.0.0.2 is not an IPv4 or IPv6 address",
		    "/port:2: port 70000 is above 65535", "/port:3: port x1 is not a decimal",
		    "/port:3: port 0 is refused", "/port:4: port -1 is not a decimal",
		    "/hash:1: hash aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaag is not 40",
		    "/hash:3: hash abc is not", "/url:1: domain .. has no label",
		    "/url:2: domain aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa... is over 256",
		    "/url:2: domain aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa... is over 255 bytes encoded" } },
		{ "rules nobody wrote, sha1sum output",
		  { { "c.ini", "[block_prog]\nblock_prog_file = prog\n"
			       "[block_hash]\nblock_hash_file = hash\n" },
		    { "prog", std::string("/bin/a\n/bin/\0b\n# blocked tools\n/opt/My App/bin/x\n"
					  "#x\n", 52) + std::string(10u << 20, 'p') + "\n/bin/c" },
		    { "hash", h40 + "  /usr/bin/nc\n\\" + h40b + " *odd\\nname\n" + h40 + " " + h40b +
				      "\n" } },
		  { "/prog:2: NUL byte", "/prog:3: starts with # and holds spaces: there is no comment "
		    "syntax, and the module would take it as 3 rules (#, blocked, tools)",
		    "/prog:4: holds a space: the module would take it as 2 rules (/opt/My, App/bin/x)",
		    "/prog:5: warning: starts with #: there is no comment syntax",
		    "/prog:6: line over 4095 bytes: not pushed" },
		  { "/bin/a", "#x", "/bin/c" },
		  { h40, h40b, h40 + " " + h40b } },
		{ "module limits",
		  { { "c.ini", "[block_port]\nblock_port_file = port\nusr_block_port_file = usr\n"
			       "[block_hash]\nblock_hash_bin_file = bin\n" },
		    { "port", lines(9999, "") + "1 2\n" }, { "usr", "10000 10001\n" },
		    { "bin", std::string(30, 'x') } },
		  { "/usr:1: warning: block_port reaches the module's limit of 10000",
		    "/bin: warning: size 30 is not a multiple of 20: the last 10" } },
	};
	// Each case gets a fresh TempDir and daemon_config, so no files or entries carry over from one
	// case to the next.
	for (const LoadCase &c : cases) {
		TempDir dir;
		for (const auto &[name, text] : c.files)
			dir.file(name, text);
		daemon_config cfg;
		std::vector<config_problem> got = load(dir, &cfg);
		std::string all;
		for (const config_problem &p : got)
			all += problem_text(p) + "\n";
		// The count must match as well as the text, so a problem a case does not list fails it.
		EXPECT_EQ(got.size(), c.want.size()) << c.name << ":\n" << all;
		for (const std::string &w : c.want)
			EXPECT_NE(all.find(w), std::string::npos) << c.name << ": " << w << "\n" << all;
		// An empty progs or hashes list means the case leaves those entries unchecked. In the
		// sha1sum case, a line with two valid digests is kept whole as one entry.
		if (!c.progs.empty())
			EXPECT_EQ(cfg.block_prog.items, c.progs) << c.name;
		if (!c.hashes.empty())
			EXPECT_EQ(cfg.block_hash.items, c.hashes) << c.name;
	}
}

// Neither a FIFO nor a device is opened for reading: either could hold
// the start, the reload or -t for ever.
TEST(ConfigLoad, SpecialFilesAreRefusedUnread)
{
	TempDir dir;
	// The symlink makes /dev/zero look like a file in the directory. Because file_present follows
	// the link, the usr file counts as present and is refused as not regular, not skipped.
	ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
	ASSERT_EQ(symlink("/dev/zero", (dir.path() + "/zero").c_str()), 0);
	dir.file("c.ini", "[block_url]\nblock_url_file = fifo\nusr_block_url_file = zero\n");
	daemon_config cfg;
	std::vector<config_problem> got = load(dir, &cfg);
	ASSERT_EQ(got.size(), 2u);
	// The main file is read before the usr file, so the FIFO's problem comes first.
	EXPECT_EQ(got[0].text, "cannot read " + dir.path() + "/fifo: not a regular file (block_url:block_url_file)");
	EXPECT_TRUE(has_error(got));

	daemon_config fifo_ini;
	// When the configuration itself is a FIFO, the load stops at the read. It returns one problem
	// with no line number.
	std::vector<config_problem> ini =
		config_load(*system_io(), dir.path(), dir.path() + "/fifo", &fifo_ini);
	ASSERT_EQ(ini.size(), 1u);
	EXPECT_EQ(problem_text(ini[0]), dir.path() + "/fifo: cannot read " + dir.path() +
						 "/fifo: not a regular file");
}

TEST(ConfigLoad, KeysAndLists)
{
	TempDir dir;
	// The leading blanks, trailing blank and "\r" are trimmed away. The usr file has no final
	// newline, and its last line is still taken.
	dir.file("prog.txt", "/bin/a\n  /bin/b \r\n");
	dir.file("usr_prog.txt", "/bin/c");
	dir.file("ip.txt", "10.0.0.1\nfe80::1\n");
	// "0x0" parses as a number with strtol in base 0, so verbose gives no warning, while "no" for
	// daemon does. none.txt is missing, and as a usr file it is passed over without a problem.
	dir.file("c.ini", "[global]\nverbose = 0x0\ndaemon = no\nmetrics_file = m.prom\n"
			  "mode = audit\n"
			  "[block_prog]\nblock_prog_file = prog.txt\n"
			  "usr_block_prog_file = usr_prog.txt\nmode = ENFORCE\n"
			  "[block_ip]\nblock_ip_file = " + dir.path() + "/ip.txt\n"
			  "usr_block_ip_file = none.txt\n");
	daemon_config cfg;
	std::vector<config_problem> got = load(dir, &cfg);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].text, "global:daemon is no, not a number: taken as 0");
	EXPECT_EQ(cfg.verbose, 0);
	EXPECT_EQ(cfg.daemon, 0);
	EXPECT_EQ(cfg.metrics_file, dir.path() + "/m.prom");
	EXPECT_EQ(cfg.block_prog.items, (std::vector<std::string>{ "/bin/a", "/bin/b", "/bin/c" }));
	EXPECT_EQ(cfg.ip.items, (std::vector<std::string>{ "10.0.0.1", "fe80::1" }));
	// The global audit mode reaches every list except block_prog, whose "ENFORCE" is matched
	// without regard to case.
	EXPECT_EQ(cfg.audit_lists, ZT_LIST_ALL & ~ZT_LIST_PROG) << "the global mode, but where set";
}

// Drop-in files follow the named ones, in name order; only *.list files,
// and only they may carry comments.
TEST(ConfigLoad, DropInDirectories)
{
	TempDir dir;
	dir.file("url.txt", "a.example\n");
	dir.file("c.ini", "[block_url]\nblock_url_file = url.txt\n");
	mkdir((dir.path() + "/block_url.d").c_str(), 0755);
	// In b.list, the first line is all comment and "# the feed's" is cut off. In "c#d.example" the
	// # follows no blank, so it stays part of the domain.
	dir.file("block_url.d/b.list", "# team b\nb.example # the feed's\nc#d.example\n");
	dir.file("block_url.d/a.list", "x.example\n");
	// This name does not end in ".list", so the file is never read.
	dir.file("block_url.d/z.list.dpkg-old", "old.example\n");
	// The FIFO is refused without being read. It still appears in sources, with 0 entries.
	mkfifo((dir.path() + "/block_url.d/fifo.list").c_str(), 0600);
	daemon_config cfg;
	std::vector<config_problem> got = load(dir, &cfg);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(problem_text(got[0]), dir.path() + "/block_url.d/fifo.list: cannot read " +
						dir.path() + "/block_url.d/fifo.list: not a regular file");
	EXPECT_EQ(cfg.url.items, (std::vector<std::string>{ "a.example", "x.example", "b.example",
							   "c#d.example" }));
	std::string sources;
	for (const list_source &s : cfg.sources)
		sources += s.file.substr(dir.path().size()) + " " + std::to_string(s.entries) + "\n";
	// Sources come in read order: first the named file, then the drop-ins sorted by name.
	EXPECT_EQ(sources, "/url.txt 1\n/block_url.d/a.list 1\n/block_url.d/b.list 2\n"
			   "/block_url.d/fifo.list 0\n");
}

TEST(ConfigLoad, ShippedConfigurationHasNoError)
{
	std::string root = __FILE__;
	// The root is the part of this source path before "/daemon/". The shipped configuration
	// resolves its list names against that root.
	root.resize(root.rfind("/daemon/"));
	daemon_config cfg;
	for (const config_problem &p :
	     config_load(*system_io(), root, root + "/config/config.txt", &cfg))
		EXPECT_FALSE(p.error) << problem_text(p);
}

TEST(ResolvePath, RelativeToBase)
{
	EXPECT_EQ(resolve_path("/opt/zentrope", "./config/config.txt"),
		  "/opt/zentrope/./config/config.txt");
	EXPECT_EQ(resolve_path("/opt/zentrope", "/etc/x.ini"), "/etc/x.ini");
	// The base, a slash and 5000 bytes come to 5015 bytes, which are cut to 4095.
	EXPECT_EQ(resolve_path("/opt/zentrope", std::string(5000, 'a')).size(), 4095u);
}

} // namespace
