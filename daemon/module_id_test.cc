/*
 * Uses the test binary's own ELF image as a real carrier of a build-id note. It then checks that
 * truncated or header-patched copies yield an empty id, and that a missing sysfs directory does
 * too.
 */
#include "module_id.h"

#include <elf.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "test_util.h"

namespace {

std::vector<uint8_t> self_image()
{
	std::ifstream f("/proc/self/exe", std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The note as the kernel shows it: name "GNU", type NT_GNU_BUILD_ID. A
// damaged image gives no id, never a read past its end.
TEST(ImageBuildId, NoteOrNothing)
{
	std::vector<uint8_t> img = self_image();
	std::string id = image_build_id(img.data(), img.size());
	ASSERT_GE(id.size(), 16u) << "the test program is linked with a build ID";
	// A note starts with three 4-byte words (name size, descriptor size, type), so the owner name
	// sits at offset 12.
	EXPECT_EQ(id.substr(12, 4), std::string("GNU\0", 4));
	Elf64_Ehdr eh;
	memcpy(&eh, img.data(), sizeof(eh));
	const struct {
		const char *name;
		size_t len;
		void (*damage)(Elf64_Ehdr *);
	} cases[] = {
		{ "cut in the header", 40, [](Elf64_Ehdr *) {} },
		{ "cut before the sections", eh.e_shoff + 8, [](Elf64_Ehdr *) {} },
		{ "sections past the end", img.size(), [](Elf64_Ehdr *h) { h->e_shoff = ~0ull - 8; } },
		{ "names out of range", img.size(), [](Elf64_Ehdr *h) { h->e_shstrndx = h->e_shnum; } },
		{ "not ELF", img.size(), [](Elf64_Ehdr *h) { h->e_ident[1] = 'X'; } },
	};
	for (const auto &c : cases) {
		std::vector<uint8_t> bad(img.begin(), img.begin() + c.len);
		// A copy shorter than the ELF header, as in the 40-byte case, stays cut and is not
		// patched.
		if (bad.size() >= sizeof(eh)) {
			Elf64_Ehdr h = eh;
			c.damage(&h);
			memcpy(bad.data(), &h, sizeof(h));
		}
		EXPECT_EQ(image_build_id(bad.data(), bad.size()), "") << c.name;
	}
	EXPECT_EQ(loaded_build_id("/nonexistent-zt"), "");
}

} // namespace
