// The control entries under /proc/sys/kernel/zentrope/ with their modes,
// taken from the table the module builds its own from (kmod/zentrope_ctl.h):
// ctl_files_test.cc pins the module to it; other guest programs take
// entry names from it.
#ifndef ZT_VM_GUEST_CTL_ENTRIES_H
#define ZT_VM_GUEST_CTL_ENTRIES_H

#include <sys/types.h>

#include "zentrope_ctl.h"

namespace zt {

struct EntryMode {
	const char *name;
	mode_t mode;
};

#define ZT_ENTRY_MODE(n, m, kind, d) { #n, m },
inline constexpr EntryMode kEntries[] = { ZT_CTL_ENTRIES(ZT_ENTRY_MODE) };
#undef ZT_ENTRY_MODE

// The rule lists and the digest store, each taking ADD, DEL and CLEAR.
#define ZT_KIND_LIST(n) #n,
#define ZT_KIND_STORE(n) #n,
#define ZT_KIND_LIMIT(n)
#define ZT_KIND_STAT(n)
#define ZT_KIND_DEBUG(n)
#define ZT_KIND_SWITCH(n)
#define ZT_KIND_MASK(n)
#define ZT_LIST_NAME(n, m, kind, d) ZT_KIND_##kind(n)
inline constexpr const char *kListEntries[] = { ZT_CTL_ENTRIES(ZT_LIST_NAME) };
#undef ZT_LIST_NAME

} // namespace zt

#endif // ZT_VM_GUEST_CTL_ENTRIES_H
