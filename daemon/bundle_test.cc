/*
 * Tests for the bundle reader and the host-module lookup. Xz and Bundle build whole daemon files
 * in memory, each appended block laid out as stream, descriptor and size trailer. TempDir and Put
 * lay out fake root trees that the file-reading functions are pointed at through their root or
 * path argument. Most tests are tables of cases run in a loop, with SCOPED_TRACE or a streamed
 * message naming the case that fails.
 */
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bundle.h"
#include "host_module.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Compresses with preset 1 and a CRC64 check into a buffer sized by lzma_stream_buffer_bound, so
// encoding cannot run out of room, then trims it to the n bytes written; an encode failure is a
// test failure, not an abort.
Bytes Xz(const std::string &data)
{
	Bytes out(lzma_stream_buffer_bound(data.size()));
	size_t n = 0;
	EXPECT_EQ(lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr,
					  (const uint8_t *)data.data(),
					  data.size(), out.data(), &n, out.size()),
		  LZMA_OK);
	out.resize(n);
	return out;
}

// One block to append: the platform copied into the descriptor, the version code its version text
// is derived from, and ABI codes copied in order, the rest of the array left 0.
struct Blk {
	const char *platform;
	uint32_t code;
	std::vector<uint32_t> abi;
	// Replaces the real compressed length in the trailer, so a test can plant a size that reaches
	// past the start of the file.
	uint32_t xz_size = 0; // nonzero: a crafted size field
};

// A daemon's bytes, then the blocks; the offset of each block's stream.
Bytes Bundle(const std::vector<Blk> &blocks, std::vector<size_t> *at = nullptr)
{
	// 100 filler bytes stand for the daemon itself, which the walk must never take for a block.
	Bytes f(100, 'D');
	for (const Blk &b : blocks) {
		// The image text carries the file size at that point, so each block decompresses to
		// different content.
		std::string image = "image of " + std::to_string(f.size());
		Bytes xz = Xz(image);
		build_descriptor d{};
		// The descriptor is zero-initialised, so the copied name ends up NUL-padded as the layout
		// requires.
		strcpy(d.platform, b.platform);
		d.version_code = b.code;
		version_text(b.code, d.version);
		std::copy(b.abi.begin(), b.abi.end(), d.abi);
		d.image_size = image.size();
		// Appends stream, raw descriptor, then the 4-byte size, the order bundle_next reads
		// backwards from the end.
		uint32_t n = b.xz_size ? b.xz_size : xz.size();
		if (at)
			at->push_back(f.size());
		f.insert(f.end(), xz.begin(), xz.end());
		f.insert(f.end(), (uint8_t *)&d, (uint8_t *)(&d + 1));
		f.insert(f.end(), (uint8_t *)&n, (uint8_t *)(&n + 1));
	}
	return f;
}

// By the version_code layout these are 6.6.0 and 6.1.69, the texts the expected lists show.
constexpr uint32_t k66 = 0x06060000, k61 = 0x06010045;

TEST(Bundle, Select)
{
	// Two builds of one version with disjoint ABI lists; the last appended is index 1, the one an
	// ABI of 0 takes since selection starts at the end.
	const std::vector<Blk> two = { { "Kylin11", k66, { 40009 } },
				       { "Kylin11", k66, { 40010, 40011 } } };
	struct {
		const char *name;
		std::vector<Blk> blocks;
		uint32_t code, abi;
		int want; // block picked, or -1
		// Expected bundle_list output when nothing matches: first appended first, ABI codes joined
		// to the version with dashes, a trailing space after each build. A bad prefix or an
		// oversized trailer stops the walk at the last block, so the earlier block that would
		// match is never reached and the list is empty.
		const char *list;
	} cases[] = {
		{ "abi in list", two, k66, 40009, 0, nullptr },
		{ "abi later in list", two, k66, 40011, 1, nullptr },
		{ "unknown abi takes last appended", two, k66, 0, 1, nullptr },
		{ "other version", two, k61, 40009, -1,
		  "6.6.0-40009 6.6.0-40010-40011 " },
		{ "abi 0 entries never match", { { "el8", k66, {} } }, k66, 7,
		  -1, "6.6.0 " },
		{ "nothing appended", {}, k66, 1, -1, "" },
		{ "bad prefix ends the walk",
		  { { "Rocky9", k61, { 5 } }, { "Fedora", k66, { 1 } } }, k61, 5,
		  -1, "" },
		{ "size reaching the file start ends the walk",
		  { { "Debian", k61, { 1 } }, { "Ubuntu", k66, { 2 }, 100000 } },
		  k61, 1, -1, "" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<size_t> at;
		Bytes f = Bundle(c.blocks, &at);
		// The platform "X" differs from every block's, yet cases still expect matches, so
		// selection here turns on version and ABI alone.
		running_system sys{ "X", "", c.code, c.abi };
		version_text(c.code, sys.version);
		bundle_pick pick;
		int found = bundle_select(f.data(), f.size(), sys, &pick);
		ASSERT_EQ(found, c.want >= 0);
		// The picked stream's offset against the recorded offsets tells which block was chosen.
		if (found)
			EXPECT_EQ(pick.xz - f.data(), (long)at[c.want]);
		else
			EXPECT_EQ(bundle_list(f.data(), f.size()), c.list);
	}
}

TEST(Bundle, TruncatedFilesEndTheWalk)
{
	Bytes f = Bundle({ { "Ubuntu", k61, { 1 } } });
	running_system sys{ "Ubuntu", "6.1.69", k61, 1 };
	bundle_pick pick;
	// 0 and 1 byte leave no room for a trailer; kTrailerSize is a trailer with no stream; one more
	// byte is a one-byte stream; the last keeps the whole block with nothing before it, which the
	// walk refuses like the size reaching the file start in Select.
	for (size_t keep : { (size_t)0, (size_t)1, kTrailerSize, kTrailerSize + 1,
			     f.size() - 100 }) {
		Bytes tail(f.end() - keep, f.end());
		EXPECT_EQ(bundle_select(tail.data(), tail.size(), sys, &pick), 0);
	}
}

TEST(Bundle, Decompress)
{
	std::string data;
	// Varied but compressible digits, long enough that cutting 100 or 30 bytes from the end lands
	// in different parts of the stream.
	for (int i = 0; i < 5000; i++)
		data += std::to_string(i * 7919 % 1000);
	// Output room is twice the data so the two-stream case fits.
	Bytes xz = Xz(data), out(2 * data.size()), two = xz;
	two.insert(two.end(), xz.begin(), xz.end());
	auto with = [&](size_t off, uint8_t flip) {
		Bytes b = xz;
		b[off] ^= flip;
		return b;
	};
	struct {
		const char *name;
		Bytes in;
		size_t room;
		// 1 is a sentinel checked with EXPECT_LT, since a cut stream may yield any partial count
		// or an error.
		long want; // 1: short of the whole data
	} cases[] = {
		{ "exact room", xz, data.size(), (long)data.size() },
		{ "spare room", xz, data.size() + 10, (long)data.size() },
		{ "room short by one", xz, data.size() - 1, -2 },
		{ "not xz", Bytes(40, 'x'), data.size(), -4 },
		{ "corrupt", with(xz.size() / 2, 0x55), data.size(), -5 },
		{ "check mismatch", with(xz.size() - 28, 1), data.size(), -5 },
		{ "two streams", two, 2 * data.size(), 2 * (long)data.size() },
		// With exactly the room the data needs, a stream cut short
		// never passes for whole.
		{ "cut in the data", Bytes(xz.begin(), xz.end() - 100), data.size(),
		  1 },
		{ "cut after the data", Bytes(xz.begin(), xz.end() - 30),
		  data.size(), -6 },
		{ "empty", Bytes(), data.size(), 1 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// xz_decompress reports errors on stderr; capturing keeps the test output quiet.
		testing::internal::CaptureStderr();
		long got = xz_decompress(c.in.data(), c.in.size(), out.data(),
					 c.room);
		testing::internal::GetCapturedStderr();
		if (c.want == 1)
			EXPECT_LT(got, (long)data.size());
		else
			EXPECT_EQ(got, c.want);
		// Any result of the full length must also match byte for byte, so a whole-length return
		// cannot hide wrong content.
		if (got == (long)data.size()) {
			EXPECT_EQ(memcmp(out.data(), data.data(), got), 0);
		}
	}
}

TEST(Bundle, UnpackRefusesImplausibleSizes)
{
	Bytes f = Bundle({ { "Debian", k61, { 1 } } });
	bundle_pick pick;
	size_t pos = f.size();
	ASSERT_EQ(bundle_next(f.data(), &pos, &pick), 1);
	std::unique_ptr<uint8_t[]> image;
	ASSERT_EQ(bundle_unpack(pick, &image), 0);
	// 0, one byte more than the stream yields, just over kMaxImageSize, and the largest u32 must
	// all fail, each logging the platform and version and leaving image empty even though the
	// earlier call had filled it.
	for (uint32_t size : { 0u, pick.desc.image_size + 1, kMaxImageSize + 1,
			       0xffffffffu }) {
		bundle_pick bad = pick;
		bad.desc.image_size = size;
		testing::internal::CaptureStderr();
		EXPECT_EQ(bundle_unpack(bad, &image), -1);
		EXPECT_NE(testing::internal::GetCapturedStderr().find(
				  "uncompress kernel module err, Debian 6.1.69"),
			  std::string::npos);
		EXPECT_FALSE(image);
	}
}

TEST(Bundle, Identify)
{
	const char *kylin = "NAME=\"Kylin Linux Advanced Server\"\n"
			    "VERSION_ID=\"V11\"\n";
	const char *debian = "PRETTY_NAME=\"Debian GNU/Linux 12\"\n"
			     "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
	struct {
		system_sources src;
		const char *platform, *version; // null platform: fails
		uint32_t abi;
	} cases[] = {
		{ { kylin, "", "6.6.0-40.9.v2601.ky11.x86_64", "#1 SMP", "" },
		  "Kylin11", "6.6.0", 40009 },
		{ { "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n",
		    "Ubuntu 5.15.0-91.101-generic 5.15.131", "5.15.0-91-generic",
		    "#101-Ubuntu SMP", "" },
		  "Ubuntu", "5.15.131", 91 },
		{ { "NAME=Ubuntu\n", "", "5.15.0-91-generic", "#101-Ubuntu", "" },
		  "Ubuntu", "5.15.0", 91000 },
		{ { debian, "", "6.1.0-17-amd64",
		    "#1 SMP PREEMPT_DYNAMIC Debian 6.1.69-1 (2023-12-30)", "" },
		  "Debian", "6.1.69", 1 },
		{ { debian, "", "6.12.118+deb12-amd64",
		    "#1 SMP PREEMPT_DYNAMIC Debian 6.12.118-1~deb12u1 (2026-11-28)",
		    "" },
		  "Debian", "6.12.118", 1 },
		{ { "NAME=\"Rocky Linux\"\nVERSION_ID=\"V9.3\"", "", "odd", "",
		    "Linux version 4.18.0-513.el8.x86_64 (mockbuild)" },
		  "Rocky9", "4.18.0", 0 },
		{ { "NAME=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\"\n", "", "5.4.99999", "",
		    "" },
		  "ABCDEFGHIJKLMNO", "5.4.65535", 0 },
		{ { "NAME=\"\"\nVERSION_ID=\"V11\"\n", "", "6.6.0", "", "" },
		  nullptr, nullptr, 0 },
		{ { "ID=kylin\n", "", "6.6.0", "", "" }, nullptr, nullptr, 0 },
		{ { kylin, "", "0.0.0", "", "Linux version 6.6.0" }, nullptr, nullptr, 0 },
		{ { kylin, "", "", "", "" }, nullptr, nullptr, 0 },
	};
	for (const auto &c : cases) {
		// The cases have no names, so os-release and release together identify the failing one.
		SCOPED_TRACE(c.src.os_release + c.src.release);
		running_system sys;
		int rc = identify_system(c.src, &sys);
		ASSERT_EQ(rc, c.platform ? 0 : -1);
		if (!c.platform)
			continue;
		EXPECT_STREQ(sys.platform, c.platform);
		EXPECT_STREQ(sys.version, c.version);
		EXPECT_EQ(sys.abi, c.abi);
	}
}

TEST(Bundle, OsReleaseFallsBackToUsrLib)
{
	TempDir dir;
	const std::string &root = dir.path();
	system_sources src;
	// An empty root has neither os-release, so -1; the usr/lib copy is then read whole.
	EXPECT_EQ(read_system_sources(&src, root), -1);
	mkdir((root + "/usr").c_str(), 0700);
	mkdir((root + "/usr/lib").c_str(), 0700);
	std::ofstream(root + "/usr/lib/os-release") << "NAME=\"Rocky\"\n";
	ASSERT_EQ(read_system_sources(&src, root), 0);
	EXPECT_EQ(src.os_release, "NAME=\"Rocky\"\n");
}

TEST(Bundle, ModuleLoaded)
{
	TempDir dir;
	const std::string path = dir.path() + "/modules";
	struct {
		std::string text;
		int want;
	} cases[] = {
		{ "zentrope 12345 0 - Live 0xffffffffc0a00000\n", 1 },
		{ "ext4 1 0 - Live\nzentrope 2 0 - Live\n", 1 },
		{ "zentrope_extra 12345 0 - Live\n", 0 },
		{ "zentrop 1 0 - Live\n", 0 },
		{ std::string(2047, 'x') + "zentrope 1 0\n", 0 },
		{ "", 0 },
	};
	for (const auto &c : cases) {
		std::ofstream(path) << c.text;
		EXPECT_EQ(module_loaded("zentrope", path.c_str()), c.want)
			<< c.text.substr(0, 40);
	}
	EXPECT_EQ(module_loaded("zentrope", "/nonexistent/modules"), 0);
}

// Creates the parent directories, then writes text in binary mode; with no text it leaves an empty
// file.
void Put(const std::string &path, const std::string &text = "")
{
	std::filesystem::create_directories(std::filesystem::path(path).parent_path());
	std::ofstream(path, std::ios::binary) << text;
}

// An x86 boot image whose header points at the version string.
std::string BootImage(const std::string &version)
{
	// In the x86 boot protocol "HdrS" at 0x202 marks the header, 0x206 holds protocol 0x020f, and
	// the 16-bit field at 0x20e holds 0x0100, the version string's offset less 0x200; that points
	// at 0x300, where the text is appended.
	std::string img(0x300, '\0');
	img.replace(0x202, 4, "HdrS");
	img[0x206] = 0x0f, img[0x207] = 0x02, img[0x20f] = 0x01;
	return img + version + '\0';
}

TEST(HostModule, FindsWhatDkmsInstalled)
{
	struct {
		std::vector<std::string> files; // under lib/modules/R/
		const char *want;
	} cases[] = {
		{ {}, nullptr },
		{ { "updates/dkms/zentrope.ko.xz", "updates/dkms/zentrope.ko" },
		  "updates/dkms/zentrope.ko" },
		{ { "extra/zentrope.ko", "updates/zentrope.ko.xz" }, "updates/zentrope.ko.xz" },
		{ { "extra/zentrope.ko" }, "extra/zentrope.ko" },
		{ { "updates/dkms/zentrope.ko.zst", "updates/dkms/zentrope.ko/x" }, nullptr },
	};
	for (const auto &c : cases) {
		TempDir dir;
		std::string mods = dir.path() + "/lib/modules/6.1.0-9-amd64/";
		for (const std::string &f : c.files)
			Put(mods + f);
		EXPECT_EQ(find_host_module("6.1.0-9-amd64", dir.path()),
			  c.want ? mods + c.want : "");
	}
	TempDir dir;
	Put(dir.path() + "/updates/dkms/zentrope.ko");
	EXPECT_EQ(find_host_module("..", dir.path() + "/x"), "");
}

TEST(HostModule, ReadsPlainAndXzFiles)
{
	TempDir dir;
	const std::string image = "\x7f" "ELF module";
	Bytes xz = Xz(image);
	struct {
		const char *name;
		std::string data;
		bool ok;
	} cases[] = {
		{ "zentrope.ko", image, true },
		{ "zentrope.ko.xz", std::string(xz.begin(), xz.end()), true },
		{ "plain.ko.xz", image, false },
		{ "empty.ko", "", false },
	};
	for (const auto &c : cases) {
		std::unique_ptr<uint8_t[]> out;
		size_t n = 0;
		testing::internal::CaptureStderr();
		ASSERT_EQ(read_host_module(dir.file(c.name, c.data), &out, &n), c.ok ? 0 : -1);
		testing::internal::GetCapturedStderr();
		EXPECT_EQ(out ? std::string((char *)out.get(), n) : "", c.ok ? image : "") << c.name;
	}
}

TEST(HostModule, KernelCoverage)
{
	TempDir dir;
	const std::string &root = dir.path(), mods = root + "/lib/modules/";
	auto kernel = [&](const std::string &rel, const std::string &vmlinuz = "") {
		Put(root + "/boot/vmlinuz-" + rel, vmlinuz);
		Put(mods + rel + "/modules.dep");
	};
	auto headers = [&](const std::string &rel, const std::string &debian) {
		std::string gen = mods + rel + "/build/include/generated/";
		Put(gen + "utsrelease.h", "#define UTS_RELEASE \"" + rel + "\"\n");
		Put(gen + "utsversion.h", "#define UTS_VERSION \"#1 SMP Debian " + debian + " (2024)\"\n");
	};
	// The running kernel matches the carried build through run; 20 and 22 are judged by their
	// headers' Debian versions, 21 by its boot image's; 19 has neither, so whether a carried build
	// fits cannot be told.
	kernel("6.1.0-17-amd64"); // running
	kernel("6.1.0-18-amd64");
	Put(mods + "6.1.0-18-amd64/updates/dkms/zentrope.ko.xz");
	kernel("6.1.0-19-amd64");
	kernel("6.1.0-20-amd64");
	headers("6.1.0-20-amd64", "6.1.69-1");
	kernel("6.1.0-21-amd64", BootImage("6.1.0-21-amd64 (d@h) #1 SMP Debian 6.1.76-1 (x)"));
	kernel("6.1.0-22-amd64");
	headers("6.1.0-22-amd64", "6.1.80-1");
	Put(mods + "6.1.0-16-amd64/modules.dep"); // no image: not installed
	Bytes f = Bundle({ { "Debian", k61, { 1 } } });
	system_sources run{ "NAME=Debian\n", "", "6.1.0-17-amd64",
			    "#1 SMP PREEMPT_DYNAMIC Debian 6.1.69-1 (2023-12-30)", "" };
	const std::string carried = "carried build Debian 6.1.69 abi 1",
			  none = " has no zentrope module: install ";
	std::vector<std::string> want = {
		"kernel 6.1.0-17-amd64 (running): " + carried,
		"kernel 6.1.0-18-amd64: " + mods + "6.1.0-18-amd64/updates/dkms/zentrope.ko.xz",
		"kernel 6.1.0-19-amd64 may have no zentrope module (without its headers no carried "
		"build can be judged to fit it): install linux-headers-6.1.0-19-amd64 and "
		"zentrope-dkms so that DKMS builds one",
		"kernel 6.1.0-20-amd64: " + carried,
		"kernel 6.1.0-21-amd64" + none + "linux-headers-6.1.0-21-amd64 and zentrope-dkms so "
		"that DKMS builds one",
		"kernel 6.1.0-22-amd64" + none + "zentrope-dkms so that DKMS builds one",
	};
	// Passing true lists every kernel; the default, used below, keeps only the kernels without a
	// module.
	EXPECT_EQ(coverage_lines(kernel_coverage(f.data(), f.size(), run, root), true), want);

	// With zentrope-dkms installed only headers are missing.
	Put(root + "/usr/src/zentrope-0.5.6.4/dkms.conf");
	// Once dkms.conf exists, zentrope-dkms counts as installed, so only headers are asked for, and
	// a kernel with headers but no module is reported as one DKMS built none for.
	std::vector<std::string> lines =
		coverage_lines(kernel_coverage(f.data(), f.size(), run, root));
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[1], "kernel 6.1.0-21-amd64 has no zentrope module: install "
			    "linux-headers-6.1.0-21-amd64 so that DKMS builds one");
	EXPECT_NE(lines[2].find("DKMS built none"), std::string::npos) << lines[2];
}

} // namespace
