// The INI configuration and the rule list files it names, read by one
// loader for the start, every reload and -t: so -t passing means the start
// takes the same rules.
#ifndef ZENTROPED_CONFIG_H
#define ZENTROPED_CONFIG_H

#include <optional>
#include <string>
#include <vector>

#include "kernel_io.h"
#include "push.h"
#include "zentrope_event.h"

// Entries of a main list file and its "usr" file, main file first; each
// entry is one line as the module is to get it.
struct rule_list {
	std::vector<std::string> items;
};

using opt_path = std::optional<std::string>;

enum class log_format { kText, kJson };

// A file that gave a list entries, and how many.
struct list_source {
	const char *section; // the list's, as in kListKeys
	std::string file;
	size_t entries;
};

struct daemon_config {
	opt_path block_prog_file, usr_block_prog_file;
	opt_path block_hash_file, usr_block_hash_file;
	opt_path block_hash_bin_file, usr_block_hash_bin_file;
	opt_path interp_file, usr_interp_file;
	opt_path block_ip_file, usr_block_ip_file;
	opt_path block_url_file, usr_block_url_file;
	opt_path block_port_file, usr_block_port_file;
	rule_list block_prog, block_hash, interp, ip, url, port;
	int strict = 0;
	// The lists whose matches are reported, not refused: ZT_LIST_* bits
	// of the sections whose mode (or, unset, the global one) is audit.
	unsigned audit_lists = 0;
	int verbose = 1;
	int quite = 0;
	int daemon = 0;
	opt_path log_file, block_log_file;
	log_format block_log_format = log_format::kText;
	std::string metrics_file; // resolved; empty: no metrics
	std::vector<list_source> sources; // in the order read
};

// One thing wrong with the configuration or a list file.
struct config_problem {
	std::string file;  // the file the problem is in
	unsigned line = 0; // 1-based; 0 when no line applies
	std::string text;  // what is wrong, no newline
	bool error = true; // false: a warning, the rules are still taken
};

// "file:line: text" ("file: text" without a line), "warning: " before
// warnings' text.
std::string problem_text(const config_problem &p);
bool has_error(const std::vector<config_problem> &problems);

// "/abs" as it is, anything else as "<base>/<path>", cut to 4095 bytes.
std::string resolve_path(const std::string &base, const std::string &path);

// Reads the configuration at @path and every list file it names (relative
// names taken against @base) into *cfg, a fresh record, through @io; then,
// for each list, the "*.list" files of "<section>.d/" beside the
// configuration, in name order, whose lines may end in "# comments". Every
// problem comes back, with file and line; an entry with an error is left
// out, and the load fails when there is any error (has_error()). Bounded
// in time: files that are not regular are refused unread.
std::vector<config_problem> config_load(KernelIo &io, const std::string &base,
					const std::string &path, daemon_config *cfg);

// The keys naming a main list file and its usr file, in the order they
// are read. The binary digest files have no list: they are copied as they
// are.
// How the module keys a list's tokens, and so reads them back.
enum class list_kind { kName, kUrl, kPort, kAddress, kDigest };

// One row per list (the section's name is the list's): what the loader,
// -t, the push and reload, the metrics and zentropectl know of it.
struct list_keys {
	const char *section, *main_key, *usr_key;
	opt_path daemon_config::*main, daemon_config::*usr;
	rule_list daemon_config::*list;
	unsigned audit_bit; // the module's ZT_LIST_* bit of the section
	list_kind kind;
	const ctl_file *ctl[2]; // its control files; none: the digest store
	const char *push_error; // logged when a push into it fails
};
inline constexpr list_keys kListKeys[] = {
	{ "interp", "interp_file", "usr_interp_file", &daemon_config::interp_file,
	  &daemon_config::usr_interp_file, &daemon_config::interp, ZT_LIST_INTERP,
	  list_kind::kName, { &kCtlInterp }, "write interp prog to %s err!\n" },
	{ "block_prog", "block_prog_file", "usr_block_prog_file",
	  &daemon_config::block_prog_file, &daemon_config::usr_block_prog_file,
	  &daemon_config::block_prog, ZT_LIST_PROG, list_kind::kName, { &kCtlProg },
	  "write block prog to %s err!\n" },
	{ "block_hash", "block_hash_file", "usr_block_hash_file",
	  &daemon_config::block_hash_file, &daemon_config::usr_block_hash_file,
	  &daemon_config::block_hash, ZT_LIST_HASH, list_kind::kDigest, {}, nullptr },
	{ "block_url", "block_url_file", "usr_block_url_file",
	  &daemon_config::block_url_file, &daemon_config::usr_block_url_file,
	  &daemon_config::url, ZT_LIST_URL, list_kind::kUrl, { &kCtlUrl },
	  "write block url to %s err!\n" },
	{ "block_ip", "block_ip_file", "usr_block_ip_file",
	  &daemon_config::block_ip_file, &daemon_config::usr_block_ip_file,
	  &daemon_config::ip, ZT_LIST_IP, list_kind::kAddress, { &kCtlIpv4, &kCtlIpv6 },
	  nullptr },
	{ "block_port", "block_port_file", "usr_block_port_file",
	  &daemon_config::block_port_file, &daemon_config::usr_block_port_file,
	  &daemon_config::port, ZT_LIST_PORT, list_kind::kPort, { &kCtlPort },
	  "write block port to %s err!\n" },
	// The binary digest files: no lines, copied as they are.
	{ "block_hash", "block_hash_bin_file", "usr_block_hash_bin_file",
	  &daemon_config::block_hash_bin_file,
	  &daemon_config::usr_block_hash_bin_file, nullptr, ZT_LIST_HASH,
	  list_kind::kDigest, {}, nullptr },
};

// "audit" or "enforce": the mode of the sections whose bits @audit_lists
// holds, as -t, status and the metrics name it.
const char *list_mode(unsigned audit_lists, unsigned bit);

// The usr file of a list, and a binary file, are read only when present.
bool file_present(const opt_path &path);

bool is_address(const std::string &text);

// @s with its ASCII letters in lower case.
std::string lower(std::string s);

// The pieces of @s between @sep, empty ones left out: the entries of a
// list line, the labels of a name.
std::vector<std::string> split(const std::string &s, char sep);

#endif
