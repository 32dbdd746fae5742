/*
 * Implements System on the real operating system. File and control-file calls go through
 * system_io(); the rest wraps Linux calls for the pid lock, the running image, module insertion,
 * the netlink connector, signals and clocks. Call order matters: lock_pid_file() comes before
 * write_pid(), which writes through the locked descriptor. open_self() comes before
 * insert_module(), which consumes that descriptor. catch_signals() comes before wait() and
 * run_interp_tool(), which unblock the signals using the mask it saved.
 */
#include "system.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/netlink.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "bundle.h"
#include "metrics.h"
#include "netlink.h"

const char kPidPath[] = "/var/run/zentrope_pid";

namespace {

const char kInterpTool[] = "/opt/zentrope/mk_usr_interp_name_list";

// Written only by the handler, read and cleared by take_requests().
volatile sig_atomic_t g_exit_requested;
volatile sig_atomic_t g_reload_requested;
volatile sig_atomic_t g_handover_requested;
volatile sig_atomic_t g_last_signal;

void on_signal(int sig)
{
	if (sig == SIGUSR1)
		g_reload_requested = 1;
	else if (sig == SIGUSR2)
		g_handover_requested = 1;
	else if (sig == SIGINT || sig == SIGQUIT || sig == SIGTERM)
		g_exit_requested = 1;
	else
		return;
	g_last_signal = sig;
}

uint64_t clock_ns(clockid_t id)
{
	struct timespec ts;
	clock_gettime(id, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

class RealSystem : public System {
public:
	~RealSystem() override
	{
		if (self_ >= 0)
			::close(self_);
		if (pid_fd_ >= 0)
			::close(pid_fd_);
	}

	// The control files are plain files: the same calls as system_io().
	int open(const char *p, int f) override { return system_io()->open(p, f); }
	ssize_t read(int fd, void *b, size_t n) override { return system_io()->read(fd, b, n); }
	ssize_t write(int fd, const void *b, size_t n) override
	{
		return system_io()->write(fd, b, n);
	}
	int fstat(int fd, struct stat *st) override { return system_io()->fstat(fd, st); }
	int list_dir(const char *path, std::vector<std::string> *names) override
	{
		return system_io()->list_dir(path, names);
	}
	int close(int fd) override { return system_io()->close(fd); }

	pid_t pid() override { return getpid(); }

	bool daemon_alive(pid_t p) override
	{
		std::string stat;
		if (!read_all(*this, ("/proc/" + std::to_string(p) + "/stat").c_str(), &stat))
			return false;
		// The comm field is in parentheses and may itself contain ')', so the last ')' is used.
		// The state letter sits two bytes after it. A comm other than exactly zentroped, a state
		// of Z or X, or an unreadable stat file all count as not alive.
		size_t open = stat.find('('), paren = stat.rfind(')');
		return open != std::string::npos && paren != std::string::npos &&
		       stat.compare(open, paren + 1 - open, "(zentroped)") == 0 &&
		       paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
	}

	bool send_signal(pid_t p, int sig) override { return kill(p, sig) == 0; }

	void sleep_ms(int ms) override
	{
		// For example, 1500 ms splits into 1 s and 500000000 ns.
		const struct timespec t = { ms / 1000, (ms % 1000) * 1000000L };
		nanosleep(&t, nullptr);
	}

	bool privileged() override { return !getuid() || !geteuid(); }

	Status enter(const char *dir, std::string *cwd) override
	{
		char buf[4096];
		if (chdir(dir))
			return Status::Error("chdir %s err\n", dir);
		if (!getcwd(buf, sizeof(buf)))
			return Status::Error("get cur working dir err\n");
		*cwd = buf;
		return {};
	}

	std::unique_ptr<LogSink> open_log(const std::string &path, Status *st) override
	{
		return FileSink::open(path, st);
	}

	// Never through a link: root writing where a link points would let
	// whoever made the link pick the file.
	Status lock_pid_file() override
	{
		int fd = ::open(kPidPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
		if (fd < 0)
			return Status::Error("open %s: %s\n", kPidPath, strerror(errno));
		errno = 0;
		// The lock is non-blocking, so a running daemon holding it makes flock fail at once with
		// EWOULDBLOCK. errno is saved first because close() may change it.
		if (flock(fd, LOCK_EX | LOCK_NB)) {
			int err = errno;
			::close(fd);
			if (err == EWOULDBLOCK)
				return Status::Error("lock file %s fail. check the program is running?\n",
						     kPidPath);
			return Status::Error("lock %s: %s\n", kPidPath, strerror(err));
		}
		// Whether a daemon runs is anyone's to ask (zentropectl status),
		// whatever the unit's umask took away.
		fchmod(fd, 0644);
		// The descriptor is kept open so the lock lasts until exit.
		pid_fd_ = fd;
		return {};
	}

	Status write_pid() override
	{
		char buf[16] = {};
		snprintf(buf, sizeof(buf), "%d", getpid());
		// All 16 bytes are written at offset 0: the pid followed by NULs. Digits of a longer
		// earlier pid therefore cannot survive past the new one.
		if (pwrite(pid_fd_, buf, sizeof(buf), 0) != (ssize_t)sizeof(buf) ||
		    fsync(pid_fd_))
			return Status::Error("write %s: %s\n", kPidPath, strerror(errno));
		return {};
	}

	// The image that runs, not whatever file argv[0] names now; argv[0]
	// only where /proc is not mounted.
	Status open_self(const char *argv0) override
	{
		self_ = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
		if (self_ < 0)
			self_ = ::open(argv0, O_RDONLY | O_CLOEXEC);
		if (self_ < 0)
			return Status::Error("open %s: %s\n", argv0, strerror(errno));
		return {};
	}

	Status detach() override
	{
		if (daemon(0, 0))
			return Status::Error("daemon: %s\n", strerror(errno));
		return {};
	}

	Status insert_module(module_build *picked) override
	{
		// The descriptor is closed whatever the result, so each open_self() serves one insertion.
		int r = install_module(self_, picked);
		::close(self_);
		self_ = -1;
		return r ? Status::Error("%s", "") : Status();
	}

	void remove_module() override { ::remove_module(); }

	Status cn_open(int *fd, uint32_t *portid) override
	{
		*fd = ::cn_open(portid);
		return *fd < 0 ? Status::Error("%s", "") : Status();
	}

	Status cn_send(int fd, const void *msg, size_t len) override
	{
		if (send(fd, msg, len, 0) < 0)
			return Status::Error("Failed to send: %s [%d].\n", strerror(errno), errno);
		return {};
	}

	ssize_t cn_recv(int fd, void *buf, size_t len, uint32_t *sender) override
	{
		struct sockaddr_nl from = {};
		socklen_t flen = sizeof(from);
		ssize_t n = recvfrom(fd, buf, len, MSG_DONTWAIT, (struct sockaddr *)&from, &flen);
		// When the queue is empty this returns 0 without touching *sender.
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return 0;
		*sender = from.nl_pid;
		return n;
	}

	void cn_close(int fd) override { ::close(fd); }

	// The signals stay blocked outside the wait, so one that arrives
	// between the look at the requests and the wait still ends the wait
	// at once. No SA_RESTART: the wait returns on a signal.
	Status catch_signals() override
	{
		struct sigaction sa = {};
		sa.sa_handler = on_signal;
		sigemptyset(&sa.sa_mask);
		// The handler's own mask holds all five signals, so one run of it is not interrupted by
		// another of them.
		for (int sig : { SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2 })
			sigaddset(&sa.sa_mask, sig);
		for (int sig : { SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2 })
			if (sigaction(sig, &sa, nullptr))
				return Status::Error("sigaction: %s\n", strerror(errno));
		// wait_mask_ receives the mask that was in force before these signals were blocked.
		if (sigprocmask(SIG_BLOCK, &sa.sa_mask, &wait_mask_))
			return Status::Error("sigprocmask: %s\n", strerror(errno));
		return {};
	}

	requests take_requests() override
	{
		requests r;
		r.exit = g_exit_requested;
		r.reload = g_reload_requested;
		r.handover = g_handover_requested;
		r.signal = g_last_signal;
		// Only reload and the last signal are cleared; exit and handover stay set, so every later
		// look still reports them.
		g_reload_requested = 0;
		g_last_signal = 0;
		return r;
	}

	int wait(int fd, int timeout_ms) override
	{
		struct pollfd pfd = { fd, POLLIN, 0 };
		const struct timespec t = { timeout_ms / 1000, (timeout_ms % 1000) * 1000000L };
		// ppoll installs wait_mask_ only for the wait itself, so a signal pending since the block
		// is delivered here. The resulting EINTR is reported as 0, like a timeout.
		int n = ppoll(&pfd, 1, &t, &wait_mask_);
		if (n < 0)
			return errno == EINTR ? 0 : -1;
		return n > 0 && (pfd.revents & POLLIN) ? 1 : 0;
	}

	uint64_t realtime_ns() override { return clock_ns(CLOCK_REALTIME); }
	uint64_t monotonic_ns() override { return clock_ns(CLOCK_MONOTONIC); }

	std::string host_name() override
	{
		char buf[256] = "";
		// The buffer starts zeroed and one byte is held back, so a truncated name still ends in
		// NUL.
		gethostname(buf, sizeof(buf) - 1);
		return buf;
	}

	// Signals are let through meanwhile, as while waiting, so a stop
	// during the tool is not held up by it.
	void run_interp_tool() override
	{
		sigset_t loop_mask;
		// The loop's mask is saved and restored afterwards, blocking the signals again after the
		// tool and the pause.
		sigprocmask(SIG_SETMASK, &wait_mask_, &loop_mask);
		if (system(kInterpTool) == -1)
			log_verbose("run %s err\n", kInterpTool);
		sleep(1);
		sigprocmask(SIG_SETMASK, &loop_mask, nullptr);
	}

	Status write_file_atomic(const std::string &path, const std::string &text) override
	{
		return ::write_file_atomic(path, text);
	}

private:
	int self_ = -1;
	int pid_fd_ = -1;
	sigset_t wait_mask_;
};

} // namespace

std::unique_ptr<System> real_system()
{
	return std::make_unique<RealSystem>();
}
