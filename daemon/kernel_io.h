// File access of the daemon: the module's control files, the digest feed,
// the configuration and list files, behind an interface the host tests
// replace with a model of the module.
#ifndef ZENTROPED_KERNEL_IO_H
#define ZENTROPED_KERNEL_IO_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "status.h"

class KernelIo {
public:
	virtual ~KernelIo() = default;
	// As the system calls: -1 with errno set on failure.
	virtual int open(const char *path, int flags) = 0;
	virtual ssize_t read(int fd, void *buf, size_t len) = 0;
	virtual ssize_t write(int fd, const void *buf, size_t len) = 0;
	virtual int fstat(int fd, struct stat *st) = 0;
	// The names in directory @path, "." and ".." left out: 0, or -1 with
	// errno set.
	virtual int list_dir(const char *path, std::vector<std::string> *names) = 0;
	virtual int close(int fd) = 0;
};

// The system's own calls.
KernelIo *system_io();

// Reads a whole file (a control file too); false when it cannot be opened
// or read.
bool read_all(KernelIo &io, const char *path, std::string *out);
// Appends what is left of @fd; 0, or -1 with errno set.
int read_rest(KernelIo &io, int fd, std::string *out);

// The whole of a regular file. Anything else (a FIFO, a device, a
// directory) is refused unread: it could block or never end.
Status read_regular_file(KernelIo &io, const std::string &path, std::string *out);

#endif
