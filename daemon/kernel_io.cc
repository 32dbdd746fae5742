/*
 * Implements the KernelIo interface with the process's own system calls, and builds whole-file
 * readers that work over any KernelIo. SystemIo passes each call straight through, adding
 * O_CLOEXEC to every open, and system_io hands out its one static instance. read_rest reads until
 * end of file; read_all and read_regular_file open the file, read it through read_rest and close
 * it.
 */
#include "kernel_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

class SystemIo : public KernelIo {
public:
	int open(const char *path, int flags) override
	{
		return ::open(path, flags | O_CLOEXEC);
	}
	ssize_t read(int fd, void *buf, size_t len) override
	{
		return ::read(fd, buf, len);
	}
	ssize_t write(int fd, const void *buf, size_t len) override
	{
		return ::write(fd, buf, len);
	}
	int fstat(int fd, struct stat *st) override { return ::fstat(fd, st); }
	int list_dir(const char *path, std::vector<std::string> *names) override
	{
		DIR *d = opendir(path);
		if (!d)
			return -1;
		// readdir returns null both at the end and on error, so errno is cleared first and is the
		// only way to tell the two apart.
		errno = 0;
		for (struct dirent *e; (e = readdir(d));)
			if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
				names->push_back(e->d_name);
		// errno is saved across closedir so that the caller sees readdir's error and not one from
		// closedir.
		int err = errno;
		closedir(d);
		errno = err;
		return err ? -1 : 0;
	}
	int close(int fd) override { return ::close(fd); }
};

} // namespace

int read_rest(KernelIo &io, int fd, std::string *out)
{
	std::string chunk(1u << 20, '\0');
	ssize_t n;
	while ((n = io.read(fd, &chunk[0], chunk.size())) > 0)
		out->append(chunk, 0, (size_t)n);
	// The loop stops at the first read that returns 0 or less: 0 is end of file and gives 0, a
	// negative count gives -1 with the read's errno.
	return n == 0 ? 0 : -1;
}

KernelIo *system_io()
{
	static SystemIo io;
	return &io;
}

// Reads of a control file stay below the kernel's largest allocation (4
// MiB), which bounds one sysctl read call.
bool read_all(KernelIo &io, const char *path, std::string *out)
{
	int fd = io.open(path, O_RDONLY);
	if (fd < 0)
		return false;
	out->clear();
	int r = read_rest(io, fd, out);
	io.close(fd);
	return r == 0;
}

// O_NONBLOCK: opening a FIFO must not wait for a writer.
Status read_regular_file(KernelIo &io, const std::string &path, std::string *out)
{
	out->clear();
	int fd = io.open(path.c_str(), O_RDONLY | O_NONBLOCK);
	if (fd < 0)
		return Status::Error("cannot read %s: %s\n", path.c_str(), strerror(errno));
	struct stat st;
	int r = io.fstat(fd, &st);
	int err = errno;
	if (r == 0 && !S_ISREG(st.st_mode)) {
		io.close(fd);
		return Status::Error("cannot read %s: not a regular file\n", path.c_str());
	}
	if (r == 0)
		r = read_rest(io, fd, out);
	// If fstat failed, read_rest was skipped and errno still holds fstat's error, so err is right
	// on both paths.
	err = errno;
	io.close(fd);
	if (r)
		return Status::Error("cannot read %s: %s\n", path.c_str(), strerror(err));
	return {};
}
