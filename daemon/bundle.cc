/*
 * Chooses the kernel module image the daemon loads. It identifies the running system from
 * os-release, the kernel version signature, /proc/version and uname. It then walks the descriptor
 * blocks appended to the end of the daemon's own executable, from the last one backwards, and
 * takes the first build whose kernel version code and ABI number match. That build's xz image is
 * decompressed to exactly its recorded size; when none matches, a module built on the host is read
 * instead, or an error lists the carried builds. install_module runs these steps in this order and
 * hands the image to place_module.
 */
#include "bundle.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "host_module.h"
#include "module_id.h"
#include "log.h"

namespace {

// Passed to lzma_stream_decoder as its memory usage limit.
constexpr uint64_t kXzMemLimit = 33554432;
// The no-match message lists the builds in at most this much text.
constexpr size_t kCandidateText = 16384;
// os-release is read only this far: a pathological file cannot stall us.
constexpr size_t kOsReleaseMax = 65536;
// Longest os-release line considered, and also the most of the version signature read.
constexpr size_t kOsReleaseLine = 511;
// Buffer for one fgets piece of the modules list; a longer line arrives in several pieces.
constexpr size_t kModulesLine = 2048;

// A descriptor's text field as a string, whether or not it holds a NUL.
std::string field(const char *f)
{
	// Descriptor text fields are read at most 32 bytes long, since they may fill the array without
	// a terminator.
	return std::string(f, strnlen(f, 32));
}

// The scanners below read what the matching scanf directives would, but
// take digits only and saturate instead of overflowing.
void skip_space(const char *&p)
{
	while (isspace((unsigned char)*p))
		p++;
}

// Adding stops once the value passes UINT32_MAX, so the 64-bit sum cannot overflow, yet the
// remaining digits are still consumed: "99999999999" gives UINT32_MAX with p past all its digits.
bool scan_u32(const char *&p, uint32_t *v)
{
	skip_space(p);
	if (!isdigit((unsigned char)*p))
		return false;
	uint64_t n = 0;
	for (; isdigit((unsigned char)*p); p++)
		if (n <= UINT32_MAX)
			n = n * 10 + (*p - '0');
	*v = n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
	return true;
}

bool scan_char(const char *&p, char c)
{
	if (*p != c)
		return false;
	p++;
	return true;
}

// "%*s"
bool skip_word(const char *&p)
{
	skip_space(p);
	const char *start = p;
	while (*p && !isspace((unsigned char)*p))
		p++;
	return p != start;
}

// "%u.%u.%u"
bool scan_triple(const char *&p, uint32_t v[3])
{
	// Reads "5.15.131" and stops right after the third number, so "5.15.0-91" leaves p at the "-".
	return scan_u32(p, &v[0]) && scan_char(p, '.') && scan_u32(p, &v[1]) &&
	       scan_char(p, '.') && scan_u32(p, &v[2]);
}

// "%u.%u.%u-%u": the number after the kernel version.
bool scan_abi(const char *&p, uint32_t *abi)
{
	uint32_t v[3];
	return scan_triple(p, v) && scan_char(p, '-') && scan_u32(p, abi);
}

uint32_t triple_code(const uint32_t v[3])
{
	return version_code(v[0], v[1], v[2]);
}

// Up to 15 chars of an os-release value, the opening quote optional.
// Stops at the closing quote, white space or stop.
std::string os_value(const char *p, char stop)
{
	// NAME="Foo Linux" gives "Foo", because white space ends the value; at most 15 characters are
	// kept.
	scan_char(p, '"');
	std::string v;
	while (v.size() < 15 && *p && *p != '"' && *p != stop &&
	       !isspace((unsigned char)*p))
		v += *p++;
	return v;
}

int read_text(const std::string &path, size_t cap, bool first_line,
	      std::string *out)
{
	// The "e" mode flag opens the file close-on-exec.
	FILE *f = fopen(path.c_str(), "re");
	if (!f)
		return -1;
	out->clear();
	char buf[4096];
	size_t n;
	// Reads at most cap bytes however long the file is; a read error just ends the text, and only
	// a failed open returns -1.
	while (out->size() < cap &&
	       (n = fread(buf, 1, std::min(sizeof(buf), cap - out->size()),
			  f)) > 0)
		out->append(buf, n);
	fclose(f);
	if (first_line)
		out->erase(std::min(out->find('\n'), out->size()));
	return 0;
}

int read_all(int fd, size_t size, uint8_t *buf)
{
	size_t done = 0;
	while (done < size) {
		// pread reads from offset done, so the descriptor's position neither matters nor moves; a
		// return of 0 before size bytes means that the file is shorter than expected.
		ssize_t n = pread(fd, buf + done, size - done, done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return -1;
		done += n;
	}
	return 0;
}

} // namespace

// Major in the top byte, minor in the next, patch clamped to 16 bits: 5.15.131 gives
// (5<<24)+(15<<16)+131, and a patch of 70000 is stored as 65535.
uint32_t version_code(uint32_t major, uint32_t minor, uint32_t patch)
{
	return (major << 24) + (minor << 16) + (patch > 65535 ? 65535 : patch);
}

void version_text(uint32_t code, char *out)
{
	// Undoes version_code, so the code of 5.15.131 prints "5.15.131".
	snprintf(out, 32, "%u.%u.%u", code >> 24, (code >> 16) & 0xff,
		 code & 0xffff);
}

// Only the prefix is compared, so any platform that starts with one of these names counts;
// bundle_next also uses this test as the sign that a real descriptor sits at the expected offset.
bool platform_accepted(const char *platform32)
{
	static const struct {
		const char *prefix;
		size_t len;
	} accepted[] = {
		{ "el", 2 }, { "Ubuntu", 6 }, { "Debian", 6 },
		{ "Rocky", 5 }, { "Kylin", 5 },
	};
	for (const auto &a : accepted)
		if (!strncmp(platform32, a.prefix, a.len))
			return true;
	return false;
}

bool build_matches(const build_descriptor &d, const running_system &sys)
{
	if (d.version_code != sys.version_code)
		return false;
	// An ABI of 0 means that none was found for the running kernel, so the version alone decides.
	if (!sys.abi)
		return true;
	// Zero entries in the descriptor's list never match, because sys.abi is non-zero at this
	// point.
	for (uint32_t abi : d.abi)
		if (abi == sys.abi)
			return true;
	return false;
}

int identify_platform(const std::string &os_release, char *out32)
{
	std::string name, version;
	bool name_seen = false, version_seen = false;
	size_t pos = 0;
	// Only the first NAME= and VERSION_ID= lines count, and reading stops once both are seen; each
	// line is cut to kOsReleaseLine bytes, and the key must start its line.
	while (pos < os_release.size() && !(name_seen && version_seen)) {
		size_t end = os_release.find('\n', pos);
		if (end == std::string::npos)
			end = os_release.size();
		std::string line = os_release.substr(
			pos, std::min(end - pos, kOsReleaseLine));
		pos = end + 1;
		const char *l = line.c_str();
		if (!name_seen && !strncmp(l, "NAME=", 5)) {
			name_seen = true;
			name = os_value(l + 5, '"');
		} else if (!version_seen && !strncmp(l, "VERSION_ID=", 11)) {
			version_seen = true;
			const char *p = l + 11;
			scan_char(p, '"');
			// VERSION_ID adds to the platform only when its value starts with 'V', and then only
			// up to the first dot: NAME="Foo" with VERSION_ID="V10.1" gives the platform "Foo10".
			if (*p == 'V')
				version = os_value(p + 1, '.');
		}
	}
	out32[0] = 0;
	// Without a NAME the platform stays empty and identification fails.
	if (name.empty())
		return -1;
	snprintf(out32, 32, "%s%s", name.c_str(), version.c_str());
	return 0;
}

// Each source is tried only when the earlier ones gave no code: the signature's third word, the
// triple after the distribution marker in uname's version, uname's release, and then the
// /proc/version banner, which is used only when the release held no triple. The ABI is then
// searched for in the same order, without the banner.
int identify_kernel(const system_sources &src, running_system *out)
{
	const char *sig = src.version_signature.c_str();
	const char *ver = src.version.c_str();
	const char *rel = src.release.c_str();
	const char *debian = strstr(ver, "Debian ");
	uint32_t v[3], code = 0;
	const char *p;

	// Ubuntu's signature carries the upstream version, third word.
	p = sig;
	// The signature "X 5.15.0-91.101-generic 5.15.131" skips two words and reads 5.15.131.
	if (skip_word(p) && skip_word(p) && scan_triple(p, v))
		code = triple_code(v);
	p = debian ? debian + 7 : nullptr;
	if (!code && p && scan_triple(p, v))
		code = triple_code(v);
	p = rel;
	bool from_release = !code && scan_triple(p, v);
	if (from_release)
		code = triple_code(v);
	if (!code && !from_release) {
		const char *banner = strstr(src.proc_version.c_str(),
					    "Linux version ");
		if (banner && scan_triple(p = banner + 14, v))
			code = triple_code(v);
	}
	if (!code)
		return -1;
	out->version_code = code;
	version_text(code, out->version);

	// scan_abi leaves abi alone unless it reads all of it.
	uint32_t abi = 0, minor;
	p = sig;
	// Here only the first word is skipped, so the example's second word gives ABI 91, because
	// scan_abi stops at the dot.
	if (skip_word(p))
		scan_abi(p, &abi);
	// This points at the space before the version number, which scan_u32 skips.
	p = debian ? debian + 6 : nullptr;
	if (!abi && p)
		scan_abi(p, &abi);
	p = rel;
	// From the release, the number after the dash is multiplied by 1000 and the next dotted number
	// is added: "4.18.0-477.10.1" gives 477010 and "5.15.0-91-generic" gives 91000; the product is
	// held in 64 bits and saturated.
	if (!abi && scan_abi(p, &abi)) {
		uint64_t a = (uint64_t)abi * 1000;
		if (scan_char(p, '.') && scan_u32(p, &minor))
			a += minor;
		abi = a > UINT32_MAX ? UINT32_MAX : (uint32_t)a;
	}
	out->abi = abi;
	return 0;
}

int identify_system(const system_sources &src, running_system *out)
{
	// Zeroed first, so the version and abi fields stay 0 after any early return.
	memset(out, 0, sizeof(*out));
	if (identify_platform(src.os_release, out->platform))
		return -1;
	return identify_kernel(src, out);
}

int read_system_sources(system_sources *out, const std::string &root)
{
	// root prefixes only the file paths; uname always describes the kernel actually running.
	if (read_text(root + "/proc/version_signature", kOsReleaseLine, true,
		      &out->version_signature))
		out->version_signature.clear();
	if (read_text(root + "/proc/version", kOsReleaseMax, true,
		      &out->proc_version))
		out->proc_version.clear();
	struct utsname u;
	if (uname(&u)) {
		out->release.clear();
		out->version.clear();
	} else {
		out->release = u.release;
		out->version = u.version;
	}
	// /usr/lib/os-release is read only when /etc/os-release cannot be opened, and failing both is
	// the only error this returns.
	if (read_text(root + "/etc/os-release", kOsReleaseMax, false,
		      &out->os_release) &&
	    read_text(root + "/usr/lib/os-release", kOsReleaseMax, false,
		      &out->os_release)) {
		out->os_release.clear();
		return -1;
	}
	return 0;
}

int bundle_next(const uint8_t *file, size_t *pos, bundle_pick *block)
{
	// The descriptor starts kTrailerSize bytes before *pos and its 32-bit xz size follows it; the
	// xz data ends where the descriptor starts.
	if (*pos <= kTrailerSize)
		return 0;
	// front is the descriptor's offset, and xz_size must be smaller than it so the xz data starts
	// inside the file.
	size_t front = *pos - kTrailerSize;
	uint32_t xz_size;
	memcpy(&block->desc, file + front, sizeof(block->desc));
	memcpy(&xz_size, file + front + sizeof(block->desc), sizeof(xz_size));
	// Past the first block the daemon's own bytes begin: neither check
	// holds there except by rare chance.
	if (!platform_accepted(block->desc.platform) || xz_size >= front)
		return 0;
	*pos = front - xz_size;
	// *pos now marks the start of this block's xz data, which is where the block appended before
	// it ends, so the next call reads that block.
	block->xz = file + *pos;
	block->xz_size = xz_size;
	return 1;
}

// Walking from the end means that of several matching builds the one appended last wins; out holds
// the last block read even when 0 is returned.
int bundle_select(const uint8_t *file, size_t size, const running_system &sys,
		  bundle_pick *out)
{
	size_t pos = size;
	while (bundle_next(file, &pos, out))
		if (build_matches(out->desc, sys))
			return 1;
	return 0;
}

std::string bundle_list(const uint8_t *file, size_t size)
{
	// Offsets of the descriptors met, last appended first.
	size_t seen[kMaxCandidates];
	size_t nseen = 0;
	size_t pos = size;
	bundle_pick block;
	// After bundle_next, pos plus xz_size is the descriptor's offset; at most kMaxCandidates
	// blocks are listed.
	while (nseen < kMaxCandidates && bundle_next(file, &pos, &block))
		seen[nseen++] = pos + block.xz_size;
	std::string list;
	// Walking seen backwards prints the builds in the order they were appended, each as its
	// version and then "-abi" for each non-zero code, such as "5.15.0-91-92 "; once the text
	// reaches the cap, no more are added and the resize trims the last one.
	for (size_t i = nseen; i-- > 0 && list.size() < kCandidateText - 1;) {
		build_descriptor d;
		memcpy(&d, file + seen[i], sizeof(d));
		list += field(d.version);
		for (uint32_t abi : d.abi) {
			if (!abi)
				break;
			list += "-" + std::to_string(abi);
		}
		list += " ";
	}
	if (list.size() > kCandidateText - 1)
		list.resize(kCandidateText - 1);
	return list;
}

std::string no_module_message(const running_system &sys,
			      const std::string &release,
			      const std::string &carried)
{
	char head[160];
	// snprintf cuts the head short to fit the buffer rather than overflowing it.
	snprintf(head, sizeof(head), "Your kernel version is %s and abicode is %u",
		 sys.version, sys.abi);
	return std::string(head) + ", but the zentrope only support " + carried +
	       ". Or abicode not support. Nor was a zentrope module built on "
	       "this host for kernel " + release + ": install linux-headers-" +
	       release + " and zentrope-dkms (DKMS then builds one), or "
	       "contact zentrope-support@localhost\n";
}

long xz_decompress(const uint8_t *in, size_t in_size, uint8_t *out,
		   size_t out_size)
{
	// Returns the number of bytes written, or a negative code: -2 when the output is full with
	// input left, -3 for allocation, -4 when the input is not xz, -5 for corrupt data, -6 when
	// decoding stalls, and -7 otherwise. LZMA_CONCATENATED decodes consecutive streams as one, and
	// a truncated stream returns a short count instead of an error, so callers must compare the
	// count.
	lzma_stream strm = LZMA_STREAM_INIT;
	if (lzma_stream_decoder(&strm, kXzMemLimit, LZMA_CONCATENATED) !=
	    LZMA_OK) {
		lzma_end(&strm);
		return -1;
	}
	strm.next_in = in;
	strm.avail_in = in_size;
	strm.next_out = out;
	strm.avail_out = out_size;
	long rc = 0;
	int stalls = 0;
	for (;;) {
		size_t in_left = strm.avail_in, out_left = strm.avail_out;
		// LZMA_FINISH on every call, since all of the input is supplied at once.
		lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
		bool progress =
			strm.avail_in != in_left || strm.avail_out != out_left;
		if (ret == LZMA_STREAM_END) {
			rc = (long)strm.total_out;
			break;
		}
		if (ret == LZMA_OK) {
			// Input used up short of the end: a truncated stream
			// yields less than the room it was given.
			if (!strm.avail_in && strm.avail_out) {
				rc = (long)strm.total_out;
				break;
			}
			// A full buffer may still see the stream end on the
			// next call; only a call that cannot move means the
			// data does not fit.
			if (progress) {
				stalls = 0;
				continue;
			}
			if (!strm.avail_out && strm.avail_in) {
				fprintf(stderr, "process_pure_buf: Output "
						"buffer too small\n");
				rc = -2;
				break;
			}
			// liblzma turns a repeated stall into LZMA_BUF_ERROR;
			// do not rely on it to end the loop.
			if (++stalls < 2)
				continue;
			// A second call in a row without progress is treated as a buffer error and gives -6.
			ret = LZMA_BUF_ERROR;
		}
		switch (ret) {
		case LZMA_MEM_ERROR:
			fprintf(stderr,
				"process_pure_buf: Memory allocation failed\n");
			rc = -3;
			break;
		case LZMA_FORMAT_ERROR:
			fprintf(stderr,
				"process_pure_buf: Input is not in XZ format\n");
			rc = -4;
			break;
		case LZMA_DATA_ERROR:
			fprintf(stderr,
				"process_pure_buf: Compressed data is corrupt\n");
			rc = -5;
			break;
		case LZMA_BUF_ERROR:
			rc = -6;
			break;
		default:
			fprintf(stderr, "process_pure_buf: Unknown error (%d)\n",
				(int)ret);
			rc = -7;
			break;
		}
		break;
	}
	lzma_end(&strm);
	return rc;
}

int bundle_unpack(const bundle_pick &pick, std::unique_ptr<uint8_t[]> *image)
{
	uint32_t size = pick.desc.image_size;
	image->reset();
	// A size of 0 or one over kMaxImageSize leaves the image empty, which reports the same error
	// as a failed decompression.
	if (size && size <= kMaxImageSize)
		image->reset(new (std::nothrow) uint8_t[size]);
	// Anything but exactly image_size bytes fails, a truncated stream included, and the image is
	// released.
	if (!*image || xz_decompress(pick.xz, pick.xz_size, image->get(),
				     size) != (long)size) {
		image->reset();
		log_err("uncompress kernel module err, %s %s\n",
			field(pick.desc.platform).c_str(),
			field(pick.desc.version).c_str());
		return -1;
	}
	return 0;
}

std::string abi_text(const build_descriptor &d)
{
	std::string s;
	// Consecutive codes collapse into ranges, up to the first zero: {91, 92, 93, 100, 0} gives
	// "91-93,100", and no codes give "none".
	for (size_t i = 0; i < kAbiCodes && d.abi[i];) {
		size_t j = i;
		while (j + 1 < kAbiCodes && d.abi[j + 1] &&
		       d.abi[j + 1] == d.abi[j] + 1)
			j++;
		s += (s.empty() ? "" : ",") + std::to_string(d.abi[i]);
		if (j > i)
			s += "-" + std::to_string(d.abi[j]);
		i = j + 1;
	}
	return s.empty() ? "none" : s;
}

int module_loaded(const char *name, const char *path)
{
	char line[kModulesLine];
	size_t n = strlen(name);
	// An empty name, or one that cannot fit in the buffer with the space after it, is never found.
	if (!n || n + 1 >= sizeof(line))
		return 0;
	FILE *f = fopen(path, "re");
	if (!f)
		return 0;
	int found = 0;
	// Only the start of a line names a module; the rest of an over-long
	// line comes in further pieces.
	bool line_start = true;
	while (!found && fgets(line, sizeof(line), f)) {
		// The name must be followed by a space, so "ab" does not match a line for "abc"; a piece
		// that begins mid-line never matches.
		found = line_start && !strncmp(line, name, n) && line[n] == ' ';
		line_start = strchr(line, '\n') != nullptr;
	}
	fclose(f);
	return found;
}

int remove_module()
{
	// errno is cleared so that a caller sees only this call's error; with O_NONBLOCK the kernel
	// fails the call rather than waiting while the module is in use.
	errno = 0;
	return syscall(SYS_delete_module, kModuleName, O_NONBLOCK) ? -1 : 0;
}

int read_exe(int fd, std::unique_ptr<uint8_t[]> *file, size_t *size)
{
	struct stat st;
	if (fstat(fd, &st))
		return -1;
	// An empty file cannot hold a bundle and is reported as ENOEXEC.
	if (st.st_size <= 0) {
		errno = ENOEXEC;
		return -1;
	}
	*size = (size_t)st.st_size;
	file->reset(new (std::nothrow) uint8_t[*size]);
	if (!*file) {
		errno = ENOMEM;
		return -1;
	}
	// Cleared so that a short read, which sets no errno, can be told apart and reported as EIO.
	errno = 0;
	if (read_all(fd, *size, file->get())) {
		file->reset();
		errno = errno ? errno : EIO; // shorter than fstat said
		return -1;
	}
	return 0;
}

int install_module(int exe_fd, module_build *picked)
{
	size_t size;
	std::unique_ptr<uint8_t[]> file;
	if (read_exe(exe_fd, &file, &size))
		return -1;
	system_sources src;
	running_system sys;
	// Silent failure here would leave an administrator with exit status
	// 1 and no clue.
	if (read_system_sources(&src) || identify_system(src, &sys)) {
		log_err("cannot identify the running system (os-release and kernel version)\n");
		return -1;
	}
	bundle_pick pick;
	std::unique_ptr<uint8_t[]> image;
	size_t len;
	// The carried bundle is tried first; a module built on this host is used only when no carried
	// build matches.
	if (bundle_select(file.get(), size, sys, &pick)) {
		*picked = { field(pick.desc.platform), field(pick.desc.version),
			    abi_text(pick.desc), src.release, "bundle", "", 0 };
		log_info("Module: carried build %s %s abi %s for kernel %s\n",
			 picked->platform.c_str(), picked->kernel.c_str(),
			 picked->abi.c_str(), src.release.c_str());
		if (bundle_unpack(pick, &image))
			return -1;
		// The descriptor's size, which bundle_unpack has just required the decompressed byte count
		// to equal.
		len = pick.desc.image_size;
	} else {
		std::string path = find_host_module(src.release);
		if (path.empty()) {
			log_err("%s", no_module_message(sys, src.release,
							bundle_list(file.get(), size))
					      .c_str());
			return -1;
		}
		*picked = { field(sys.platform), field(sys.version),
			    std::to_string(sys.abi), src.release, "host", "", 0 };
		log_info("Module: %s, built on this host for kernel %s (no carried build fits it)\n",
			 path.c_str(), src.release.c_str());
		if (read_host_module(path, &image, &len))
			return -1;
	}
	// The executable's copy is freed before placing the module, so both buffers are not held at
	// once.
	file.reset();
	return place_module(image.get(), len, picked);
}
