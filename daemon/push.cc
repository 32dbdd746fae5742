/*
 * Sends commands to the module's control files through KernelIo, with one open, write and close
 * per command via write_once, and maps the outcome to 0, -1 or kPushFull. write_command logs
 * failures and tells a full list (ENOSPC) apart. try_command is its silent all-or-nothing form for
 * batches. write_flag, clear_list and clear_all build on the same single write.
 */
#include "push.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel_io.h"
#include "log.h"

const ctl_file kCtlInterp = { "interp prog", ZT_CTL_DIR "interp_prog" };
const ctl_file kCtlProg = { "block prog", ZT_CTL_DIR "block_prog" };
const ctl_file kCtlHash = { "block hash", ZT_CTL_DIR "block_hash" };
const ctl_file kCtlUrl = { "block domain", ZT_CTL_DIR "block_url" };
const ctl_file kCtlPort = { "block port", ZT_CTL_DIR "block_port" };
const ctl_file kCtlIpv4 = { "block ipv4", ZT_CTL_DIR "block_ipv4" };
const ctl_file kCtlIpv6 = { "block ipv6", ZT_CTL_DIR "block_ipv6" };
const char kHashBinPath[] = "/proc/zentrope/block_hash_bin";
const char kExecVerdictPath[] = "/proc/zentrope/exec_verdict";
const char kStrictPath[] = ZT_CTL_DIR "strict";
const char kQuitePath[] = ZT_CTL_DIR "quite";
const char kUlogPath[] = ZT_CTL_DIR "ulog";
const char kAuditPath[] = ZT_CTL_DIR "audit";
const char kChangesPath[] = ZT_CTL_DIR "changes";

namespace {

constexpr size_t kCmdMax = 4100;

// An open that failed, told apart from a failed write: the callers
// report only the latter.
constexpr ssize_t kNotOpened = -2;

// Writes buf with one call on a fresh descriptor: the written count, -1
// for a failed write (errno says why), or kNotOpened.
ssize_t write_once(KernelIo &io, const char *path, const void *buf, size_t len)
{
	int fd = io.open(path, O_WRONLY);
	if (fd < 0)
		return kNotOpened;
	// Cleared first so that a short write which sets no errno is not mistaken for a stale ENOSPC;
	// the saved value is restored after close() for the caller.
	errno = 0;
	ssize_t n = io.write(fd, buf, len);
	int err = errno;
	io.close(fd);
	errno = err;
	return n;
}

} // namespace

bool is_ipv4_text(const std::string &addr)
{
	unsigned char buf[4];
	return inet_pton(AF_INET, addr.c_str(), buf) == 1;
}

const size_t kCommandMax = kCmdMax;

int try_command(KernelIo &io, const ctl_file &ctl, const std::string &cmd)
{
	if (cmd.size() > kCmdMax)
		return -1;
	// A command over the limit is refused before any write rather than sent cut.
	return write_once(io, ctl.path, cmd.data(), cmd.size()) == (ssize_t)cmd.size() ? 0 : -1;
}

int write_command(KernelIo &io, const ctl_file &ctl, const std::string &cmd, bool quiet_full)
{
	// Here a longer command is cut to kCmdMax bytes, and success is judged against the cut length.
	std::string text = cmd.substr(0, kCmdMax);
	ssize_t n = write_once(io, ctl.path, text.data(), text.size());
	if (n == kNotOpened)
		return -1;
	if (n == (ssize_t)text.size())
		return 0;
	int err = errno;
	// With quiet_full the ENOSPC case returns before any log, leaving the caller to retry the
	// entry once deletes have made room.
	if (err == ENOSPC && quiet_full)
		return kPushFull;
	// The + 4 skips the verb and its space, as in "ADD /bin/x".
	log_err("write %s to %s fail!\n", text.c_str() + 4, ctl.path);
	if (err != ENOSPC)
		return -1;
	log_err("%s is full! Max num is 10000\n", ctl.path);
	return kPushFull;
}

int write_flag(KernelIo &io, const char *path, int value)
{
	char text[16];
	int len = snprintf(text, sizeof(text), "%d", value);
	ssize_t n = write_once(io, path, text, (size_t)len);
	if (n == kNotOpened)
		return -1;
	if (n != len) {
		log_err("write %d to %s fail!\n", value, path);
		return -1;
	}
	log_verbose("config %d to %s SUCC\n", value, path);
	return 0;
}

int clear_list(KernelIo &io, const ctl_file &ctl)
{
	ssize_t n = write_once(io, ctl.path, "CLEAR", 5);
	if (n == kNotOpened)
		return -1;
	if (n != 5) {
		log_err("Clear %s fail!\n", ctl.path);
		return -1;
	}
	log_verbose("Clear %s %s config SUCC\n", ctl.label, ctl.path);
	return 0;
}

int clear_all(KernelIo &io)
{
	// Stops at the first list that fails, leaving the later lists as they were.
	for (const ctl_file *c : { &kCtlInterp, &kCtlProg, &kCtlHash, &kCtlUrl,
				   &kCtlPort, &kCtlIpv4, &kCtlIpv6 })
		if (int r = clear_list(io, *c))
			return r;
	return 0;
}
