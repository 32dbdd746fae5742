#include "config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <strings.h>

extern "C" {
#include <iniparser.h>
}

#include "zentrope_ctl.h"

namespace {

constexpr size_t kPathMax = 4096;
constexpr size_t kLineMax = 4095;
// The module's limits, and what its translate_url takes.
constexpr size_t kRuleMax = ZT_RULE_LIST_MAX;
constexpr size_t kHashMax = ZT_BLOCK_HASH_MAX;
constexpr size_t kUrlMax = 256;
constexpr size_t kUrlEncodedMax = 255;
constexpr size_t kDigestSize = 20;

using problems = std::vector<config_problem>;

const char kSpaces[] = " \t\r\n\v\f";

std::string trim(const std::string &s)
{
	size_t b = s.find_first_not_of(kSpaces);
	if (b == std::string::npos)
		return "";
	return s.substr(b, s.find_last_not_of(kSpaces) + 1 - b);
}


std::string chomp(std::string s)
{
	while (!s.empty() && s.back() == '\n')
		s.pop_back();
	return s;
}

// A token as a message shows it: printable and of a readable length.
std::string shown(const std::string &tok)
{
	std::string s = tok.substr(0, 64);
	for (char &c : s)
		if (!isprint((unsigned char)c))
			c = '?';
	return tok.size() > 64 ? s + "..." : s;
}

const char *const kGlobalKeys[] = {
	"strict", "daemon", "verbose", "quite", "log_file", "block_log_file",
	"block_log_format", "metrics_file", "mode",
};

// Whether [section] (key empty) or section:key is one the daemon reads.
bool config_knows(const std::string &section, const std::string &key)
{
	if (section == "global")
		return key.empty() || std::find(std::begin(kGlobalKeys), std::end(kGlobalKeys),
						key) != std::end(kGlobalKeys);
	for (const list_keys &k : kListKeys)
		if (section == k.section &&
		    (key.empty() || key == k.main_key || key == k.usr_key || key == "mode"))
			return true;
	return false;
}

std::vector<std::string> g_ini_messages;

// Takes iniparser's diagnostics instead of letting them reach stderr.
int keep_ini_message(const char *fmt, ...)
{
	va_list ap, again;
	va_start(ap, fmt);
	va_copy(again, ap);
	int n = vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	std::string m(n > 0 ? (size_t)n : 0, '\0');
	if (n > 0)
		vsnprintf(&m[0], m.size() + 1, fmt, again);
	va_end(again);
	g_ini_messages.push_back(m);
	return n;
}

// "iniparser: syntax error in PATH (7):\n-> LINE\n" as a problem at line 7.
config_problem ini_problem(const std::string &path, std::string m)
{
	const std::string prefix = "iniparser: ";
	if (m.compare(0, prefix.size(), prefix) == 0)
		m.erase(0, prefix.size());
	m = chomp(m);
	config_problem p{ path, 0, m };
	const std::string at = " in " + path + " (";
	size_t i = m.find(at);
	if (i == std::string::npos)
		return p;
	char *end;
	unsigned long line = strtoul(m.c_str() + i + at.size(), &end, 10);
	if (*end != ')')
		return p;
	std::string rest = end + 1;
	if (rest.compare(0, 5, ":\n-> ") == 0)
		rest.erase(0, 5);
	p.line = (unsigned)line;
	p.text = m.substr(0, i) + (rest.empty() ? "" : ": " + rest);
	return p;
}

dictionary *load_ini(const std::string &path, problems *out)
{
	g_ini_messages.clear();
	iniparser_set_error_callback(keep_ini_message);
	dictionary *ini = iniparser_load(path.c_str());
	iniparser_set_error_callback(nullptr);
	for (const std::string &m : g_ini_messages)
		out->push_back(ini_problem(path, m));
	if (!ini && g_ini_messages.empty())
		out->push_back({ path, 0, "cannot parse the file" });
	g_ini_messages.clear();
	return ini;
}

// Finds the line of every key the way iniparser reads them: names trimmed
// and lowercased, a trailing backslash joins the next line. Notes the
// sections and keys the daemon does not read: a misspelt switch silently
// keeps its default.
void scan_ini(const std::string &text, const std::string &path,
	      std::map<std::string, unsigned> *where, problems *out)
{
	std::string section;
	bool known = true, cont = false;
	unsigned n = 0;
	auto scan = [&](const std::string &line) {
		n++;
		std::string t = trim(line);
		bool joined = cont;
		cont = !t.empty() && t.back() == '\\';
		if (joined || t.empty() || t[0] == ';' || t[0] == '#')
			return;
		if (t[0] == '[') {
			section = lower(trim(t.substr(1, t.find(']') - 1)));
			known = config_knows(section, "");
			if (!known)
				out->push_back({ path, n, "unknown section [" + shown(section) + "]", false });
			return;
		}
		size_t eq = t.find('=');
		if (eq == std::string::npos)
			return;
		std::string key = lower(trim(t.substr(0, eq)));
		(*where)[section + ":" + key] = n;
		if (known && !config_knows(section, key))
			out->push_back({ path, n,
					 section.empty() ? "key " + shown(key) + " before any section"
							 : "unknown key " + shown(key) + " in [" +
								   section + "]",
					 false });
	};
	for (size_t b = 0, e; b < text.size(); b = e + 1) {
		e = std::min(text.find('\n', b), text.size());
		scan(text.substr(b, e - b));
	}
}

opt_path get_string(dictionary *ini, const char *key)
{
	const char *v = iniparser_getstring(ini, key, nullptr);
	if (!v)
		return std::nullopt;
	return std::string(v);
}

// A key whose value is refused: "section:key" and why.
struct key_problem {
	std::string key, text;
};

// A mode key: *audit set by "audit", cleared by "enforce", kept when the
// key is absent.
void read_mode(dictionary *ini, const std::string &key, bool *audit,
	       std::vector<key_problem> *bad)
{
	opt_path v = get_string(ini, key.c_str());
	if (!v)
		return;
	if (!strcasecmp(v->c_str(), "audit") || !strcasecmp(v->c_str(), "enforce"))
		*audit = !strcasecmp(v->c_str(), "audit");
	else
		bad->push_back({ key, key + " is " + shown(*v) + ", not audit or enforce" });
}

// Each section's mode, the global one where it sets none.
void read_modes(dictionary *ini, daemon_config *c, std::vector<key_problem> *bad)
{
	bool global = false;
	read_mode(ini, "global:mode", &global, bad);
	c->audit_lists = 0;
	for (const list_keys &k : kListKeys) {
		if (!k.list)
			continue; // the binary digest files share block_hash's
		bool audit = global;
		read_mode(ini, std::string(k.section) + ":mode", &audit, bad);
		if (audit)
			c->audit_lists |= k.audit_bit;
	}
}

std::vector<key_problem> read_keys(dictionary *ini, const std::string &base,
				   daemon_config *c)
{
	std::vector<key_problem> bad;
	c->strict = iniparser_getint(ini, "global:strict", 0);
	c->daemon = iniparser_getint(ini, "global:daemon", 0);
	c->verbose = iniparser_getint(ini, "global:verbose", 1);
	c->quite = iniparser_getint(ini, "global:quite", 0);
	c->log_file = get_string(ini, "global:log_file");
	c->block_log_file = get_string(ini, "global:block_log_file");
	if (c->daemon && (!c->log_file || !c->block_log_file))
		bad.push_back({ "global:daemon",
				"global:daemon is " + std::to_string(c->daemon) +
					" but no set global:log_file or set global:block_log_file" });
	opt_path format = get_string(ini, "global:block_log_format");
	if (format && !strcasecmp(format->c_str(), "json"))
		c->block_log_format = log_format::kJson;
	else if (format && strcasecmp(format->c_str(), "text"))
		bad.push_back({ "global:block_log_format", "global:block_log_format is " +
								   *format + ", not text or json" });
	read_modes(ini, c, &bad);
	opt_path metrics = get_string(ini, "global:metrics_file");
	if (metrics && !metrics->empty())
		c->metrics_file = resolve_path(base, *metrics);
	for (const list_keys &k : kListKeys) {
		std::string sec = std::string(k.section) + ":";
		for (auto [field, key] : { std::pair(k.main, k.main_key), std::pair(k.usr, k.usr_key) }) {
			c->*field = get_string(ini, (sec + key).c_str());
			if (c->*field)
				c->*field = resolve_path(base, *(c->*field));
		}
	}
	return bad;
}

// iniparser takes a switch with strtol: "yes" is 0, "1x" is 1.
void check_switches(dictionary *ini, const daemon_config &c,
		    const std::function<void(const char *, std::string, bool)> &report)
{
	const struct {
		const char *key;
		int value;
		bool flag; // the module takes only 0 or 1
	} switches[] = {
		{ "global:strict", c.strict, true },
		{ "global:quite", c.quite, true },
		{ "global:daemon", c.daemon, false },
		{ "global:verbose", c.verbose, false },
	};
	for (const auto &s : switches) {
		const char *v = iniparser_getstring(ini, s.key, nullptr);
		if (!v)
			continue;
		char *end;
		errno = 0;
		long l = strtol(v, &end, 0);
		bool number = *v && !*end && !errno && l == (int)l;
		std::string head = std::string(s.key) + " is " + shown(v);
		if (s.flag && s.value != 0 && s.value != 1)
			report(s.key, head + ", not 0 or 1", true);
		else if (!number)
			report(s.key, head + ", not a number: taken as " + std::to_string(s.value),
			       false);
	}
}

bool is_hex_digest(const std::string &s)
{
	return s.size() == 2 * kDigestSize &&
	       std::all_of(s.begin(), s.end(), [](char c) { return isxdigit((unsigned char)c); });
}

// What the module refuses of one token (an empty text: it takes it).
std::string hash_problem(const std::string &tok)
{
	// The module ignores what follows a colon (a file size).
	return is_hex_digest(tok.substr(0, tok.find(':'))) ?
		       "" :
		       "hash " + shown(tok) + " is not 40 hex digits";
}

// translate_url: empty labels dropped, each label encoded behind its length.
std::string url_problem(const std::string &tok)
{
	if (tok.size() > kUrlMax)
		return "domain " + shown(tok) + " is over 256 bytes";
	const std::vector<std::string> labels = split(tok, '.');
	size_t encoded = 0;
	for (const std::string &l : labels)
		encoded += 1 + l.size();
	if (labels.empty())
		return "domain " + shown(tok) + " has no label";
	if (encoded > kUrlEncodedMax)
		return "domain " + shown(tok) + " is over 255 bytes encoded";
	return "";
}

// kstrtoll in base 10, then the module keeps the low 16 bits.
std::string port_problem(const std::string &tok)
{
	size_t b = tok[0] == '+';
	if (b == tok.size() || tok.find_first_not_of("0123456789", b) != std::string::npos)
		return "port " + shown(tok) + " is not a decimal number";
	unsigned long long v = 0;
	for (size_t i = b; i < tok.size() && v <= 65535; i++)
		v = v * 10 + (unsigned)(tok[i] - '0');
	if (v > 65535)
		return "port " + shown(tok) + " is above 65535";
	return v ? "" : "port 0 is refused by the module";
}

std::string address_problem(const std::string &entry)
{
	return is_address(entry) ? "" : shown(entry) + " is not an IPv4 or IPv6 address";
}

// One module list: what it refuses of a token, and how a line reaches it.
struct list_rules {
	rule_list daemon_config::*list;
	const char *name;
	std::string (*refused)(const std::string &);
	bool whole; // an address line goes to the module whole
	bool names; // a program name holds no space, nor does a usable path
	size_t limit;
};

const list_rules kListRules[] = {
	{ &daemon_config::interp, "interp", nullptr, false, true, kRuleMax },
	{ &daemon_config::block_prog, "block_prog", nullptr, false, true, kRuleMax },
	{ &daemon_config::block_hash, "block_hash", hash_problem, false, false, kHashMax },
	{ &daemon_config::url, "block_url", url_problem, false, false, kRuleMax },
	{ &daemon_config::ip, "block_ip", address_problem, true, false, kRuleMax },
	{ &daemon_config::port, "block_port", port_problem, false, false, kRuleMax },
};

struct list_count {
	const list_rules *rules;
	std::set<std::string> seen;
	size_t binary = 0; // digests of the binary files
	bool full = false;

	// Whether the entry still fits the module's list.
	bool add(const std::string &tok)
	{
		if (!full && seen.insert(tok).second && seen.size() + binary > rules->limit)
			full = true;
		return !full;
	}
	std::string full_text() const
	{
		return rules->name + std::string(" reaches the module's limit of ") +
		       std::to_string(rules->limit) + " entries here: the rest is not pushed";
	}
};

// "HEX  path" or "HEX *path" as sha1sum prints it (a backslash in front
// when it escaped the name): the digest.
bool sha1sum_line(const std::string &line, std::string *hex)
{
	size_t b = line[0] == '\\';
	if (line.size() < b + 2 * kDigestSize + 2 || !is_hex_digest(line.substr(b, 2 * kDigestSize)) ||
	    line[b + 2 * kDigestSize] != ' ' ||
	    (line[b + 2 * kDigestSize + 1] != ' ' && line[b + 2 * kDigestSize + 1] != '*'))
		return false;
	*hex = line.substr(b, 2 * kDigestSize);
	return true;
}

std::string rules_text(const std::vector<std::string> &tokens)
{
	std::string s;
	for (size_t i = 0; i < tokens.size() && i < 4; i++)
		s += (i ? ", " : "") + shown(tokens[i]);
	return std::to_string(tokens.size()) + " rules (" + s + (tokens.size() > 4 ? ", ..." : "") +
	       ")";
}

// One trimmed line of a list file: the entry the module is to get, or
// false (why in *out) when it is refused. The module splits an entry at
// its spaces, so a line it would take as rules nobody wrote is refused.
bool take_line(const list_rules &r, const std::string &text, config_problem at,
	       list_count *count, std::string *entry, problems *out)
{
	auto report = [&](std::string why, bool error) {
		at.text = std::move(why);
		at.error = error;
		out->push_back(at);
		return !error;
	};
	if (text.find('\0') != std::string::npos)
		return report("NUL byte in the entry: not pushed", true);
	*entry = text;
	std::string hex;
	if (r.list == &daemon_config::block_hash && sha1sum_line(text, &hex))
		*entry = hex;
	std::vector<std::string> tokens = r.whole ? std::vector<std::string>{ *entry } :
						    split(*entry, ' ');
	if (text[0] == '#' && tokens.size() > 1)
		return report("starts with # and holds spaces: there is no comment syntax, and "
			      "the module would take it as " + rules_text(tokens) + "; not pushed",
			      true);
	if (r.names && tokens.size() > 1)
		return report("holds a space: the module would take it as " + rules_text(tokens) +
				      "; not pushed",
			      true);
	if (text[0] == '#')
		report("starts with #: there is no comment syntax, so this is the rule " +
			       shown(text),
		       false);
	bool ok = true;
	for (const std::string &t : tokens) {
		std::string why = r.refused ? r.refused(t) : "";
		if (!why.empty())
			ok = report(why, true);
	}
	if (!ok)
		return false;
	for (const std::string &t : tokens) {
		bool was_full = count->full;
		if (!count->add(t) && !was_full)
			report(count->full_text(), false);
	}
	return true;
}

// A drop-in file's comment: from a # that starts the line or follows a
// blank to its end.
std::string strip_comment(const std::string &line)
{
	for (size_t i = 0; i < line.size(); i++)
		if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
			return line.substr(0, i);
	return line;
}

// The entries of one list file into *list.
void read_list(const std::string &path, const std::string &text, bool comments,
	       list_count *count, rule_list *list, problems *out)
{
	unsigned n = 0;
	for (size_t b = 0; b < text.size();) {
		size_t e = text.find('\n', b);
		if (e == std::string::npos)
			e = text.size();
		n++;
		config_problem at{ path, n, "" };
		std::string entry;
		if (e - b > kLineMax) {
			at.text = "line over 4095 bytes: not pushed";
			out->push_back(at);
		} else if (std::string line = trim(comments ? strip_comment(text.substr(b, e - b)) :
								text.substr(b, e - b));
			   !line.empty() &&
			   take_line(*count->rules, line, at, count, &entry, out)) {
			list->items.push_back(std::move(entry));
		}
		b = e + 1;
	}
}

// A binary digest file counts toward the store's limit; its records are
// read when they are pushed.
void check_binary(KernelIo &io, const std::string &path, const std::string &key,
		  list_count *count, problems *out)
{
	int fd = io.open(path.c_str(), O_RDONLY | O_NONBLOCK);
	struct stat st;
	std::string why;
	if (fd < 0 || io.fstat(fd, &st))
		why = strerror(errno);
	else if (!S_ISREG(st.st_mode))
		why = "not a regular file";
	if (fd >= 0)
		io.close(fd);
	if (!why.empty()) {
		out->push_back({ path, 0, "cannot read " + path + " (" + key + "): " + why });
		return;
	}
	size_t size = (size_t)st.st_size;
	if (size % kDigestSize)
		out->push_back({ path, 0,
				 "size " + std::to_string(size) + " is not a multiple of 20: the last " +
					 std::to_string(size % kDigestSize) + " bytes are ignored",
				 false });
	bool was_full = count->full;
	count->binary += size / kDigestSize;
	count->full |= count->seen.size() + count->binary > count->rules->limit;
	if (count->full && !was_full)
		out->push_back({ path, 0, count->full_text(), false });
}

// "<dir>/<section>.d/*.list" in name order; a missing directory has none.
std::vector<std::string> drop_ins(KernelIo &io, const std::string &dir)
{
	std::vector<std::string> names, files;
	if (io.list_dir(dir.c_str(), &names))
		return files;
	std::sort(names.begin(), names.end());
	for (const std::string &n : names)
		if (n.size() > 5 && n.compare(n.size() - 5, 5, ".list") == 0 && n[0] != '.')
			files.push_back(dir + "/" + n);
	return files;
}

void note_source(daemon_config *cfg, const list_keys &k, const std::string &file,
		 size_t before)
{
	if (k.list)
		cfg->sources.push_back({ k.section, file, (cfg->*k.list).items.size() - before });
}

list_count *count_of(std::vector<list_count> &counts, rule_list daemon_config::*list)
{
	for (list_count &c : counts)
		if (c.rules->list == list)
			return &c;
	return nullptr;
}

} // namespace

std::vector<std::string> split(const std::string &s, char sep)
{
	std::vector<std::string> out;
	size_t b = 0;
	for (size_t e; (e = s.find(sep, b)) != std::string::npos; b = e + 1)
		if (e > b)
			out.push_back(s.substr(b, e - b));
	if (b < s.size())
		out.push_back(s.substr(b));
	return out;
}

std::string resolve_path(const std::string &base, const std::string &path)
{
	if (!path.empty() && path[0] == '/')
		return path;
	std::string r = base + "/" + path;
	if (r.size() > kPathMax - 1)
		r.resize(kPathMax - 1);
	return r;
}

const char *list_mode(unsigned audit_lists, unsigned bit)
{
	return audit_lists & bit ? "audit" : "enforce";
}

std::string lower(std::string s)
{
	for (char &c : s)
		c = (char)tolower((unsigned char)c);
	return s;
}

bool file_present(const opt_path &path)
{
	return path && access(path->c_str(), F_OK) == 0;
}

bool is_address(const std::string &text)
{
	unsigned char buf[16];
	return inet_pton(AF_INET, text.c_str(), buf) == 1 ||
	       inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string problem_text(const config_problem &p)
{
	std::string s = p.file;
	if (p.line)
		s += ":" + std::to_string(p.line);
	return s + ": " + (p.error ? "" : "warning: ") + p.text;
}

bool has_error(const std::vector<config_problem> &problems)
{
	return std::any_of(problems.begin(), problems.end(),
			   [](const config_problem &p) { return p.error; });
}

std::vector<config_problem> config_load(KernelIo &io, const std::string &base,
					const std::string &path, daemon_config *cfg)
{
	problems out, names;
	std::string text;
	Status st = read_regular_file(io, path, &text);
	if (!st.ok()) {
		out.push_back({ path, 0, chomp(st.message()) });
		return out;
	}
	std::map<std::string, unsigned> where;
	scan_ini(text, path, &where, &names);
	const size_t slash = path.rfind('/');
	const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
	// Names matter only once the file parses.
	dictionary *ini = load_ini(path, &out);
	if (!ini)
		return out;
	names.insert(names.end(), out.begin(), out.end());
	out = std::move(names);
	auto report = [&](const std::string &key, std::string why, bool error) {
		auto it = where.find(key);
		out.push_back({ path, it == where.end() ? 0u : it->second, std::move(why), error });
	};
	for (const key_problem &p : read_keys(ini, base, cfg))
		report(p.key, p.text, true);
	check_switches(ini, *cfg, report);
	iniparser_freedict(ini);
	std::stable_sort(out.begin(), out.end(),
			 [](const config_problem &a, const config_problem &b) { return a.line < b.line; });

	std::vector<list_count> counts;
	for (const list_rules &r : kListRules)
		counts.push_back({ &r, {} });
	for (const list_keys &k : kListKeys) {
		// The binary digests go to the store of block_hash.
		list_count *count = count_of(counts, k.list ? k.list : &daemon_config::block_hash);
		const struct {
			const opt_path &path;
			const char *key;
			bool main;
		} files[] = { { cfg->*k.main, k.main_key, true }, { cfg->*k.usr, k.usr_key, false } };
		size_t before = k.list ? (cfg->*k.list).items.size() : 0;
		for (const auto &f : files) {
			// A missing usr file or binary file is passed over.
			bool optional = !f.main || !k.list;
			if (!f.path || (optional && !file_present(f.path)))
				continue;
			std::string key = std::string(k.section) + ":" + f.key;
			if (!k.list) {
				check_binary(io, *f.path, key, count, &out);
				continue;
			}
			st = read_regular_file(io, *f.path, &text);
			if (st.ok())
				read_list(*f.path, text, false, count, &(cfg->*k.list), &out);
			else
				report(key, chomp(st.message()) + " (" + key + ")", true);
			note_source(cfg, k, *f.path, before);
			before = (cfg->*k.list).items.size();
		}
		if (!k.list)
			continue;
		for (const std::string &file :
		     drop_ins(io, dir + "/" + k.section + ".d")) {
			st = read_regular_file(io, file, &text);
			if (st.ok())
				read_list(file, text, true, count, &(cfg->*k.list), &out);
			else
				out.push_back({ file, 0, chomp(st.message()) });
			note_source(cfg, k, file, before);
			before = (cfg->*k.list).items.size();
		}
	}
	return out;
}
