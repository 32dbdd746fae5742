/*
 * Works out which kernel module will serve each installed kernel, and loads a host-built one.
 * kernel_coverage() lists kernels from /lib/modules and /boot under an optional root. It
 * identifies each kernel that is not running from its build tree's generated headers or its
 * vmlinuz boot header. It then asks bundle_select() for a carried build, falling back to a file
 * found by find_host_module(). Uncovered kernels get an install hint. read_host_module() reads
 * such a file, decompressing .xz, into a buffer the caller owns.
 */
#include "host_module.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "log.h"

namespace {

// A generated header is far smaller; the cap only bounds a broken tree.
constexpr size_t kHeaderMax = 8u << 20;
// The boot header's version pointer is 16 bits, from offset 0x200.
constexpr size_t kBootHead = 0x10200 + 256;
// The scan stops after 256 qualifying releases, in readdir order.
constexpr size_t kMaxKernels = 256;

// Up to @cap bytes of a file: 0, or -1 with errno.
int read_upto(const std::string &path, size_t cap, std::string *out)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	out->clear();
	char buf[65536];
	ssize_t n = 1;
	// n starts at 1 so the loop runs; it ends at end of file (n 0), on an error other than EINTR,
	// or once cap bytes are held.
	while (out->size() < cap && n) {
		n = read(fd, buf, std::min(sizeof(buf), cap - out->size()));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			break;
		out->append(buf, n);
	}
	// errno is saved around close() so the caller sees the read's error.
	int err = errno;
	close(fd);
	errno = err;
	return n < 0 ? -1 : 0;
}

bool is_file(const std::string &path)
{
	struct stat st;
	return !stat(path.c_str(), &st) && S_ISREG(st.st_mode);
}

bool is_dir(const std::string &path)
{
	struct stat st;
	return !stat(path.c_str(), &st) && S_ISDIR(st.st_mode);
}

// The string of `#define NAME "..."` in a generated kernel header.
int header_define(const std::string &path, const char *name, std::string *out)
{
	std::string s;
	if (read_upto(path, kHeaderMax, &s))
		return -1;
	std::string key = std::string("#define ") + name;
	for (size_t pos = 0; (pos = s.find(key, pos)) != std::string::npos;
	     pos += key.size()) {
		size_t q = pos + key.size();
		// A match must start a line and be followed by a space or tab, so an indented define or
		// "#define UTS_RELEASE_X" is skipped.
		if ((pos && s[pos - 1] != '\n') || (s[q] != ' ' && s[q] != '\t'))
			continue;
		size_t eol = std::min(s.find('\n', q), s.size());
		size_t open = s.find('"', q);
		size_t close = open < eol ? s.find('"', open + 1) : eol;
		// The first proper match decides: a value with no closing quote on its line fails instead
		// of searching on.
		if (open >= eol || close >= eol)
			return -1;
		*out = s.substr(open + 1, close - open - 1);
		return 0;
	}
	return -1;
}

// An absolute link (/lib/modules/R/build -> /usr/src/...) read inside
// @root rather than out of it.
std::string in_root(const std::string &root, const std::string &path)
{
	if (root.empty())
		return path;
	char target[4096];
	ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
	// A relative target already resolves inside root, so only absolute ones are rebased: root /mnt
	// and target /usr/src/h give /mnt/usr/src/h.
	if (n <= 0 || target[0] != '/')
		return path;
	return root + std::string(target, n);
}

// "<release> (<by>@<host>) <version>", where an x86 boot image's header
// (protocol 2.00 on) points at it; "" when it has none.
std::string boot_image_version(const std::string &path)
{
	std::string h;
	// Per the Linux x86 boot protocol: "HdrS" at 0x202, protocol version at 0x206, kernel_version
	// pointer at 0x20e counted from 0x200; kBootHead covers the largest pointer, 0xffff + 0x200,
	// plus 256 bytes of string.
	if (read_upto(path, kBootHead, &h) || h.size() < 0x210 ||
	    h.compare(0x202, 4, "HdrS"))
		return "";
	auto u16 = [&](size_t off) {
		return (size_t)(uint8_t)h[off] | (size_t)(uint8_t)h[off + 1] << 8;
	};
	size_t off = u16(0x20e) + 0x200;
	// Versions before 0x200 have no such pointer; a zero pointer or one past the bytes read means
	// none.
	if (u16(0x206) < 0x200 || off == 0x200 || off >= h.size())
		return "";
	size_t end = h.find('\0', off);
	return end == std::string::npos ? "" : h.substr(off, end - off);
}

// The texts identify_kernel() reads, for kernel @rel that does not run:
// 0 when its UTS_VERSION was found, -1 when only the release is known.
int disk_sources(const std::string &rel, const std::string &root,
		 system_sources *src)
{
	*src = {};
	std::string build = root + "/lib/modules/" + rel + "/build";
	// The build tree is used only when its release matches rel, so a link to another kernel's
	// headers is not taken.
	if (!kernel_tree_sources(in_root(root, build), src) && src->release == rel)
		return 0;
	*src = {};
	src->release = rel;
	std::string s = boot_image_version(root + "/boot/vmlinuz-" + rel);
	size_t close = s.find(") ");
	// The text must begin with rel and a space; "R (b@h) #1 SMP" gives version "#1 SMP".
	if (s.compare(0, rel.size() + 1, rel + " ") || close == std::string::npos)
		return -1;
	src->version = s.substr(close + 2);
	return 0;
}

std::vector<std::string> installed_kernels(const std::string &root)
{
	std::vector<std::string> out;
	DIR *d = opendir((root + "/lib/modules").c_str());
	if (!d)
		return out;
	while (struct dirent *e = readdir(d)) {
		std::string rel = e->d_name;
		// The leading-dot test skips ".", ".." and hidden names; a release needs both its modules
		// directory and its vmlinuz.
		if (rel[0] != '.' && is_dir(root + "/lib/modules/" + rel) &&
		    is_file(root + "/boot/vmlinuz-" + rel))
			out.push_back(rel);
		if (out.size() >= kMaxKernels)
			break;
	}
	closedir(d);
	return out;
}

// Whether zentrope-dkms left its source for DKMS: /usr/src/zentrope-<v>/.
bool dkms_source(const std::string &root)
{
	DIR *d = opendir((root + "/usr/src").c_str());
	if (!d)
		return false;
	bool found = false;
	while (struct dirent *e = readdir(d))
		if (!strncmp(e->d_name, "zentrope-", 9) &&
		    is_file(root + "/usr/src/" + e->d_name + "/dkms.conf")) {
			found = true;
			break;
		}
	closedir(d);
	return found;
}

std::string hint(const kernel_cover &c, bool judged, bool headers, bool dkms)
{
	std::string s = "kernel " + c.release + (c.running ? " (running)" : "");
	s += judged ? " has no zentrope module: "
		    : " may have no zentrope module (without its headers no "
		      "carried build can be judged to fit it): ";
	// Missing headers are named first, with zentrope-dkms added when its source is also absent;
	// with both present the hint points at DKMS's own run.
	if (!headers)
		s += "install linux-headers-" + c.release +
		     (dkms ? "" : " and zentrope-dkms") + " so that DKMS builds one";
	else if (!dkms)
		s += "install zentrope-dkms so that DKMS builds one";
	else
		s += "DKMS built none; run dkms autoinstall -k " + c.release +
		     " and see its log";
	return s;
}

} // namespace

int kernel_tree_sources(const std::string &build, system_sources *src)
{
	std::string gen = build + "/include/generated/";
	if (header_define(gen + "utsrelease.h", "UTS_RELEASE", &src->release))
		return -1;
	// utsversion.h is tried first and compile.h only if that fails; a missing version signature is
	// not an error.
	if (header_define(gen + "utsversion.h", "UTS_VERSION", &src->version) &&
	    header_define(gen + "compile.h", "UTS_VERSION", &src->version))
		return -2;
	// What Ubuntu kernels show as /proc/version_signature.
	header_define(gen + "autoconf.h", "CONFIG_VERSION_SIGNATURE",
		      &src->version_signature);
	return 0;
}

std::vector<std::string> host_module_paths(const std::string &rel,
					   const std::string &root)
{
	std::vector<std::string> out;
	for (const char *dir : { "/updates/dkms/", "/updates/", "/extra/" })
		for (const char *ext : { ".ko", ".ko.xz" })
			out.push_back(root + "/lib/modules/" + rel + dir +
				      kModuleName + ext);
	return out;
}

std::string find_host_module(const std::string &rel, const std::string &root)
{
	// A release naming another directory is no kernel's.
	if (rel.empty() || rel[0] == '.' || rel.find('/') != std::string::npos)
		return "";
	for (const std::string &p : host_module_paths(rel, root))
		if (is_file(p))
			return p;
	return "";
}

int read_host_module(const std::string &path, std::unique_ptr<uint8_t[]> *image,
		     size_t *size)
{
	std::string data;
	// Reading one byte past the limit tells an oversized file from one exactly at it.
	if (read_upto(path, kMaxImageSize + 1, &data)) {
		log_err("read %s: %s\n", path.c_str(), strerror(errno));
		return -1;
	}
	bool xz = path.size() > 3 && !path.compare(path.size() - 3, 3, ".xz");
	if (data.empty() || data.size() > kMaxImageSize) {
		log_err("%s: %zu bytes is no module\n", path.c_str(), data.size());
		return -1;
	}
	// Room for any module; untouched pages of it are never backed.
	size_t room = xz ? kMaxImageSize : data.size();
	image->reset(new (std::nothrow) uint8_t[room]);
	if (!*image) {
		log_err("%s: out of memory\n", path.c_str());
		return -1;
	}
	long n = (long)data.size();
	if (xz)
		n = xz_decompress((const uint8_t *)data.data(), data.size(),
				  image->get(), room);
	else
		memcpy(image->get(), data.data(), data.size());
	// A result of 0 or below frees the buffer, so no partial image reaches the caller.
	if (n <= 0) {
		image->reset();
		log_err("uncompress kernel module err, %s\n", path.c_str());
		return -1;
	}
	*size = (size_t)n;
	return 0;
}

std::vector<kernel_cover> kernel_coverage(const uint8_t *exe, size_t size,
					  const system_sources &running,
					  const std::string &root)
{
	std::vector<std::string> rels = installed_kernels(root);
	// The running kernel is added even without its vmlinuz or modules directory.
	if (!running.release.empty() &&
	    std::find(rels.begin(), rels.end(), running.release) == rels.end())
		rels.push_back(running.release);
	// strverscmp compares numeric parts by value: 5.15.0-9 sorts before 5.15.0-10.
	std::sort(rels.begin(), rels.end(), [](const std::string &a, const std::string &b) {
		return strverscmp(a.c_str(), b.c_str()) < 0;
	});
	char platform[32];
	// Ubuntu's version comes from its signature, which only headers keep.
	bool ubuntu = !identify_platform(running.os_release, platform) &&
		      !strncmp(platform, "Ubuntu", 6);
	bool dkms = dkms_source(root);

	std::vector<kernel_cover> out;
	for (const std::string &rel : rels) {
		kernel_cover c;
		c.release = rel;
		c.running = rel == running.release;
		system_sources src = running;
		bool judged = c.running || !disk_sources(rel, root, &src);
		// On Ubuntu, a kernel that is not running is judged only when its headers gave a version
		// signature.
		if (!c.running && ubuntu && src.version_signature.empty())
			judged = false;
		running_system sys{};
		bundle_pick pick;
		if (judged && identify_kernel(src, &sys))
			judged = false;
		// With no carried build, or none judged to fit, a host-built module file is looked for.
		if (judged && bundle_select(exe, size, sys, &pick))
			c.module = std::string("carried build ") +
				   std::string(pick.desc.platform, strnlen(pick.desc.platform, 32)) +
				   " " + pick.desc.version + " abi " + abi_text(pick.desc);
		else
			c.module = find_host_module(rel, root);
		if (c.module.empty()) {
			std::string build = root + "/lib/modules/" + rel + "/build";
			c.hint = hint(c, judged, is_dir(in_root(root, build) + "/include"), dkms);
		}
		out.push_back(c);
	}
	return out;
}

std::vector<kernel_cover> kernel_coverage(const uint8_t *exe, size_t size,
					  const std::string &root)
{
	system_sources src;
	if (read_system_sources(&src, root))
		src = {};
	return kernel_coverage(exe, size, src, root);
}

int self_coverage(std::vector<kernel_cover> *out, const std::string &root)
{
	int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
	std::unique_ptr<uint8_t[]> file;
	size_t size = 0;
	int rc = fd < 0 ? -1 : read_exe(fd, &file, &size);
	// errno is taken before close() can change it.
	int err = errno;
	if (fd >= 0)
		close(fd);
	if (rc) {
		log_err("read /proc/self/exe: %s\n", strerror(err));
		return -1;
	}
	*out = kernel_coverage(file.get(), size, root);
	return 0;
}

std::vector<std::string> coverage_lines(const std::vector<kernel_cover> &covers,
					bool all)
{
	std::vector<std::string> out;
	for (const kernel_cover &c : covers) {
		// A covered kernel is listed only with all; an uncovered one always yields its hint.
		if (!c.module.empty() && all)
			out.push_back("kernel " + c.release +
				      (c.running ? " (running): " : ": ") + c.module);
		else if (c.module.empty())
			out.push_back(c.hint);
	}
	return out;
}
