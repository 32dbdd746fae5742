/*
 * Drives every rule list through one table of rows and checks the rules each list keeps. Add
 * returns 1 for a new rule and 0 for one already listed, and del likewise. The text reads back
 * newest first whatever the read size. The count and byte quotas refuse with -ENOSPC once full.
 * Make turns a row's token into its list's key, either through the list's own parser or, for
 * file-keyed lists, by pairing the name with a fixed device and inode 100 + i.
 */
#include "lists_fixture.h"

#include <functional>

namespace {

using RuleLists = Lists;

// A key and the storage it points into.
struct Key {
	// For file-keyed rows, key.data points at text's bytes; buf is the storage the parser is
	// handed. So all three travel together.
	std::string text;
	zt_key_buf buf;
	zt_key key;
};

// Every list through its descriptor: the i-th token of a row is a distinct
// rule, dup another spelling of token 0, line the text rule i reads as.
struct ListRow {
	zt_list *list;
	std::function<std::string(int)> token;
	// Another spelling the list must take as token 0's rule; it is empty when the row has none.
	std::string dup;
	std::function<std::string(int)> line;
};

std::string Num(const char *fmt, int i)
{
	char b[64];
	snprintf(b, sizeof(b), fmt, i, i);
	return b;
}

std::string V4(int i)
{
	// Spreads i over the last two octets, e.g. 300 gives 10.0.1.44.
	return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

// Major 8, minor 1, in the same major<<20 | minor encoding zt_path_identity uses; the file rows
// print it as dev:8,1.
constexpr u32 kDev = (8 << 20) | 1;

const ListRow kRows[] = {
	{ &zt_block_prog, [](int i) { return Num("/p%d", i); }, "",
	  [](int i) { return Num("/p%d\n", i); } },
	{ &zt_interp_prog, [](int i) { return Num("i%d", i); }, "",
	  [](int i) { return Num("i%d\n", i); } },
	{ &zt_block_url, [](int i) { return Num("d%d.example", i); }, ".d0.example.",
	  [](int i) { return Num("d%d.example\n", i); } },
	{ &zt_block_port, [](int i) { return std::to_string(i + 1); }, "65537",
	  [](int i) { return std::to_string(i + 1) + "\n"; } },
	{ &zt_block_ipv4, V4, "", [](int i) { return V4(i) + "\n"; } },
	{ &zt_block_ipv6, [](int i) { return Num("2001:db8::%x", i + 1); }, "2001:DB8:0::1",
	  [](int i) { return Num("2001:db8::%x\n", i + 1); } },
	// Keyed by file: the token is the name, the identity follows from i.
	{ &zt_block_prog_info, [](int i) { return Num("/f%d", i); }, "/hardlink",
	  [](int i) { return Num("/f%d dev:8,1 inode:", i) + std::to_string(100 + i) + "\n"; } },
};

// Token @i of @r (or its other spelling) as the list keys it.
Key Make(const ListRow &r, int i, bool dup = false)
{
	Key k;
	// The other spelling stands for token 0 whatever i is; rows without one fall back to the plain
	// token.
	k.text = dup && !r.dup.empty() ? r.dup : r.token(i);
	// File-keyed lists match on device and inode, and the name only rides along for printing. That
	// is how "/hardlink" counts as token 0.
	if (r.list->type == ZT_KEY_FILE) {
		k.key = zt_file_key(kDev, 100 + i);
		k.key.data = k.text.data();
		k.key.len = k.text.size();
	} else {
		EXPECT_EQ(zt_list_parse(r.list, k.text.data(), &k.key, &k.buf), 0) << k.text;
	}
	return k;
}

int Add(const ListRow &r, int i, bool dup = false)
{
	Key k = Make(r, i, dup);
	return zt_list_add(r.list, &k.key);
}

int Del(const ListRow &r, int i)
{
	Key k = Make(r, i);
	return zt_list_del(r.list, &k.key);
}

TEST_F(RuleLists, EveryListThroughItsDescriptor)
{
	for (const ListRow &r : kRows) {
		SCOPED_TRACE(r.list->name);
		zt_list *l = r.list;
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(Add(r, i), 1);
		if (!r.dup.empty())
			EXPECT_EQ(Add(r, 0, true), 0) << "another spelling listed twice";
		EXPECT_EQ(Add(r, 1), 0);
		EXPECT_EQ(zt_list_count(l), 3);
		const std::string text = r.line(2) + r.line(1) + r.line(0);
		EXPECT_EQ(Text(l), text) << "newest first";
		// Every chunk size from 1 byte to one past the text, so a read resumes at each offset,
		// mid-line and at the end.
		for (size_t chunk = 1; chunk <= text.size() + 1; chunk++)
			EXPECT_EQ(Text(l, chunk), text) << "read " << chunk << " at a time";
		Key k0 = Make(r, 0);
		// The found rule is read inside an RCU read section, the span in which a concurrent delete
		// cannot free it.
		rcu_read_lock();
		const zt_rule *found = zt_list_find(l, &k0.key);
		EXPECT_TRUE(found && found->len == k0.key.len);
		rcu_read_unlock();

		EXPECT_EQ(Del(r, 5), 0) << "absent";
		EXPECT_EQ(Del(r, 1), 1);
		EXPECT_EQ(Del(r, 1), 0);
		// Only lists with a name-byte counter are checked: two tokens remain, each with its NUL,
		// so "/p0" and "/p2" give 2 * 4 = 8. Token 0's length stands for both, so tokens 0 and 2
		// must be equally long.
		EXPECT_TRUE(!l->bytes || atomic_read(&l->bytes->used) == (int)(2 * (r.token(0).size() + 1)));
		EXPECT_EQ(Text(l), r.line(2) + r.line(0));
		Key k1 = Make(r, 1);
		EXPECT_FALSE(zt_list_contains(l, &k1.key));
		EXPECT_TRUE(zt_list_contains(l, &k0.key));

		// A read that goes on after a change reads the changed list.
		char head[3];
		// Reads 3 bytes, then adds a rule that lands at the front, then resumes at offset 3. The
		// rest must come from the new text, not from the old one.
		loff_t pos = 0;
		ASSERT_EQ(zt_list_read(l, &pos, head, sizeof(head)), 3);
		ASSERT_EQ(Add(r, 3), 1);
		const std::string now = Text(l);
		std::string rest(now.size(), '\0');
		pos = 3;
		ASSERT_EQ(zt_list_read(l, &pos, rest.data(), rest.size()), (int)now.size() - 3);
		EXPECT_EQ(rest.substr(0, now.size() - 3), now.substr(3));

		EXPECT_EQ(zt_list_clear(l), 0);
		EXPECT_EQ(zt_list_count(l), 0);
		EXPECT_EQ(Text(l), "");
		EXPECT_EQ(atomic_read(&l->quota->used), 0);
		EXPECT_TRUE(!l->bytes || atomic_read(&l->bytes->used) == 0);
		EXPECT_FALSE(zt_list_contains(l, &k0.key));

		// The limit: the last place is taken, the next add refused.
		for (int i = 0; i < l->quota->max; i++)
			ASSERT_EQ(Add(r, i), 1) << i;
		EXPECT_EQ(Add(r, l->quota->max), -ENOSPC);
		// A full list refuses before it looks up the key, so even a listed rule gets -ENOSPC
		// rather than 0.
		EXPECT_EQ(Add(r, 0), -ENOSPC) << "full: even a listed rule is refused";
		EXPECT_EQ(zt_list_count(l), l->quota->max);
		EXPECT_EQ(zt_list_clear(l), 0);
		EXPECT_EQ(atomic_read(&l->quota->used), 0);
	}
}

TEST_F(RuleLists, NameBytesLimit)
{
	const int per = 4096; // a name of 4095 bytes and its NUL
	int added = 0;
	for (int i = 0;; i++) {
		std::string name = std::to_string(i) + std::string(per - 1 - std::to_string(i).size(), 'x');
		zt_key k = zt_name_key(name.c_str());
		int ret = zt_list_add(&zt_block_prog, &k);
		if (ret != 1) {
			EXPECT_EQ(ret, -ENOSPC);
			break;
		}
		added++;
	}
	// The byte budget, not the rule count, stops the adds: each name costs 4095 bytes plus its
	// NUL.
	EXPECT_EQ(added, MEM_BLOCK_PROG_MAX / per);
	EXPECT_EQ(zt_list_clear(&zt_block_prog), 0);
	EXPECT_EQ(atomic_read(&zt_block_prog.bytes->used), 0);
}

// Two paths of one file: the file stays known until both are gone.
TEST_F(RuleLists, PathsCountTheirFile)
{
	zt_key a = zt_name_key("/bin/sh"), b = zt_name_key("/bin/dash");
	zt_key none = zt_name_key("/no/such/interp");
	a.dev = b.dev = kDev;
	a.ino = b.ino = 7;
	ASSERT_EQ(zt_list_add(&zt_interp_prog, &a), 1);
	ASSERT_EQ(zt_list_add(&zt_interp_prog, &b), 1);
	ASSERT_EQ(zt_list_add(&zt_interp_prog, &none), 1);
	// The file stays named while either path listed with its identity remains. The path with no
	// identity plays no part.
	EXPECT_TRUE(zt_list_names_file(&zt_interp_prog, kDev, 7));
	EXPECT_EQ(zt_list_del(&zt_interp_prog, &a), 1);
	EXPECT_TRUE(zt_list_names_file(&zt_interp_prog, kDev, 7));
	EXPECT_EQ(zt_list_del(&zt_interp_prog, &b), 1);
	EXPECT_FALSE(zt_list_names_file(&zt_interp_prog, kDev, 7));
	EXPECT_EQ(Text(&zt_interp_prog), "/no/such/interp\n");
}

TEST_F(RuleLists, FatalSignalChangesNothing)
{
	zt_key keep = zt_name_key("keep"), add = zt_name_key("new");
	ASSERT_EQ(zt_list_add(&zt_block_prog, &keep), 1);
	shim_fatal_signal = true;
	EXPECT_EQ(zt_list_add(&zt_block_prog, &add), -EINTR);
	EXPECT_EQ(zt_list_del(&zt_block_prog, &keep), -EINTR);
	EXPECT_EQ(zt_list_clear(&zt_block_prog), -EINTR);
	char buf[16] = "untouched";
	loff_t pos = 0;
	EXPECT_EQ(zt_list_read(&zt_block_prog, &pos, buf, sizeof(buf)), -EINTR);
	EXPECT_STREQ(buf, "untouched");
	shim_fatal_signal = false;
	EXPECT_EQ(Text(&zt_block_prog), "keep\n");
	// One rule remains, with its 4 bytes plus NUL still accounted.
	EXPECT_EQ(atomic_read(&zt_block_prog.quota->used), 1);
	EXPECT_EQ(atomic_read(&zt_block_prog.bytes->used), 5);
}

TEST_F(RuleLists, ExitClearsDespiteSignal)
{
	zt_key x = zt_name_key("x");
	ASSERT_EQ(zt_list_add(&zt_block_prog, &x), 1);
	shim_fatal_signal = true;
	rule_lists_exit();
	shim_fatal_signal = false;
	EXPECT_EQ(zt_list_count(&zt_block_prog), 0);
	EXPECT_EQ(atomic_read(&zt_block_prog.quota->used), 0);
	EXPECT_EQ(Text(&zt_block_prog), "");
}

TEST_F(RuleLists, AllocationFailureLeavesListAlone)
{
	zt_key a = zt_name_key("a"), b = zt_name_key("b");
	ASSERT_EQ(zt_list_add(&zt_block_prog, &a), 1);
	// Only the very next allocation fails; the fixture's TearDown resets the switch.
	shim_fail_alloc_in = 1;
	EXPECT_EQ(zt_list_add(&zt_block_prog, &b), -ENOMEM);
	EXPECT_EQ(Text(&zt_block_prog), "a\n");
	EXPECT_EQ(zt_list_count(&zt_block_prog), 1);
	EXPECT_EQ(atomic_read(&zt_block_prog.quota->used), 1);
}

} // namespace
