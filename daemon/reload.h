// The start (against an empty module, or one a former daemon left) and
// every reload apply the difference between the configuration and what the
// module holds: first what is missing is added, then what is no longer
// listed is deleted, so a rule kept across the reload is never absent and a
// reload that fails part-way leaves the earlier rules in force.
#ifndef ZENTROPED_RELOAD_H
#define ZENTROPED_RELOAD_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "kernel_io.h"

// The key of a token is the form the module stores and reads back;
// tokens without one are pushed again every time.
// The key of @token, equal for every spelling of one rule and for the
// text the module reads back of it; none for a token the module refuses.
std::optional<std::string> token_key(list_kind kind, const std::string &token);

struct list_diff {
	std::vector<std::string> add; // entries, as the list file has them
	std::vector<std::string> del; // texts the module reads back
};

// Entries of want whose tokens are not all in the module's list text
// (dump), and the module's texts that want no longer names.
list_diff diff_list(list_kind kind, const rule_list &want,
		    const std::string &dump);

// What the last apply left each list section as: the module's count of
// the list's changes just after it, and a fingerprint of what the
// configuration asked. A list whose count and request are both unchanged
// is not read again: a reload costs what changed.
struct applied_lists {
	std::map<std::string, std::pair<uint64_t, uint64_t>> by_section;
};

// Every list and the lists' modes, or with interp_only the interpreter
// list alone. 0, or the first failure (logged); a full kernel list is not
// a failure. With @applied, lists left as they were are passed over.
int reload_apply(KernelIo &io, daemon_config *cfg, bool interp_only,
		 applied_lists *applied = nullptr);

// The module's mask of audited lists (ZT_LIST_* bits); -1 when it cannot
// be read.
int read_audit_lists(KernelIo &io, unsigned *mask);

#endif
