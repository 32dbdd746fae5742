/*
 * Parses zentropectl's command line into ctl_options and runs the one command it names, writing
 * text to out and err and returning a kCtl* exit status. parse_command_line must run first: it
 * fills the config path, command, text, list and parsed address that run_command dispatches on.
 * The handlers read the module's proc files and the daemon's pid, stat and metrics files through
 * env.io, with env.root prefixed to the module and /proc paths. status and lists combine module
 * state with the daemon's configuration (metrics file, rule origins). test asks the module's
 * exec_verdict file. test-addr and test-name load the IP, port and URL lists into a local Judge
 * and weigh its answer against the audit mask.
 */
#include "ctl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "config.h"
#include "daemon.h"
#include "push.h"
#include "reload.h"
#include "version.h"

namespace {

const char kModulesPath[] = "/proc/modules";
const char kProcStatPath[] = "/proc/stat";

// The lists are the rows of the daemon's table (kListKeys) that have
// lines; block_hash's digests come from the binary feed (its control file
// cannot be read).
constexpr size_t kDigestLen = 20;

// A macro rather than a constant so that string-literal concatenation can paste it into both
// kUsage and every usage error.
#define ZT_CTL_SYNOPSIS "Usage: zentropectl [-f FILE] COMMAND [ARGUMENT]\n"
const char kUsage[] =
	ZT_CTL_SYNOPSIS
	"Commands:\n"
	"  status                 whether zentrope runs, its switches, each list's size and mode\n"
	"  lists [LIST]           the module's rules, of every list or of LIST: interp,\n"
	"                         block_prog, block_hash, block_url, block_ip, block_port\n"
	"  test PATH              whether an exec of PATH would be refused, and by which rule\n"
	"  test-addr ADDR[:PORT]  whether a connect to ADDR would be refused, and by which rule\n"
	"                         (an IPv6 address with a port as [ADDR]:PORT)\n"
	"  test-name DOMAIN       whether a DNS query for DOMAIN would be refused, and by which rule\n"
	"  reload                 have the daemon reload its configuration; waits for its answer\n"
	"Options:\n"
	"  -f, --config FILE      the daemon's configuration, which names its metrics file\n"
	"                         (default /opt/zentrope/config/config.txt)\n"
	"  -v, --version          print the version and exit\n"
	"  -h, --help             print this help and exit\n"
	"Exit status: 0 running, allowed or done; 1 refused, or the reload failed; 2 a bad\n"
	"command line; 3 zentrope not running; 4 a file could not be read; 5 met by a rule\n"
	"of an audited list (reported, let through).\n";

// Appends the reason, the synopsis and a pointer to --help, and returns kCtlUsage so that callers
// can return its result directly.
int usage_error(std::string *err, const std::string &why)
{
	*err += "zentropectl: " + why + "\n" ZT_CTL_SYNOPSIS "(zentropectl --help lists the commands)\n";
	return kCtlUsage;
}

// Only rows with lines (l.list set) count as lists, so a section without them yields null, and the
// command reports "no list".
const list_keys *find_list(const std::string &name)
{
	for (const list_keys &l : kListKeys)
		if (l.list && name == l.section)
			return &l;
	return nullptr;
}

// A relative FILE is taken from where the command runs, as zentroped -f.
std::string from_here(const std::string &path)
{
	char cwd[4096];
	// Empty and absolute paths pass unchanged. If getcwd fails, for instance because the working
	// directory is longer than 4096 bytes, the path also passes unchanged and stays relative.
	if (path.empty() || path[0] == '/' || !getcwd(cwd, sizeof(cwd)))
		return path;
	return std::string(cwd) + "/" + path;
}

bool parse_port(const std::string &text, int *port)
{
	// At most five decimal digits, so stoi cannot overflow before the range check. "65536" passes
	// the digit test but fails the range, and "", "+80" and "-1" are refused outright.
	if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
		return false;
	*port = std::stoi(text);
	return *port <= 65535;
}

// ADDR, ADDR:PORT for IPv4, [ADDR] or [ADDR]:PORT for IPv6, or a bare IPv6
// ADDR (whose colons leave no room for a port).
bool parse_addr(const std::string &text, net_query *q, std::string *why)
{
	std::string host = text;
	// -1 means no port was given. It stays so whenever the text carries none.
	q->port = -1;
	bool bracketed = !text.empty() && text[0] == '[';
	if (bracketed) {
		size_t close = text.find(']');
		if (close == std::string::npos) {
			*why = "no ] closes the IPv6 address in " + text;
			return false;
		}
		host = text.substr(1, close - 1);
		std::string rest = text.substr(close + 1);
		if (!rest.empty() && (rest[0] != ':' || !parse_port(rest.substr(1), &q->port))) {
			*why = "not a port after the ] of " + text + " (:0 to :65535)";
			return false;
		}
	} else if (text.find(':') != std::string::npos && text.find(':') == text.rfind(':')) {
		host = text.substr(0, text.find(':'));
		if (!parse_port(text.substr(text.find(':') + 1), &q->port)) {
			*why = "not a port in " + text + " (:0 to :65535)";
			return false;
		}
	}
	if (!bracketed && inet_pton(AF_INET, host.c_str(), q->ip) == 1) {
		q->family = AF_INET;
		return true;
	}
	// Without brackets, an IPv6 address is accepted only when no port was split off.
	if (inet_pton(AF_INET6, host.c_str(), q->ip) == 1 &&
	    (bracketed || q->port < 0)) {
		q->family = AF_INET6;
		return true;
	}
	*why = "not an IPv4 or IPv6 address: " + text;
	return false;
}

// The arguments after the command.
int parse_arguments(const std::vector<std::string> &args, ctl_options *o, std::string *err)
{
	// parse_command_line calls this only when a command follows the options, so args is never
	// empty.
	const std::string &cmd = args[0];
	const struct {
		const char *name;
		ctl_command command;
		size_t min_args, max_args;
	} commands[] = {
		{ "status", ctl_command::kStatus, 0, 0 },
		{ "lists", ctl_command::kLists, 0, 1 },
		{ "test", ctl_command::kTest, 1, 1 },
		{ "test-addr", ctl_command::kTestAddr, 1, 1 },
		{ "test-name", ctl_command::kTestName, 1, 1 },
		{ "reload", ctl_command::kReload, 0, 0 },
	};
	for (const auto &c : commands) {
		if (cmd != c.name)
			continue;
		// n counts the arguments after the command and must fall within [min_args, max_args].
		size_t n = args.size() - 1;
		if (n < c.min_args)
			return usage_error(err, cmd + " needs an argument");
		// args[c.max_args + 1] is the first surplus argument. For "status x" the maximum is 0, so
		// "x" is the one named.
		if (n > c.max_args)
			return usage_error(err, "unexpected argument " + args[c.max_args + 1] +
							" after " + cmd);
		o->command = c.command;
		o->text = n ? args[1] : "";
		std::string why;
		// An unknown list name is a usage error here rather than at run time. An empty name means
		// every list.
		if (c.command == ctl_command::kLists && n && !find_list(o->text))
			return usage_error(err, "no list " + o->text);
		if (c.command == ctl_command::kLists)
			o->list = o->text;
		// test's PATH is made absolute from the caller's working directory before it is written to
		// the module.
		if (c.command == ctl_command::kTest)
			o->text = from_here(o->text);
		if (c.command == ctl_command::kTestAddr && !parse_addr(o->text, &o->addr, &why))
			return usage_error(err, why);
		if (c.command == ctl_command::kTestName && !dns_name_ok(o->text, &why))
			return usage_error(err, "not a name a resolver asks for: " + o->text + " (" +
							why + ")");
		return kCtlContinue;
	}
	return usage_error(err, "no command " + cmd);
}

// ---- reading ----

// A failure's message inside a line.
std::string why(const Status &st)
{
	const std::string &m = st.message();
	// Status messages end in a newline. Keeping only the first line lets a message sit inside an
	// "unknown (...)" value.
	return m.substr(0, m.find('\n'));
}

Status read_file(const ctl_env &env, const std::string &path, std::string *out)
{
	if (!read_all(*env.io, (env.root + path).c_str(), out))
		return Status::Error("cannot read %s: %s\n", path.c_str(), strerror(errno));
	return {};
}

bool module_loaded(const ctl_env &env)
{
	std::string text;
	if (!read_file(env, kModulesPath, &text).ok())
		return false;
	// /proc/modules lines begin with the module's name and a space. Matching "zentrope " at the
	// start or after a newline excludes modules whose names merely begin with zentrope.
	return !text.compare(0, 9, "zentrope ") || text.find("\nzentrope ") != std::string::npos;
}

// unknown is an error only when the pid file exists but cannot be read. In that case pid and alive
// stay 0 and false, and started stays 0 whenever the start time cannot be worked out.
struct daemon_info {
	Status unknown; // the pid file is there but cannot be read
	long pid = 0;
	bool alive = false;
	time_t started = 0; // 0 when unknown
};

// The pid file's pid, when it names a live zentroped: a stale file's pid
// may have gone to another program. Under the unit's umask the file is
// root's to read alone.
daemon_info find_daemon(const ctl_env &env)
{
	daemon_info d;
	std::string text, stat, proc;
	if (!read_all(*env.io, (env.root + kPidPath).c_str(), &text)) {
		// A missing pid file simply means no daemon, so unknown stays ok.
		if (errno != ENOENT)
			d.unknown = Status::Error("cannot read %s: %s\n", kPidPath, strerror(errno));
		return d;
	}
	// A pid that does not parse, is not positive, or has no /proc/PID/stat leaves alive false.
	if (sscanf(text.c_str(), "%ld", &d.pid) != 1 || d.pid <= 0 ||
	    !read_file(env, "/proc/" + std::to_string(d.pid) + "/stat", &stat).ok())
		return d;
	// The command name sits in parentheses and may itself hold spaces or ')', so the last ')' ends
	// it. fields[0] is then the state, field 3.
	size_t open = stat.find('('), close = stat.rfind(')');
	if (open == std::string::npos || close == std::string::npos || close < open)
		return d;
	std::vector<std::string> fields = split(stat.substr(close + 1), ' ');
	// The process counts as alive only when it is named zentroped and is neither a zombie (Z) nor
	// dead (X).
	d.alive = stat.substr(open + 1, close - open - 1) == "zentroped" && !fields.empty() &&
		  fields[0] != "Z" && fields[0] != "X";
	// Field 22, the start in clock ticks after boot; the boot's time is
	// /proc/stat's btime.
	unsigned long long ticks = 0, btime = 0;
	size_t at;
	// Counting from field 3 at index 0, fields[19] is field 22. Example: 12000 ticks at 100 ticks
	// per second with btime 1000000 gives a started value of 1000120.
	if (fields.size() > 19 && sscanf(fields[19].c_str(), "%llu", &ticks) == 1 &&
	    read_file(env, kProcStatPath, &proc).ok() &&
	    (at = proc.find("\nbtime ")) != std::string::npos &&
	    sscanf(proc.c_str() + at + 7, "%llu", &btime) == 1)
		d.started = (time_t)(btime + ticks / (unsigned long long)sysconf(_SC_CLK_TCK));
	return d;
}

// The metrics file's unlabelled samples, and the build's labels.
struct metrics {
	std::map<std::string, std::string> values;
	std::string build;
};

metrics read_metrics(const ctl_env &env, const std::string &config)
{
	metrics m;
	// Problems in the lists leave the metrics file named: they are the
	// daemon's to report.
	daemon_config cfg;
	// The load's result is ignored on purpose, so a configuration whose lists have problems still
	// yields its metrics_file.
	config_load(*env.io, kInstallDir, config, &cfg);
	std::string text;
	// No metrics file configured, or none readable, leaves m empty, and run_status then shows the
	// affected values as unknown.
	if (cfg.metrics_file.empty() || !read_all(*env.io, cfg.metrics_file.c_str(), &text))
		return m;
	for (const std::string &line : split(text, '\n')) {
		// A sample is "name value", with the value after the last space. Lines beginning with '#'
		// are comments.
		size_t space = line.rfind(' ');
		if (line[0] == '#' || space == std::string::npos)
			continue;
		std::string name = line.substr(0, space), value = line.substr(space + 1);
		// The labels between "zentrope_module_build_info{" (27 characters) and the final '}'
		// become build, so 'zentrope_module_build_info{v="x"} 1' gives 'v="x"'. Other labelled
		// samples are dropped.
		if (!name.compare(0, 27, "zentrope_module_build_info{") && name.back() == '}')
			m.build = name.substr(27, name.size() - 28);
		else if (name.find('{') == std::string::npos)
			m.values[name] = value;
	}
	return m;
}

std::string time_text(time_t t)
{
	struct tm tm;
	char text[64] = "";
	// If localtime_r fails, the text stays empty.
	if (localtime_r(&t, &tm))
		strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %Z", &tm);
	return text;
}

// One list's entries as "<name> <entry>" lines; block_hash's digests in
// hexadecimal, oldest first, as the feed reads them.
std::string hex_of(const std::string &raw)
{
	std::string hex;
	char two[3];
	// Two lowercase hex digits per byte, so a 20-byte digest becomes 40 characters.
	for (unsigned char c : raw) {
		snprintf(two, sizeof(two), "%02x", c);
		hex += two;
	}
	return hex;
}

// Which file of the configuration gave each rule: by the rule's key, the
// first file that lists it.
using origins = std::map<std::string, std::string>;

origins rule_origins(const ctl_env &env, const daemon_config &cfg, const list_keys &l)
{
	origins o;
	auto note = [&](const std::optional<std::string> &k, const std::string &file) {
		// emplace never overwrites, so a rule named in two files is credited to the first file
		// walked.
		if (k)
			o.emplace(*k, file);
	};
	// Several kListKeys rows may share a section, and each row with lines contributes its own
	// items.
	for (const list_keys &k : kListKeys) {
		if (strcmp(k.section, l.section) || !k.list)
			continue;
		// The loader appends each file's entries in the order it names the files.
		const std::vector<std::string> &items = (cfg.*k.list).items;
		// cfg.sources holds how many entries each file gave, and at walks the items in step with
		// it. Files A (3 entries) and B (2) give items 0–2 from A and 3–4 from B. Only sources of
		// this section advance at.
		size_t at = 0;
		for (const list_source &src : cfg.sources) {
			if (strcmp(src.section, l.section))
				continue;
			// An item may hold several space-separated tokens. Each is keyed by token_key for the
			// list's kind, and tokens without a key are skipped.
			for (size_t i = at; i < at + src.entries && i < items.size(); i++)
				for (const std::string &t : split(items[i], ' '))
					note(token_key(l.kind, t), src.file);
			at += src.entries;
		}
	}
	// A row without a control file is block_hash, whose digests come from binary files read in
	// 20-byte records. A trailing partial record is ignored.
	if (!l.ctl[0]) // the binary digest files
		for (const opt_path &p : { cfg.block_hash_bin_file, cfg.usr_block_hash_bin_file }) {
			std::string raw;
			if (file_present(p) && read_all(*env.io, p->c_str(), &raw))
				for (size_t at = 0; at + kDigestLen <= raw.size(); at += kDigestLen)
					note(hex_of(raw.substr(at, kDigestLen)), *p);
		}
	return o;
}

// "<list> <rule> <file>", the file being where the configuration lists the
// rule, or "-" for a rule no file lists (added by hand, or kept by a
// reload that failed).
Status list_lines(const ctl_env &env, const list_keys &l, const daemon_config &cfg,
		  std::string *out)
{
	const origins from = rule_origins(env, cfg, l);
	auto line = [&](const std::string &rule, const std::optional<std::string> &k) {
		// A rule with no key, or a key no file gave, prints "-" as its file.
		auto it = k ? from.find(*k) : from.end();
		*out += std::string(l.section) + " " + rule + " " +
			(it == from.end() ? "-" : it->second) + "\n";
	};
	std::string text;
	// block_hash lines come from the module's binary file, one per whole 20-byte record, with the
	// hex serving as both the rule and its key.
	if (!l.ctl[0]) {
		Status st = read_file(env, kHashBinPath, &text);
		// A failed read prints no lines and returns the error.
		for (size_t at = 0; st.ok() && at + kDigestLen <= text.size(); at += kDigestLen) {
			const std::string hex = hex_of(text.substr(at, kDigestLen));
			line(hex, hex);
		}
		return st;
	}
	// A list may have two control files (IPv4 and IPv6), and null slots are skipped.
	for (const ctl_file *f : l.ctl) {
		if (!f)
			continue;
		Status st = read_file(env, f->path, &text);
		if (!st.ok())
			return st;
		// A file identity reads "<path> dev:M,m inode:N": its path's rule.
		for (const std::string &rule : split(text, '\n'))
			line(rule, token_key(l.kind, rule.substr(0, rule.find(' '))));
	}
	return {};
}

// "N", and what N is made of where a list holds two kinds of entry.
std::string count_text(const ctl_env &env, const list_keys &l)
{
	std::string text;
	if (!l.ctl[0]) {
		Status st = read_file(env, kHashBinPath, &text);
		return st.ok() ? std::to_string(text.size() / kDigestLen)
			       : "unknown (" + why(st) + ")";
	}
	// kinds[i] counts the lines of control file i that have no space, and identities counts the
	// lines that have one. "3 names plus 2 identity lines" prints "3 (2 file identities)". For a
	// two-file list the counts split into IPv4 and IPv6.
	size_t kinds[2] = {}, identities = 0;
	for (size_t i = 0; i < 2 && l.ctl[i]; i++) {
		Status st = read_file(env, l.ctl[i]->path, &text);
		if (!st.ok())
			return "unknown (" + why(st) + ")";
		// block_prog reads its names, then "<path> dev:M,m inode:N" for the
		// file identity of each listed path that existed.
		for (const std::string &line : split(text, '\n'))
			line.find(' ') == std::string::npos ? kinds[i]++ : identities++;
	}
	std::string n = std::to_string(kinds[0] + kinds[1]);
	if (l.ctl[1])
		return n + " (" + std::to_string(kinds[0]) + " IPv4, " + std::to_string(kinds[1]) +
		       " IPv6)";
	if (identities)
		return n + " (" + std::to_string(identities) + " file identit" +
		       (identities == 1 ? "y)" : "ies)");
	return n;
}

std::string switch_text(const ctl_env &env, const char *path)
{
	std::string text;
	Status st = read_file(env, path, &text);
	if (!st.ok())
		return "unknown (" + why(st) + ")";
	return text.substr(0, text.find('\n'));
}

// Pads so that values start in column 15. A name of 13 or more characters gets a single space:
// "module" (6 characters) is followed by a colon and 7 spaces.
void row(std::string *out, const std::string &name, const std::string &value)
{
	*out += name + ":" + std::string(name.size() < 13 ? 13 - name.size() : 1, ' ') + value + "\n";
}

int not_loaded(std::string *err)
{
	*err += "zentropectl: the zentrope module is not loaded\n";
	return kCtlNotRunning;
}

// The control files a verdict depends on.
Status read_texts(const ctl_env &env, list_texts *t)
{
	const std::pair<const ctl_file *, std::string *> files[] = {
		{ &kCtlIpv4, &t->ipv4 }, { &kCtlIpv6, &t->ipv6 },
		{ &kCtlPort, &t->port }, { &kCtlUrl, &t->url },
	};
	// The first unreadable file aborts, leaving the later texts unread.
	for (const auto &[f, text] : files) {
		Status st = read_file(env, f->path, text);
		if (!st.ok())
			return st;
	}
	return {};
}

// The module's lists, loaded into a Judge, or the exit status.
// The module's mask of audited lists (ZT_LIST_* bits).
Status audit_mask(const ctl_env &env, unsigned *mask)
{
	std::string text;
	*mask = 0;
	Status st = read_file(env, kAuditPath, &text);
	if (!st.ok())
		return st;
	char *end;
	unsigned long v = strtoul(text.c_str(), &end, 10);
	// Accepts a decimal number no greater than ZT_LIST_ALL. Text without digits is an error, and
	// mask stays 0 on every failure.
	if (end == text.c_str() || v > ZT_LIST_ALL)
		return Status::Error("%s reads no mask of lists\n", kAuditPath);
	*mask = (unsigned)v;
	return {};
}

int judge(const ctl_env &env, Judge *j, unsigned *audit, std::string *err)
{
	// The module check comes first, so an unloaded module gives kCtlNotRunning rather than a read
	// error. Any later failure, whether reading, loading the Judge or reading the mask, gives
	// kCtlError. kCtlContinue tells the caller to go on.
	if (!module_loaded(env))
		return not_loaded(err);
	list_texts t;
	Status st = read_texts(env, &t);
	if (st.ok())
		st = j->load(t);
	if (st.ok())
		st = audit_mask(env, audit);
	if (!st.ok()) {
		*err += "zentropectl: " + st.message();
		return kCtlError;
	}
	return kCtlContinue;
}

} // namespace

int parse_command_line(int argc, char **argv, ctl_options *o, std::string *out, std::string *err)
{
	static const struct option longs[] = {
		{ "config", required_argument, nullptr, 'f' },
		{ "version", no_argument, nullptr, 'v' },
		{ "help", no_argument, nullptr, 'h' },
		{},
	};
	// Used when no -f is given, and before any -f is seen.
	o->config = std::string(kInstallDir) + "/config/config.txt";
	optind = 0; // a fresh scan, however often this runs
	opterr = 0; // the messages are worded here
	int opt;
	// The leading ':' makes getopt_long return ':' for a missing argument instead of '?', so the
	// two errors are worded differently. argv[optind - 1] names the offending option.
	while ((opt = getopt_long(argc, argv, ":f:vh", longs, nullptr)) != -1) {
		switch (opt) {
		case 'f':
			o->config = from_here(optarg);
			break;
		case 'v':
			*out += std::string(ZT_VERSION) + "\n";
			return kCtlOk;
		case 'h':
			*out += kUsage;
			return kCtlOk;
		case ':':
			return usage_error(err, std::string(argv[optind - 1]) + " needs an argument");
		default:
			return usage_error(err, "unknown option " + std::string(argv[optind - 1]));
		}
	}
	if (optind >= argc)
		return usage_error(err, "no command");
	return parse_arguments(std::vector<std::string>(argv + optind, argv + argc), o, err);
}

namespace {

int run_status(const ctl_env &env, const std::string &config, std::string *out)
{
	// The exit status is kCtlOk only when the module is loaded and the daemon is alive. It is
	// kCtlError when the module is loaded but the daemon's state is unknown, and kCtlNotRunning
	// otherwise.
	const bool loaded = module_loaded(env);
	const daemon_info d = find_daemon(env);
	if (!loaded)
		*out += std::string("zentrope is not running: the module is not loaded") +
			(d.alive || !d.unknown.ok() ? "" : " and no daemon runs") + "\n";
	else if (!d.unknown.ok())
		*out += "zentrope may be running: the module is loaded, whether its daemon runs "
			"is unknown\n";
	else if (d.alive)
		*out += "zentrope is running\n";
	else
		*out += "zentrope is not running: no daemon runs (the module keeps its rules, but "
			"no block log is written)\n";
	row(out, "module", loaded ? "loaded" : "not loaded");
	// A stopped daemon's file says zentrope_up 0, and its build is gone.
	const metrics m = d.alive ? read_metrics(env, config) : metrics();
	// Metrics count only when zentrope_up reads exactly "1". Without that, the build row is left
	// out and lost events show as unknown.
	const bool up = m.values.count("zentrope_up") && m.values.at("zentrope_up") == "1";
	if (loaded && up && !m.build.empty())
		row(out, "module build", m.build);
	if (d.alive)
		row(out, "daemon", "pid " + std::to_string(d.pid) +
					   (d.started ? ", started " + time_text(d.started) : ""));
	else
		row(out, "daemon", d.unknown.ok() ? "not running" : "unknown (" + why(d.unknown) + ")");
	if (loaded) {
		row(out, "strict", switch_text(env, kStrictPath));
		row(out, "quite", switch_text(env, kQuitePath));
		unsigned audit = 0;
		// A failed mask read shows "mode unknown" on every list's row, while the counts are still
		// read.
		Status st = audit_mask(env, &audit);
		for (const list_keys &l : kListKeys)
			if (l.list)
				row(out, l.section, count_text(env, l) + "; " +
						 (!st.ok() ? "mode unknown" : list_mode(audit, l.audit_bit)));
	}
	if (d.alive)
		row(out, "events lost", up && m.values.count("zentrope_events_lost_total")
						? m.values.at("zentrope_events_lost_total")
						: "unknown (no metrics file of the daemon)");
	if (loaded && !d.unknown.ok())
		return kCtlError;
	return loaded && d.alive ? kCtlOk : kCtlNotRunning;
}

// Reading the configuration serves only to credit rules to files. The first list that cannot be
// read stops with kCtlError, leaving the lines of earlier lists in out.
int run_lists(const ctl_env &env, const std::string &list, const std::string &config,
	      std::string *out, std::string *err)
{
	if (!module_loaded(env))
		return not_loaded(err);
	// Problems in it are the daemon's to report; what loads names origins.
	daemon_config cfg;
	config_load(*env.io, kInstallDir, config, &cfg);
	for (const list_keys &l : kListKeys) {
		if (!l.list || (!list.empty() && list != l.section))
			continue;
		Status st = list_lines(env, l, cfg, out);
		if (!st.ok()) {
			*err += "zentropectl: " + st.message();
			return kCtlError;
		}
	}
	return kCtlOk;
}

std::string verdict_word(bool audited)
{
	return audited ? "audited" : "refused";
}

// The exit status of a verdict: allowed, or met by a rule of an audited
// or of an enforced list.
int verdict_status(bool met, bool audited)
{
	// An unmet verdict gives kCtlOk. A met verdict gives kCtlAudited or kCtlRefused, the 5 and 1
	// of the usage text.
	return !met ? kCtlOk : audited ? kCtlAudited : kCtlRefused;
}

std::string audited_note(bool audited, const char *list)
{
	return audited ? std::string(" (") + list + " is audited: reported, not refused)" : "";
}

// The module's answer for an exec of @path: its exec check judges the file
// itself, with the digest it computes.
Status exec_verdict(const ctl_env &env, const std::string &path, std::string *answer)
{
	// One open per question: the path is written, then everything the module returns is read back.
	// The descriptor is closed on every path.
	const std::string file = env.root + kExecVerdictPath;
	int fd = env.io->open(file.c_str(), O_RDWR);
	if (fd < 0)
		return Status::Error("cannot open %s: %s\n", kExecVerdictPath, strerror(errno));
	Status st;
	if (env.io->write(fd, path.data(), path.size()) != (ssize_t)path.size())
		st = Status::Error("%s: %s\n", path.c_str(), strerror(errno));
	else if (read_rest(*env.io, fd, answer))
		st = Status::Error("cannot read %s: %s\n", kExecVerdictPath, strerror(errno));
	env.io->close(fd);
	return st;
}

int run_test_path(const ctl_env &env, const ctl_options &o, std::string *out, std::string *err)
{
	if (!module_loaded(env))
		return not_loaded(err);
	std::string answer;
	if (Status st = exec_verdict(env, o.text, &answer); !st.ok()) {
		*err += "zentropectl: " + st.message();
		return kCtlError;
	}
	// "<verdict> <rule> <digest> <entry>", the entry to the line's end.
	std::vector<std::string> f = split(answer.substr(0, answer.find('\n')), ' ');
	if (f.size() < 4 || answer.back() != '\n') {
		*err += "zentropectl: " + std::string(kExecVerdictPath) + " answered " + answer;
		return kCtlError;
	}
	// The entry is everything after the third space, so it may itself hold spaces. "refused name
	// ab12 /opt/my prog\n" skips 7+1+4 characters plus 3 spaces and leaves "/opt/my prog".
	const std::string entry = answer.substr(0, answer.size() - 1)
					  .substr(f[0].size() + f[1].size() + f[2].size() + 3);
	// A hash rule belongs to block_hash. Name and identity rules belong to block_prog.
	const std::string list = f[1] == "hash" ? "block_hash" : "block_prog";
	// An identity match whose entry differs from the asked path means PATH is the same file as a
	// listed path. A name rule without '/' is a short name.
	const char *how = f[1] == "identity" && entry != o.text ?
				  " (the file of a listed path, by its identity)" :
			  f[1] == "name" && entry.find('/') == std::string::npos ? " (a short name)" : "";
	if (f[0] == "allowed")
		*out += "allowed: no block_prog or block_hash rule names " + o.text + "\n";
	else
		*out += f[0] + ": an exec of " + o.text + " meets the " + list + " rule " + entry + how +
			audited_note(f[0] == "audited", list.c_str()) + "\n";
	*out += "digest: " + f[2] + "\n";
	std::string strict;
	// The note appears only when strict reads exactly "0\n". Any other content, or a failed read,
	// adds nothing.
	if (f[0] == "refused" && read_file(env, kStrictPath, &strict).ok() && strict == "0\n")
		*out += "note: strict is 0: the exec runs, and the process is refused the network "
			"instead\n";
	return verdict_status(f[0] != "allowed", f[0] == "audited");
}

int run_test_addr(const ctl_env &env, const ctl_options &o, std::string *out, std::string *err)
{
	Judge j;
	unsigned audit;
	if (int r = judge(env, &j, &audit, err); r != kCtlContinue)
		return r;
	// The Judge answers locally from the list texts read from the module, not by asking the
	// module.
	answer a = j.connect(o.addr);
	char ip[INET6_ADDRSTRLEN] = "";
	inet_ntop(o.addr.family, o.addr.ip, ip, sizeof(ip));
	const bool audited = audit & ZT_LIST_IP;
	if (a.refused)
		*out += verdict_word(audited) + ": a connect to " + o.text +
			" meets the block_ip rule " + a.rule +
			(o.addr.family == AF_INET6 && a.rule.find(':') == std::string::npos
				 ? " (the IPv4 address of an IPv4-mapped one)"
				 : "") +
			audited_note(audited, "block_ip") + "\n";
	else
		*out += std::string("allowed: no block_ip rule names ") + ip + "\n";
	// A listed port never changes the verdict; it only adds this note.
	if (a.port_listed)
		*out += "note: block_port lists port " + std::to_string(o.addr.port) +
			", which refuses binds of it, not connects to it\n";
	return verdict_status(a.refused, audited);
}

int run_test_name(const ctl_env &env, const ctl_options &o, std::string *out, std::string *err)
{
	Judge j;
	unsigned audit;
	if (int r = judge(env, &j, &audit, err); r != kCtlContinue)
		return r;
	answer a = j.query(o.text);
	const bool audited = audit & ZT_LIST_URL;
	if (a.refused)
		*out += verdict_word(audited) + ": a DNS query for " + o.text +
			" meets the block_url rule " + a.rule + audited_note(audited, "block_url") +
			"\n";
	else
		*out += "allowed: no block_url rule names " + o.text + "\n";
	// parent names a listed ancestor domain that does not cover this name, reported so the user
	// knows the ancestor's rule does not apply.
	if (!a.parent.empty())
		*out += "note: block_url lists " + a.parent + ", which refuses that name alone, " +
			"not the names under it\n";
	return verdict_status(a.refused, audited);
}

int run_reload(const ctl_env &env, System *sys, std::string *err)
{
	const daemon_info d = find_daemon(env);
	// An unreadable pid file is an error rather than "not running", since a reload needs a known
	// live daemon.
	if (!d.unknown.ok()) {
		*err += "zentropectl: " + d.unknown.message();
		return kCtlError;
	}
	if (!d.alive) {
		*err += std::string("zentropectl: no zentroped runs (no live daemon in ") + kPidPath +
			")\n";
		return kCtlNotRunning;
	}
	// Any answer other than kExitOk becomes kCtlRefused, the status the usage gives a failed
	// reload.
	return request_reload(sys) == kExitOk ? kCtlOk : kCtlRefused;
}

} // namespace

int run_command(const ctl_options &o, const ctl_env &env, System *sys, std::string *out,
		std::string *err)
{
	switch (o.command) {
	case ctl_command::kStatus:
		return run_status(env, o.config, out);
	case ctl_command::kLists:
		return run_lists(env, o.list, o.config, out, err);
	case ctl_command::kTest:
		return run_test_path(env, o, out, err);
	case ctl_command::kTestAddr:
		return run_test_addr(env, o, out, err);
	case ctl_command::kTestName:
		return run_test_name(env, o, out, err);
	case ctl_command::kReload:
		return run_reload(env, sys, err);
	}
	// Reached only for a command value outside the enumerators listed above.
	return kCtlUsage;
}
