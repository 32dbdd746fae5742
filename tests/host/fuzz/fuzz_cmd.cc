// Any text written to any control entry: never a crash, a leak or a
// list left inconsistent with its counter.
#include <cstdint>
#include <cstring>
#include <string>

#include "../kmod.h"

namespace {

// nullptr: the digest store.
zt_list *const kLists[] = {
	&zt_block_prog, nullptr, &zt_interp_prog, &zt_block_url,
	&zt_block_port, &zt_block_ipv4, &zt_block_ipv6,
};

bool Init()
{
	rcu_register_thread();
	return block_hash_init() == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready = Init();
	if (!ready || size < 1 || size > CMD_TEXT_MAX)
		return 0;
	zt_list *l = kLists[data[0] % 7];
	std::string cmd(reinterpret_cast<const char *>(data) + 1, size - 1);
	cmd.push_back('\0');
	if (!l) {
		zt_hash_command(cmd.data());
		return 0;
	}
	zt_list_command(l, cmd.data());

	// The text is whole lines, as long as the list says, however it is
	// read: at once or a few bytes at a time.
	static std::string text(1 << 20, '\0');
	char piece[7];
	loff_t pos = 0;
	int n = zt_list_read(l, &pos, text.data(), text.size());
	if (n < 0 || (size_t)n != l->text_len || (n > 0 && text[n - 1] != '\n'))
		__builtin_trap();
	for (loff_t at = 0; at < n; at += sizeof(piece)) {
		pos = at;
		int m = zt_list_read(l, &pos, piece, sizeof(piece));
		if (m <= 0 || memcmp(piece, text.data() + at, m))
			__builtin_trap();
	}

	// Keep the lists small so runs stay fast and bounded.
	if (zt_list_count(&zt_block_prog) + zt_list_count(&zt_interp_prog) +
	    zt_list_count(&zt_block_url) + zt_list_count(&zt_block_ipv4) +
	    zt_list_count(&zt_block_ipv6) + zt_list_count(&zt_block_port) > 2000) {
		rule_lists_exit();
		clear_block_hash();
	}
	return 0;
}
