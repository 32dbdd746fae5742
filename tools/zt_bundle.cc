// zt_bundle: appends module builds to the daemon executable in the form the
// daemon's bundle walk reads back (bundle.h), and lists a bundle.
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bundle.h"
#include "host_module.h"

namespace {

// Decoder memory is about the dictionary size and the daemon allows 32 MiB;
// a dictionary beyond the image itself gains nothing.
constexpr uint32_t kMaxDict = 16u << 20;

// One --module and the options after it; each field stays empty when its option is absent, and
// parse_args accepts only kernel_build, or kernel_version with abi and platform.
struct module_arg {
	std::string ko, kernel_build, kernel_version, abi, platform;
};

// A non-empty list selects listing and excludes the rest; otherwise out, daemon and modules drive
// make_bundle.
struct options {
	std::string out, daemon, list;
	std::vector<module_arg> modules;
};

// One module build: make_block fills desc, image holds the .ko bytes and xz their compressed form,
// which write_bundle writes just before desc.
struct block {
	build_descriptor desc;
	std::vector<uint8_t> image, xz;
};

const char kUsage[] =
	"usage: zt_bundle -o OUT DAEMON [--module KO (--kernel-build DIR |\n"
	"                 --kernel-version X.Y.Z --abi LIST) [--platform NAME]]...\n"
	"       zt_bundle --list FILE\n"
	"LIST: comma-separated ABI codes or ranges A-B, at most 200 codes.\n"
	"NAME: begins with el, Ubuntu, Debian, Rocky or Kylin; at most 31 chars.\n";

// Prints why, when given, and the usage text to stderr, then exits with status 2; callers rely on
// it never returning.
[[noreturn]] void usage(const char *why)
{
	if (why)
		fprintf(stderr, "zt_bundle: %s\n", why);
	fputs(kUsage, stderr);
	exit(2);
}

// Returns -1 so a caller can report and fail in one "return fail(...)".
__attribute__((format(printf, 1, 2))) int fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("zt_bundle: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	return -1;
}

// Replaces *out with the whole file, read in 64 KiB pieces; returns 0, or -1 after a message when
// the open fails or ferror reports a read error.
int read_file(const std::string &path, std::vector<uint8_t> *out)
{
	FILE *f = fopen(path.c_str(), "rbe");
	if (!f)
		return fail("%s: %s", path.c_str(), strerror(errno));
	out->clear();
	uint8_t buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out->insert(out->end(), buf, buf + n);
	bool bad = ferror(f);
	fclose(f);
	return bad ? fail("%s: read error", path.c_str()) : 0;
}

// Whole-string unsigned number, no sign, no overflow.
bool parse_u32(const std::string &s, uint32_t *v)
{
	// The 10-digit limit keeps strtoull in range; "4294967296" passes the digit check but fails
	// the UINT32_MAX test.
	if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") !=
						  std::string::npos)
		return false;
	unsigned long long n = strtoull(s.c_str(), nullptr, 10);
	if (n > UINT32_MAX)
		return false;
	*v = (uint32_t)n;
	return true;
}

int parse_version(const std::string &s, build_descriptor *d)
{
	uint32_t v[3];
	size_t a = s.find('.'), b = a == std::string::npos ? a : s.find('.', a + 1);
	if (b == std::string::npos || !parse_u32(s.substr(0, a), &v[0]) ||
	    !parse_u32(s.substr(a + 1, b - a - 1), &v[1]) ||
	    !parse_u32(s.substr(b + 1), &v[2]))
		return fail("kernel version \"%s\" is not X.Y.Z", s.c_str());
	// Major and minor must fit in 255 and the patch in 65535; 0.0.0 is refused.
	if (v[0] > 255 || v[1] > 255 || v[2] > 65535 || !(v[0] | v[1] | v[2]))
		return fail("kernel version \"%s\" out of range", s.c_str());
	d->version_code = version_code(v[0], v[1], v[2]);
	version_text(d->version_code, d->version);
	return 0;
}

// Fills d->abi from index 0 with each code, and each range expanded, in the order given; an empty
// item, as in "" or "1,,2", fails parse_u32.
int parse_abi_list(const std::string &s, build_descriptor *d)
{
	size_t n = 0, start = 0;
	for (;;) {
		size_t comma = s.find(',', start);
		std::string item = s.substr(start, comma - start);
		size_t dash = item.find('-');
		uint32_t lo, hi;
		// Without a dash the single code is both lo and hi, so "7" means 7-7; a code of 0 and a
		// reversed range such as "9-3" are refused.
		if (!parse_u32(item.substr(0, dash), &lo) ||
		    !parse_u32(dash == std::string::npos ? item.substr(0, dash)
							 : item.substr(dash + 1),
			       &hi) ||
		    !lo || hi < lo)
			return fail("bad ABI code or range \"%s\"", item.c_str());
		// The hi - lo + 1 codes must fit in the kAbiCodes - n slots left, tested without overflow:
		// with 5 slots left, "1-5" passes (4 < 5) and "1-6" fails.
		if (hi - lo >= kAbiCodes - n)
			return fail("more than %zu ABI codes", kAbiCodes);
		// A 64-bit counter, so a hi of UINT32_MAX ends the loop instead of wrapping.
		for (uint64_t c = lo; c <= hi; c++)
			d->abi[n++] = (uint32_t)c;
		if (comma == std::string::npos)
			return 0;
		start = comma + 1;
	}
}

// The length test leaves at least one zero byte at the end of platform, and the memset fixes every
// unused byte, which verify's memcmp of descriptors depends on.
int set_platform(const std::string &name, build_descriptor *d)
{
	if (name.size() > sizeof(d->platform) - 1)
		return fail("platform \"%s\" longer than 31 chars", name.c_str());
	memset(d->platform, 0, sizeof(d->platform));
	memcpy(d->platform, name.data(), name.size());
	if (!platform_accepted(d->platform))
		return fail("platform \"%s\" does not begin with el, Ubuntu, "
			    "Debian, Rocky or Kylin",
			    name.c_str());
	return 0;
}

// The first word after "vermagic=" in the image: the kernel release the
// module was built against.
std::string vermagic_release(const std::vector<uint8_t> &image)
{
	static const char key[] = "vermagic=";
	// A string copy of the whole image lets find search past embedded NUL bytes.
	std::string s(image.begin(), image.end());
	size_t pos = s.find(key);
	if (pos == std::string::npos)
		return "";
	pos += sizeof(key) - 1;
	// The release ends at the first space or NUL after the key, or at the image end when neither
	// follows.
	return s.substr(pos, s.find_first_of(std::string(" \0", 2), pos) - pos);
}

// The descriptor the daemon computes when running on that kernel: its
// identification applied to the build tree's generated headers.
int describe_from_build(const module_arg &m, block *b)
{
	std::string gen = m.kernel_build + "/include/generated/";
	system_sources src;
	int rc = kernel_tree_sources(m.kernel_build, &src);
	if (rc == -1)
		return fail("no UTS_RELEASE in %sutsrelease.h", gen.c_str());
	if (rc == -2)
		return fail("no UTS_VERSION in %s{utsversion,compile}.h",
			    gen.c_str());
	std::string built_for = vermagic_release(b->image);
	// Refuses a module whose vermagic release differs from the tree's release, including a module
	// with no vermagic, which yields an empty string.
	if (built_for != src.release)
		return fail("%s was built for \"%s\", %s is \"%s\"", m.ko.c_str(),
			    built_for.c_str(), m.kernel_build.c_str(),
			    src.release.c_str());
	running_system rs{};
	if (identify_kernel(src, &rs))
		return fail("no kernel version in UTS_RELEASE \"%s\"",
			    src.release.c_str());
	memcpy(b->desc.version, rs.version, sizeof(rs.version));
	b->desc.version_code = rs.version_code;
	// Only the single ABI code from identify_kernel is listed; the other slots stay zero from
	// make_block's memset.
	b->desc.abi[0] = rs.abi;
	std::string platform = m.platform;
	// Without --platform, a UTS_VERSION containing "Debian " gives Debian, else one containing
	// "Ubuntu" gives Ubuntu; a given --platform always wins.
	if (platform.empty() && src.version.find("Debian ") != std::string::npos)
		platform = "Debian";
	if (platform.empty() && src.version.find("Ubuntu") != std::string::npos)
		platform = "Ubuntu";
	if (platform.empty())
		return fail("cannot tell the platform of %s, give --platform",
			    m.kernel_build.c_str());
	return set_platform(platform, &b->desc);
}

// An explicit version may differ from the release in its patch level
// (Ubuntu, Debian), never in major.minor.
int check_series(const module_arg &m, const block &b)
{
	// vermagic's major.minor, at most three digits each, must give the same version_code as the
	// descriptor's with its low 16 bits cleared: release "5.15.0-91-generic" passes with 5.15.148
	// and fails with 5.4.0.
	std::string rel = vermagic_release(b.image);
	unsigned major, minor;
	if (sscanf(rel.c_str(), "%3u.%3u", &major, &minor) != 2 ||
	    version_code(major, minor, 0) != (b.desc.version_code & 0xffff0000))
		return fail("%s was built for \"%s\", not a %s kernel",
			    m.ko.c_str(), rel.c_str(), b.desc.version);
	return 0;
}

int compress(const std::vector<uint8_t> &in, std::vector<uint8_t> *out)
{
	// Preset 9 is used as it stands except for the dictionary size.
	lzma_options_lzma opt;
	if (lzma_lzma_preset(&opt, 9))
		return fail("no LZMA preset 9");
	// Doubles from the library minimum until the dictionary covers the input or reaches kMaxDict:
	// a 3 MiB module gets 4 MiB, anything over 16 MiB gets 16 MiB.
	uint32_t dict = LZMA_DICT_SIZE_MIN;
	while (dict < in.size() && dict < kMaxDict)
		dict <<= 1;
	opt.dict_size = dict;
	lzma_filter filters[] = { { LZMA_FILTER_LZMA2, &opt },
				  { LZMA_VLI_UNKNOWN, nullptr } };
	// The output is sized to the library's worst-case bound, then trimmed to the n bytes written.
	out->resize(lzma_stream_buffer_bound(in.size()));
	size_t n = 0;
	lzma_ret ret = lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC64,
						 nullptr, in.data(), in.size(),
						 out->data(), &n, out->size());
	if (ret != LZMA_OK)
		return fail("XZ compression failed (%d)", (int)ret);
	out->resize(n);
	return 0;
}

int make_block(const module_arg &m, block *b)
{
	// Zeroed first so unused ABI slots and any padding are zero, both in the written descriptor
	// and in verify's comparison.
	memset(&b->desc, 0, sizeof(b->desc));
	if (read_file(m.ko, &b->image))
		return -1;
	// ELF, relocatable (e_type 1 at offset 16).
	if (b->image.size() < 18 || memcmp(b->image.data(), "\x7f" "ELF", 4) ||
	    b->image[16] != 1 || b->image[17] != 0)
		return fail("%s is not a kernel module", m.ko.c_str());
	if (b->image.size() > kMaxImageSize)
		return fail("%s is larger than %u bytes", m.ko.c_str(),
			    kMaxImageSize);
	b->desc.image_size = (uint32_t)b->image.size();
	// Either the build tree fills the descriptor, or the explicit version, ABI list and platform
	// do, checked in that order and stopping at the first failure.
	if (!m.kernel_build.empty()) {
		if (describe_from_build(m, b))
			return -1;
	} else if (parse_version(m.kernel_version, &b->desc) ||
		   parse_abi_list(m.abi, &b->desc) ||
		   set_platform(m.platform, &b->desc) ||
		   check_series(m, *b)) {
		return -1;
	}
	if (compress(b->image, &b->xz))
		return -1;
	// The trailer holds the compressed size in 32 bits.
	if (b->xz.size() > UINT32_MAX)
		return fail("%s compresses to more than 4 GiB", m.ko.c_str());
	return 0;
}

// Every block as the daemon's walk meets it, last appended first.
std::vector<bundle_pick> walk(const std::vector<uint8_t> &file)
{
	std::vector<bundle_pick> blocks;
	bundle_pick p;
	// The walk starts at the file's end, and bundle_next moves pos for each block it meets until
	// it returns false.
	size_t pos = file.size();
	while (bundle_next(file.data(), &pos, &p))
		blocks.push_back(p);
	return blocks;
}

// The walk over what was written must meet exactly the blocks appended,
// each unpacking to its module.
int verify(const std::string &path, const std::vector<block> &blocks)
{
	std::vector<uint8_t> file;
	if (read_file(path, &file))
		return -1;
	std::vector<bundle_pick> met = walk(file);
	if (met.size() != blocks.size())
		return fail("%s: walk finds %zu module builds, %zu appended",
			    path.c_str(), met.size(), blocks.size());
	for (size_t i = 0; i < met.size(); i++) {
		// The walk meets blocks in reverse, so with three modules met[0] pairs with blocks[2].
		const block &b = blocks[blocks.size() - 1 - i];
		std::unique_ptr<uint8_t[]> image;
		// Descriptor bytes must match exactly, unpacking must succeed and the image must equal the
		// module; the message numbers builds from 1 in append order.
		if (memcmp(&met[i].desc, &b.desc, sizeof(b.desc)) ||
		    bundle_unpack(met[i], &image) ||
		    memcmp(image.get(), b.image.data(), b.image.size()))
			return fail("%s: module build %zu does not read back",
				    path.c_str(), blocks.size() - i);
	}
	return 0;
}

// Retries on EINTR and continues after short writes; a zero-byte write counts as failure rather
// than looping with no progress.
int write_all(int fd, const void *data, size_t size)
{
	const uint8_t *p = (const uint8_t *)data;
	while (size) {
		ssize_t n = write(fd, p, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return -1;
		p += n;
		size -= n;
	}
	return 0;
}

int write_bundle(const std::string &path, const std::vector<uint8_t> &daemon,
		 const std::vector<block> &blocks)
{
	// The open mode applies only to a newly created file and is masked by umask, so fchmod sets
	// 0755 on an existing file too.
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
		      0755);
	if (fd < 0)
		return fail("%s: %s", path.c_str(), strerror(errno));
	// Each block is its xz data, its descriptor, then the xz size as a host-order uint32_t, so the
	// last block's size ends the file.
	bool bad = fchmod(fd, 0755) || write_all(fd, daemon.data(), daemon.size());
	for (size_t i = 0; i < blocks.size() && !bad; i++) {
		const block &b = blocks[i];
		uint32_t n = (uint32_t)b.xz.size();
		bad = write_all(fd, b.xz.data(), b.xz.size()) ||
		      write_all(fd, &b.desc, sizeof(b.desc)) ||
		      write_all(fd, &n, sizeof(n));
	}
	// errno is saved before close can change it; a close error is reported only if nothing failed
	// before it.
	int err = errno;
	if (close(fd) && !bad) {
		bad = true;
		err = errno;
	}
	return bad ? fail("%s: %s", path.c_str(), strerror(err)) : 0;
}

int make_bundle(const options &o)
{
	std::vector<uint8_t> daemon;
	if (read_file(o.daemon, &daemon))
		return -1;
	// Else the walk would run on into the daemon's own builds.
	if (!walk(daemon).empty())
		return fail("%s already ends in a module build", o.daemon.c_str());
	std::vector<block> blocks(o.modules.size());
	for (size_t i = 0; i < blocks.size(); i++)
		if (make_block(o.modules[i], &blocks[i]))
			return -1;
	// After any write or read-back failure the partial output file is removed.
	if (write_bundle(o.out, daemon, blocks) || verify(o.out, blocks)) {
		unlink(o.out.c_str());
		return -1;
	}
	for (const block &b : blocks)
		printf("%s: %s %s abi %s, %zu bytes, xz %zu\n", o.out.c_str(),
		       b.desc.platform, b.desc.version, abi_text(b.desc).c_str(),
		       b.image.size(), b.xz.size());
	return 0;
}

// Builds are numbered from 1 in append order; a failed unpack marks its line BAD and makes the
// result -1, but listing goes on.
int list_bundle(const std::string &path)
{
	std::vector<uint8_t> file;
	if (read_file(path, &file))
		return -1;
	std::vector<bundle_pick> met = walk(file);
	int bad = 0;
	for (size_t i = 0; i < met.size(); i++) {
		const build_descriptor &d = met[i].desc;
		std::unique_ptr<uint8_t[]> image;
		int rc = bundle_unpack(met[i], &image);
		bad |= rc;
		printf("%zu: platform %.32s kernel %.32s (0x%08x) abi %s image %u "
		       "xz %zu at %zu%s\n",
		       met.size() - i, d.platform, d.version, d.version_code,
		       abi_text(d).c_str(), d.image_size, met[i].xz_size,
		       (size_t)(met[i].xz - file.data()), rc ? " BAD" : "");
	}
	// The bytes before the builds end at the xz start of the last block met, the first appended;
	// with no builds that is the whole file.
	printf("%zu module build(s), %zu bytes before them\n", met.size(),
	       met.empty() ? file.size() : (size_t)(met.back().xz - file.data()));
	return bad ? -1 : 0;
}

options parse_args(int argc, char **argv)
{
	options o;
	// Takes the argument after the option, advancing i past it; a missing value ends in usage.
	auto value = [&](int &i) -> std::string {
		if (i + 1 >= argc)
			usage((std::string(argv[i]) + " needs a value").c_str());
		return argv[++i];
	};
	// The block options belong to the --module before them.
	auto once = [&](std::string module_arg::*field, int &i) {
		// A pointer to member lets one lambda serve all four per-module options; after value has
		// advanced i, argv[i - 1] names the option.
		if (o.modules.empty())
			usage((std::string(argv[i]) + " before --module").c_str());
		std::string &f = o.modules.back().*field;
		if (!f.empty())
			usage((std::string(argv[i]) + " given twice").c_str());
		f = value(i);
		if (f.empty())
			usage((std::string(argv[i - 1]) + " is empty").c_str());
	};
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "-h" || a == "--help") {
			fputs(kUsage, stdout);
			exit(0);
		} else if (a == "--list") {
			o.list = value(i);
		} else if (a == "-o") {
			o.out = value(i);
		} else if (a == "--module") {
			o.modules.emplace_back();
			o.modules.back().ko = value(i);
		} else if (a == "--kernel-build") {
			once(&module_arg::kernel_build, i);
		} else if (a == "--kernel-version") {
			once(&module_arg::kernel_version, i);
		} else if (a == "--abi") {
			once(&module_arg::abi, i);
		} else if (a == "--platform") {
			once(&module_arg::platform, i);
		} else if (a[0] != '-' && o.daemon.empty()) {
			o.daemon = a;
		} else {
			usage(("unexpected argument " + a).c_str());
		}
	}
	if (!o.list.empty()) {
		if (!o.out.empty() || !o.daemon.empty() || !o.modules.empty())
			usage("--list takes nothing else");
		return o;
	}
	if (o.out.empty() || o.daemon.empty())
		usage("-o OUT and DAEMON are required");
	for (const module_arg &m : o.modules) {
		// The test demands exactly one of --kernel-build and the explicit options, so giving both
		// or neither ends in usage.
		bool expl = !m.kernel_version.empty() || !m.abi.empty();
		if (m.kernel_build.empty() == !expl)
			usage("each --module needs --kernel-build or "
			      "--kernel-version with --abi");
		// --platform stays optional with --kernel-build, where describe_from_build may infer it.
		if (expl && (m.kernel_version.empty() || m.abi.empty() ||
			     m.platform.empty()))
			usage("--kernel-version needs --abi and --platform");
	}
	return o;
}

} // namespace

int main(int argc, char **argv)
{
	options o = parse_args(argc, argv);
	// Any failure exits 1; usage errors have already exited 2.
	int rc = o.list.empty() ? make_bundle(o) : list_bundle(o.list);
	return rc ? 1 : 0;
}
