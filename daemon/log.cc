#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t kMsgSize = 40960;

LogSink *g_sink;
bool g_verbose = true;

// Asked once: systemd connects fd 1 before the exec, and it stays so.
class StdoutSink : public LogSink {
public:
	StdoutSink() : journal_(fd_is_journal(STDOUT_FILENO)) {}
	void write(const std::string &lines) override
	{
		fwrite(lines.data(), 1, lines.size(), stdout);
		fflush(stdout);
	}
	bool is_stdout() const override { return true; }
	bool journal() const override { return journal_; }

private:
	bool journal_;
};

// A decimal number that fills all of [s, end): false for anything else,
// a sign and an overflow included.
bool parse_num(const char *s, const char *end, unsigned long long *v)
{
	if (s == end || *s < '0' || *s > '9')
		return false;
	char *stop;
	errno = 0;
	*v = strtoull(s, &stop, 10);
	return errno == 0 && stop == end;
}

// "<N>" before every line, so that each line of a batch or of a message
// of several lines keeps its priority in the journal.
std::string with_priority(const std::string &lines, LogPriority prio)
{
	const std::string tag = "<" + std::to_string((int)prio) + ">";
	std::string out;
	out.reserve(lines.size() + tag.size());
	for (size_t b = 0, e; b < lines.size(); b = e) {
		e = lines.find('\n', b);
		e = e == std::string::npos ? lines.size() : e + 1;
		out += tag;
		out.append(lines, b, e - b);
	}
	return out;
}

int open_log_fd(const std::string &path)
{
	return ::open(path.c_str(),
		      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
}

} // namespace

int write_all(int fd, const std::string &s)
{
	for (size_t done = 0; done < s.size();) {
		ssize_t n = ::write(fd, s.data() + done, s.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n == 0)
			errno = EIO;
		if (n <= 0)
			return -1;
		done += (size_t)n;
	}
	return 0;
}

namespace {

void log_write(LogPriority prio, const char *fmt, va_list ap)
{
	static char buf[kMsgSize];
	memset(buf, 0, sizeof(buf));
	size_t n = log_time_prefix(buf, sizeof(buf));
	vsnprintf(buf + n, sizeof(buf) - n, fmt, ap);
	if (g_sink) {
		g_sink->write(g_sink->mark(buf, prio));
		return;
	}
	FILE *f = prio == LogPriority::kErr ? stderr : stdout;
	fputs(fd_is_journal(fileno(f)) ? with_priority(buf, prio).c_str() : buf, f);
}

} // namespace

std::string LogSink::mark(const std::string &lines, LogPriority prio) const
{
	return journal() ? with_priority(lines, prio) : lines;
}

// Keeps errno: a message may be logged between a failure and its errno's
// use.
bool fd_is_journal(int fd)
{
	const int saved = errno;
	const char *v = getenv("JOURNAL_STREAM");
	const char *colon = v ? strchr(v, ':') : nullptr;
	unsigned long long dev, ino;
	struct stat st;
	bool is = colon && parse_num(v, colon, &dev) &&
		  parse_num(colon + 1, colon + strlen(colon), &ino) && fstat(fd, &st) == 0 &&
		  st.st_dev == dev && st.st_ino == ino;
	errno = saved;
	return is;
}

LogSink *stdout_sink()
{
	static StdoutSink s;
	return &s;
}

std::unique_ptr<FileSink> FileSink::open(const std::string &path, Status *st)
{
	int fd = open_log_fd(path);
	if (fd < 0) {
		*st = Status::Error("Unable to open %s for writing: %s\n", path.c_str(),
				    strerror(errno));
		return nullptr;
	}
	return std::unique_ptr<FileSink>(new FileSink(path, fd));
}

FileSink::~FileSink()
{
	close(fd_);
}

// The new file is opened before the old one is let go: when it cannot be
// opened, writing goes on into the renamed file and no line is lost.
int FileSink::rotate_check()
{
	if (access(path_.c_str(), F_OK) == 0) {
		struct stat st;
		if (fstat(fd_, &st))
			return -1;
		if (!S_ISREG(st.st_mode) || st.st_size < kLogRotateSize)
			return 0;
	}
	rename(path_.c_str(), (path_ + ".bak").c_str());
	int fresh = open_log_fd(path_);
	if (fresh < 0) {
		int err = errno;
		// Into the old file: a message logged here must not recurse.
		char pfx[64] = "";
		log_time_prefix(pfx, sizeof(pfx));
		write_all(fd_, std::string(pfx) + "Unable to open " + path_ +
				       " for writing: " + strerror(err) + "\n");
		return 0;
	}
	close(fd_);
	fd_ = fresh;
	return 0;
}

void FileSink::write(const std::string &lines)
{
	rotate_check();
	write_all(fd_, lines);
}

size_t log_time_prefix(char *buf, size_t size)
{
	struct timespec ts;
	return clock_gettime(CLOCK_REALTIME, &ts) ? 0 : log_time_text(ts, buf, size);
}

size_t log_time_text(const struct timespec &ts, char *buf, size_t size)
{
	struct tm tm;
	if (!localtime_r(&ts.tv_sec, &tm))
		return 0;
	size_t n = strftime(buf, size, "%FT%T", &tm);
	if (!n)
		return 0;
	int m = snprintf(buf + n, size - n, ".%06ld ", ts.tv_nsec / 1000);
	if (m < 0 || (size_t)m >= size - n)
		return 0;
	return n + m;
}

void log_attach(LogSink *sink)
{
	g_sink = sink;
}

void log_set_verbose(bool on)
{
	g_verbose = on;
}

bool log_verbose_on()
{
	return g_verbose;
}

void log_err(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_write(LogPriority::kErr, fmt, ap);
	va_end(ap);
}

void log_info(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_write(LogPriority::kInfo, fmt, ap);
	va_end(ap);
}

void log_status(const Status &st)
{
	if (!st.ok())
		log_err("%s", st.message().c_str());
}
