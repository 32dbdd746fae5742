/*
 * Renders the daemon's metrics in the Prometheus text format and puts the text in place.
 * count_list_entries counts each rule list's entries for the list gauge. metrics_text writes each
 * family as HELP and TYPE lines followed by its samples, escaping label values through
 * label_value. write_file_atomic writes into "<path>.tmp" and renames it over the target, so a
 * reader sees either the old file or the new one whole.
 */
#include "metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "block_log.h"
#include "log.h"

namespace {

uint64_t digests_in(const opt_path &path)
{
	struct stat st;
	if (!path || stat(path->c_str(), &st) || !S_ISREG(st.st_mode))
		return 0;
	// Counts the file size divided by 20, rounded down: a 100-byte file counts 5, and a 39-byte
	// file counts 1. An unset path, a failed stat or a file that is not regular counts 0.
	return (uint64_t)st.st_size / 20;
}

void family(std::string *out, const char *name, const char *type, const char *help)
{
	*out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " +
		type + "\n";
}

// Empty labels leave out the braces. For example, name "x", labels a="b" and value "1" give the
// line x{a="b"} 1.
void sample(std::string *out, const char *name, const std::string &labels,
	    const std::string &value)
{
	*out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
}

std::string label(const char *name, const std::string &value)
{
	return std::string(name) + "=\"" + label_value(value) + "\"";
}

std::string seconds(uint64_t ns)
{
	char text[32];
	// Whole seconds and milliseconds, truncated: 1234567890 ns gives "1.234".
	snprintf(text, sizeof(text), "%llu.%03llu", (unsigned long long)(ns / 1000000000ull),
		 (unsigned long long)(ns / 1000000 % 1000));
	return text;
}

// A temporary name left by a daemon that died mid-write is taken over;
// a link there is removed, never followed.
int create_temp(const std::string &tmp)
{
	const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
	int fd = open(tmp.c_str(), flags, 0644);
	// O_EXCL with O_NOFOLLOW makes any existing name fail with EEXIST, whether it is a file or a
	// link. The name is unlinked and the file created once more; a second failure returns -1.
	if (fd < 0 && errno == EEXIST && !unlink(tmp.c_str()))
		fd = open(tmp.c_str(), flags, 0644);
	// The umask must not take the collector's read access away.
	if (fd >= 0 && fchmod(fd, 0644)) {
		// errno is kept across close so that the caller reports fchmod's error.
		int err = errno;
		close(fd);
		errno = err;
		return -1;
	}
	return fd;
}


} // namespace

std::map<std::string, uint64_t> count_list_entries(const daemon_config &cfg)
{
	std::map<std::string, uint64_t> out;
	for (const list_keys &k : kListKeys) {
		// operator[] gives every section an entry, 0 included, so the gauge shows each list even
		// when it is empty.
		uint64_t &n = out[k.section];
		if (!k.list) {
			// A digest section counts from its main and usr files together.
			n += digests_in(cfg.*k.main) + digests_in(cfg.*k.usr);
			continue;
		}
		// An address list counts each item as one entry. Any other list counts each item as the
		// number of pieces split(e, ' ') returns.
		bool whole = k.kind == list_kind::kAddress;
		for (const std::string &e : (cfg.*k.list).items)
			n += whole ? 1 : split(e, ' ').size();
	}
	return out;
}

std::string label_value(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size();) {
		size_t n = utf8_len(s, i);
		char c = s[i];
		// Where utf8_len gives 0, one byte is written as a backslash pair, then x and two hex
		// digits. Byte 0xff becomes \\xff, which fits in hex.
		if (!n) {
			char hex[8];
			snprintf(hex, sizeof(hex), "\\\\x%02x", (unsigned char)c);
			out += hex;
			i++;
			continue;
		}
		// A backslash or double quote gets a backslash before it, and a newline becomes \n, as
		// label values need.
		if (c == '\\' || c == '"')
			out += '\\';
		out += c == '\n' ? std::string("\\n") : s.substr(i, n);
		i += n;
	}
	return out;
}

std::string metrics_text(const daemon_metrics &m)
{
	std::string t;
	family(&t, "zentrope_up", "gauge",
	       "1 while the daemon runs with its rules in force; 0 once it has stopped or failed to start.");
	sample(&t, "zentrope_up", "", m.up ? "1" : "0");
	family(&t, "zentrope_module_loaded", "gauge",
	       "1 when the daemon has a module in the kernel.");
	sample(&t, "zentrope_module_loaded", "", m.module_loaded ? "1" : "0");
	family(&t, "zentrope_start_time_seconds", "gauge", "Unix time the daemon started.");
	sample(&t, "zentrope_start_time_seconds", "", seconds(m.start_ns));
	family(&t, "zentrope_heartbeat_timestamp_seconds", "gauge",
	       "Unix time the daemon last wrote this file; a running daemon writes it at least every 60 s.");
	sample(&t, "zentrope_heartbeat_timestamp_seconds", "", seconds(m.heartbeat_ns));
	family(&t, "zentrope_refusals_total", "counter",
	       "Block events received, by operation and rule type.");
	for (const auto &[words, n] : m.refusals)
		sample(&t, "zentrope_refusals_total",
		       label("op", words.first) + "," + label("rule", words.second),
		       std::to_string(n));
	family(&t, "zentrope_audits_total", "counter",
	       "Audit events received (operations an audited list let through), by operation and rule type.");
	for (const auto &[words, n] : m.audits)
		sample(&t, "zentrope_audits_total",
		       label("op", words.first) + "," + label("rule", words.second),
		       std::to_string(n));
	family(&t, "zentrope_events_lost_total", "counter",
	       "Block and audit events the module sent that never reached the daemon.");
	sample(&t, "zentrope_events_lost_total", "", std::to_string(m.events_lost));
	family(&t, "zentrope_list_entries", "gauge",
	       "Entries of each rule list as last pushed into the module.");
	for (const auto &[list, n] : m.list_entries)
		sample(&t, "zentrope_list_entries", label("list", list), std::to_string(n));
	family(&t, "zentrope_list_audited", "gauge",
	       "1 for a list whose matches are reported, not refused (mode = audit).");
	// One sample is written for every list-type key, 1 or 0 from its audit bit, whether or not the
	// list has entries.
	for (const list_keys &k : kListKeys)
		if (k.list)
			sample(&t, "zentrope_list_audited", label("list", k.section),
			       m.audit_lists & k.audit_bit ? "1" : "0");
	family(&t, "zentrope_reloads_total", "counter",
	       "Reloads of the rule lists, the failed ones included.");
	sample(&t, "zentrope_reloads_total", "", std::to_string(m.reloads));
	family(&t, "zentrope_reload_failures_total", "counter",
	       "Reloads of the rule lists that failed.");
	sample(&t, "zentrope_reload_failures_total", "", std::to_string(m.reload_failures));
	family(&t, "zentrope_last_reload_success_timestamp_seconds", "gauge",
	       "Unix time of the last successful push of the rule lists, at start-up or reload.");
	sample(&t, "zentrope_last_reload_success_timestamp_seconds", "",
	       seconds(m.last_success_ns));
	// The build-info family is written only while a module is loaded; all the other families are
	// always written.
	if (!m.module_loaded)
		return t;
	family(&t, "zentrope_module_build_info", "gauge",
	       "The module build in use and the kernel release it was chosen for.");
	const module_build &b = m.build;
	sample(&t, "zentrope_module_build_info",
	       label("platform", b.platform) + "," + label("kernel", b.kernel) + "," +
		       label("abi", b.abi) + "," + label("release", b.release) + "," +
		       label("source", b.source),
	       "1");
	return t;
}

Status write_file_atomic(const std::string &path, const std::string &text)
{
	const std::string tmp = path + ".tmp";
	int fd = create_temp(tmp);
	if (fd < 0)
		return Status::Error("create %s: %s\n", tmp.c_str(), strerror(errno));
	// Only the first error is kept, in the order write, close, rename. close runs even after a
	// failed write. On any error the temporary file is removed and the target is left as it was.
	int err = write_all(fd, text) ? errno : 0;
	if (close(fd) && !err)
		err = errno;
	if (!err && rename(tmp.c_str(), path.c_str()))
		err = errno;
	if (!err)
		return {};
	unlink(tmp.c_str());
	return Status::Error("write %s: %s\n", path.c_str(), strerror(err));
}
