/*
 * Keeps a map from uid to name built from a passwd-format file. refresh() compares a stamp of the
 * file and rereads and reparses it only when the stamp changed; name() answers from the map that
 * refresh() left.
 */
#include "user_names.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

namespace {

// "name:password:uid:..." with a decimal uid; the first line of a uid wins,
// as getpwuid() takes it. NIS markers ("+", "-") name no user.
bool parse_line(const std::string &line, std::string *name, uint32_t *uid)
{
	size_t c1 = line.find(':');
	size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
	size_t c3 = c2 == std::string::npos ? c2 : line.find(':', c2 + 1);
	if (c3 == std::string::npos || c1 == 0 || line[0] == '+' || line[0] == '-')
		return false;
	std::string num = line.substr(c2 + 1, c3 - c2 - 1);
	// Only up to 10 decimal digits pass, so strtoull cannot overflow. For example, 4294967296
	// passes this check but exceeds UINT32_MAX below and is refused.
	if (num.empty() || num.size() > 10 || num.find_first_not_of("0123456789") != std::string::npos)
		return false;
	unsigned long long v = strtoull(num.c_str(), nullptr, 10);
	if (v > UINT32_MAX)
		return false;
	*name = line.substr(0, c1);
	*uid = (uint32_t)v;
	return true;
}

} // namespace

bool user_names::stamp::operator==(const stamp &o) const
{
	return dev == o.dev && ino == o.ino && size == o.size &&
	       mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
}

void user_names::refresh(KernelIo &io)
{
	stamp now;
	struct stat st;
	int fd = io.open(path_.c_str(), O_RDONLY | O_NONBLOCK);
	if (fd >= 0 && io.fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
		now = { st.st_dev, st.st_ino, st.st_size, st.st_mtim };
	if (fd >= 0)
		io.close(fd);
	// An unopenable or irregular file keeps the default stamp with size -1. It is compared like
	// any other stamp, and below it clears the names without reading anything.
	if (now == seen_)
		return;
	seen_ = now;
	names_.clear();
	std::string text;
	if (now.size < 0 || !read_regular_file(io, path_, &text).ok())
		return;
	for (size_t b = 0; b < text.size();) {
		size_t e = text.find('\n', b);
		if (e == std::string::npos)
			e = text.size();
		std::string name;
		uint32_t uid;
		if (parse_line(text.substr(b, e - b), &name, &uid))
			names_.emplace(uid, name);
		// A last line without a newline ends at text.size(), and b then moves past the end, which
		// ends the loop.
		b = e + 1;
	}
}

std::string user_names::name(uint32_t uid) const
{
	auto it = names_.find(uid);
	return it == names_.end() ? std::string() : it->second;
}
