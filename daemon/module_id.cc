/*
 * Decides how the module enters the kernel by comparing build-id notes. image_build_id finds the
 * note section of an ELF64 image through its section headers and section-name table, and
 * loaded_build_id reads the loaded module's copy from sysfs. place_module keeps the loaded module
 * only when both match and are non-empty; otherwise it removes the loaded module and calls
 * init_module, recording the outcome in module_build.
 */
#include "module_id.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "log.h"

namespace {

constexpr char kNote[] = ".note.gnu.build-id";
constexpr char kNotes[] = "/sys/module/zentrope/notes";

uint64_t monotonic_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Tests n against len - off only once off <= len holds, so off + n is never formed: off = len - 8
// with n = ~0 fails rather than wrapping.
bool in_bounds(size_t off, size_t n, size_t len)
{
	return off <= len && n <= len - off;
}

} // namespace

// Every offset and size comes from the image itself: each is checked
// against its length before it is used.
std::string image_build_id(const uint8_t *image, size_t len)
{
	Elf64_Ehdr eh;
	if (len < sizeof(eh))
		return "";
	memcpy(&eh, image, sizeof(eh));
	// section() steps by sizeof(Elf64_Shdr), so e_shentsize must match it; e_shnum is 16-bit, so
	// the table size computed below cannot overflow.
	if (memcmp(eh.e_ident, ELFMAG, SELFMAG) || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
	    eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum ||
	    !in_bounds(eh.e_shoff, (size_t)eh.e_shnum * sizeof(Elf64_Shdr), len))
		return "";
	auto section = [&](size_t i) {
		Elf64_Shdr sh;
		memcpy(&sh, image + eh.e_shoff + i * sizeof(sh), sizeof(sh));
		return sh;
	};
	Elf64_Shdr names = section(eh.e_shstrndx);
	if (!in_bounds(names.sh_offset, names.sh_size, len))
		return "";
	for (size_t i = 0; i < eh.e_shnum; i++) {
		Elf64_Shdr sh = section(i);
		// sizeof(kNote) counts the terminating NUL, so only the exact section name matches, not a
		// longer one sharing its prefix.
		if (sh.sh_type != SHT_NOTE || sh.sh_name >= names.sh_size ||
		    names.sh_size - sh.sh_name < sizeof(kNote) ||
		    memcmp(image + names.sh_offset + sh.sh_name, kNote, sizeof(kNote)) ||
		    !in_bounds(sh.sh_offset, sh.sh_size, len))
			continue;
		return std::string((const char *)image + sh.sh_offset, sh.sh_size);
	}
	return "";
}

std::string loaded_build_id(const std::string &sysfs_notes)
{
	std::string id;
	int fd = open((sysfs_notes + "/" + kNote).c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "";
	char buf[256];
	ssize_t n;
	// Reading stops once id holds 4096 bytes or more, so an oversized file cannot grow it without
	// bound.
	while ((n = read(fd, buf, sizeof(buf))) > 0 && id.size() < 4096)
		id.append(buf, (size_t)n);
	close(fd);
	return n < 0 ? "" : id;
}

// Everything is read and unpacked before the old module goes, so that the
// rules are absent only from its removal to the new module's push.
int place_module(const uint8_t *image, size_t len, module_build *b)
{
	b->how = "inserted";
	if (module_loaded(kModuleName)) {
		std::string id = image_build_id(image, len);
		// An empty id never matches, so an image lacking the note always replaces the loaded
		// module.
		if (!id.empty() && id == loaded_build_id(kNotes)) {
			b->how = "kept";
			log_info("Module: the loaded zentrope is this build; it keeps its rules\n");
			return 0;
		}
		b->how = "swapped";
		b->swapped_ns = monotonic_ns();
		if (remove_module()) {
			int err = errno;
			log_err("delete_kernel_module:%s err, %s errno:%d\n", kModuleName,
				strerror(err), err);
			return -1;
		}
	}
	errno = 0;
	if (syscall(SYS_init_module, image, len, "")) {
		int err = errno;
		log_err("install_kernel_module:%s err, %s ret_code:%d\n", kModuleName,
			strerror(err), err);
		return -1;
	}
	return 0;
}
