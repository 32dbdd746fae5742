// A fixture that leaves every list and the store empty after each test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kmod.h"

class Lists : public testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(block_hash_init(), 0); }
	void TearDown() override
	{
		shim_fatal_signal = false;
		shim_fail_alloc_in = 0;
		rule_lists_exit();
		block_hash_exit();
	}

	// A command on @l, as its control entry runs it.
	static int Cmd(zt_list *l, std::string text)
	{
		return zt_list_command(l, text.data());
	}
	// @name listed in @l, as a path that named the file @dev, @ino: 0 or
	// -errno.
	static int Put(zt_list *l, const char *name, u32 dev = 0, u64 ino = 0)
	{
		zt_key k = zt_name_key(name);
		k.dev = dev;
		k.ino = ino;
		return std::min(zt_list_add(l, &k), 0);
	}

	// A list's text, read @chunk bytes at a time from its start.
	static std::string Text(zt_list *l, size_t chunk = 4096)
	{
		std::string text, buf(chunk, '\0');
		for (loff_t at = 0;;) {
			loff_t pos = at;
			int n = zt_list_read(l, &pos, buf.data(), chunk);
			if (n < 0)
				return "(err " + std::to_string(n) + ")";
			if (n == 0)
				return text;
			text.append(buf, 0, n);
			at += n;
		}
	}
};
