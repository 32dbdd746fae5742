// Commands to the module through its control files.
#ifndef ZENTROPED_PUSH_H
#define ZENTROPED_PUSH_H

#include <string>

#include "kernel_io.h"

// Result of a push that stopped at a full kernel list.
constexpr int kPushFull = -28;

struct ctl_file {
	const char *label; // as messages name it
	const char *path;
};

#define ZT_CTL_DIR "/proc/sys/kernel/zentrope/"
extern const ctl_file kCtlInterp, kCtlProg, kCtlHash, kCtlUrl, kCtlPort,
	kCtlIpv4, kCtlIpv6;
extern const char kHashBinPath[]; // "/proc/zentrope/block_hash_bin"
// Takes a path; reads back what an exec of it would meet.
extern const char kExecVerdictPath[];
extern const char kStrictPath[], kQuitePath[], kUlogPath[];
extern const char kAuditPath[]; // the ZT_LIST_* mask of the audited lists
extern const char kChangesPath[]; // "<entry> <n>": each list's changes

// One command per open, write and close. 0 when the whole command was
// taken, -1 (logged) or kPushFull when the kernel list is full. With
// quiet_full the full list goes unlogged: the caller tries again.
int write_command(KernelIo &io, const ctl_file &ctl, const std::string &cmd,
		  bool quiet_full = false);
// The longest command write_command() sends whole.
extern const size_t kCommandMax;
// One command of at most kCommandMax bytes, nothing logged: 0, or -1
// when the module did not take it whole.
int try_command(KernelIo &io, const ctl_file &ctl, const std::string &cmd);
int write_flag(KernelIo &io, const char *path, int value);
int clear_list(KernelIo &io, const ctl_file &ctl);
int clear_all(KernelIo &io);

// True when inet_pton takes the text as IPv4 (else it is pushed as IPv6).
bool is_ipv4_text(const std::string &addr);

#endif
