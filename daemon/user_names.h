// User names for the block log, from the passwd file read by the daemon
// itself: getpwuid() in a static program would need glibc's NSS modules at
// run time. Only the file is consulted; other sources give numbers.
#ifndef ZENTROPED_USER_NAMES_H
#define ZENTROPED_USER_NAMES_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <utility>

#include "kernel_io.h"

class user_names {
public:
	explicit user_names(std::string path = "/etc/passwd") : path_(std::move(path)) {}

	// Reads the file again when its modification time, size or inode
	// changed since the last look; a missing or irregular file names
	// nobody.
	void refresh(KernelIo &io);
	// The name of @uid, empty when the file gives none.
	std::string name(uint32_t uid) const;

private:
	struct stamp {
		dev_t dev = 0;
		ino_t ino = 0;
		off_t size = -1;
		timespec mtime{};
		bool operator==(const stamp &o) const;
	};

	std::string path_;
	stamp seen_;
	std::unordered_map<uint32_t, std::string> names_;
};

#endif
