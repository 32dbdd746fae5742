/*
 * Exercises reload_apply, diff_list and write_flag against FakeModule, which records each command
 * and read, can cap its lists with limit, fail a chosen write, and run after_write after each
 * command. The tests check what reload_apply promises. Full lists are finished after deletes, and
 * adds go in batches. Kept rules stay present throughout, and unchanged lists are not read again.
 * A failure keeps the old rules and is repaired by the next reload.
 */
#include "push.h"

#include <algorithm>
#include <functional>

#include "fake_kmod.h"
#include "fake_module.h"
#include "reload.h"
#include "test_util.h"

namespace {

rule_list list_of(std::vector<std::string> items)
{
	return rule_list{ std::move(items) };
}

// The start is a reload against an empty module.
TEST(ReloadApply, StartFillsEveryList)
{
	FakeModule mod;
	mod.limit = 3;
	TempDir dir;
	daemon_config cfg;
	cfg.block_prog = list_of({ "/a", "/b", "/c", "/d", "/e" });
	cfg.port = list_of({ "80 443", "22" });
	cfg.ip = list_of({ "10.0.0.1", "fe80::1" });
	const std::string h1(20, 'x'), h2(20, 'y');
	cfg.block_hash_bin_file = dir.file("h.bin", h1 + h2 + "zzzzz");
	testing::internal::CaptureStderr();
	// With limit 3 the batch of five is refused, so each entry is retried quietly and three fit.
	// The other two meet a full list again in add_retries, which logs them but leaves ret at
	// kPushFull rather than -1, so the reload returns 0.
	EXPECT_EQ(reload_apply(mod, &cfg, false), 0); // a full list is no failure
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("is full! Max num is 10000"), std::string::npos);
	EXPECT_EQ(mod.list(kCtlProg), (std::vector<std::string>{ "/c", "/b", "/a" }));
	EXPECT_EQ(mod.list(kCtlPort), (std::vector<std::string>{ "22", "443", "80" }));
	EXPECT_TRUE(mod.has(kCtlIpv4, "10.0.0.1"));
	EXPECT_TRUE(mod.has(kCtlIpv6, "fe80::1"));
	// The 45-byte file holds two whole 20-byte records plus five bytes; add_bin_file keeps only
	// the first 40.
	EXPECT_EQ(mod.store(), h1 + h2) << "whole records only";
	EXPECT_TRUE(cfg.block_prog.items.empty());
}

// Entries go several to a command, each command whole; a list that fills
// up part-way is finished entry by entry.
TEST(ReloadApply, AddsInBatches)
{
	FakeModule mod;
	daemon_config cfg;
	std::vector<std::string> names;
	for (int i = 0; i < 1000; i++)
		names.push_back("/opt/p" + std::to_string(i));
	cfg.block_prog = list_of(names);
	ASSERT_EQ(reload_apply(mod, &cfg, false), 0);
	size_t adds = 0;
	for (const std::string &c : mod.commands)
		if (!c.compare(0, strlen(kCtlProg.path) + 5, std::string(kCtlProg.path) + " ADD ")) {
			adds++;
			EXPECT_LE(c.size() - strlen(kCtlProg.path) - 1, kCommandMax);
		}
	// The thousand names and their separators exceed two commands of kCommandMax (4100) bytes but
	// fit in three.
	EXPECT_EQ(adds, 3u) << "9,890 bytes of entries";
	EXPECT_EQ(mod.list(kCtlProg).size(), 1000u);
}

TEST(WriteFlag, RefusedValueIsAnError)
{
	FakeModule mod;
	testing::internal::CaptureStderr();
	// The fake refuses 2 for strict, so the short write is logged and -1 returned, while 1 is
	// taken.
	EXPECT_EQ(write_flag(mod, kStrictPath, 2), -1);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("write 2 to"), std::string::npos);
	EXPECT_EQ(write_flag(mod, kStrictPath, 1), 0);
}

struct DiffCase {
	list_kind kind;
	std::vector<std::string> want;
	std::string dump;
	std::vector<std::string> add, del;
};

TEST(DiffList, ComparesTheFormsTheModuleStores)
{
	// In the name case the dump line holding a space is skipped. "x" is not deleted because
	// "/bin/b x" wants it, yet that entry is added whole since "/bin/b" is missing. The other
	// cases rely on the module's keys equating "Ex..com." with "Ex.com", "080" with "80" and
	// "fe80:0::1" with "fe80::1".
	const DiffCase cases[] = {
		{ list_kind::kName, { "/bin/a", "/bin/b x" }, "x\n/bin/a\n/bin/c\n/bin/a dev:8,1 inode:12\n",
		  { "/bin/b x" }, { "/bin/c" } },
		{ list_kind::kUrl, { "Ex..com.", "b.org" }, "Ex.com\nc.net\n", { "b.org" }, { "c.net" } },
		{ list_kind::kPort, { "080", "443 22" }, "80\n22\n7\n", { "443 22" }, { "7" } },
		{ list_kind::kAddress, { "fe80:0::1", "10.0.0.1" }, "fe80::1\n10.0.0.2\n",
		  { "10.0.0.1" }, { "10.0.0.2" } },
	};
	for (const DiffCase &c : cases) {
		list_diff d = diff_list(c.kind, list_of(c.want), c.dump);
		EXPECT_EQ(d.add, c.add) << c.dump;
		EXPECT_EQ(d.del, c.del) << c.dump;
	}
}

// The old configuration, then a reload that keeps, drops and adds entries
// of every list: a kept entry is present after every single command.
TEST(ReloadApply, KeptRulesNeverAbsent)
{
	FakeModule mod;
	mod.limit = 3;
	TempDir dir;
	const std::string h1(20, '\x01'), h2(20, '\x02'), h3(20, '\x03');
	daemon_config old;
	old.block_prog = list_of({ "/keep", "/old", "/x" });
	old.ip = list_of({ "10.0.0.1", "::1" });
	old.block_hash_bin_file = dir.file("old.bin", h1 + h2);
	ASSERT_EQ(reload_apply(mod, &old, false), 0);

	daemon_config fresh;
	// With /keep, /old and /x filling the three slots, /new is refused first, /old is deleted, and
	// /new goes in on the retry, so /keep is never touched.
	fresh.block_prog = list_of({ "/keep", "/new", "/x" }); // full: waits for room
	fresh.ip = list_of({ "10.0.0.1", "::2" });
	fresh.block_hash_bin_file = dir.file("new.bin", h2 + h3);
	// Checked after each write of the reload. New digests are fed before stale ones are deleted,
	// so h2 stays in the store throughout.
	mod.after_write = [&] {
		EXPECT_TRUE(mod.has(kCtlProg, "/keep")) << mod.commands.back();
		EXPECT_TRUE(mod.has(kCtlIpv4, "10.0.0.1")) << mod.commands.back();
		EXPECT_NE(mod.store().find(h2), std::string::npos) << mod.commands.back();
	};
	size_t before = mod.commands.size();
	EXPECT_EQ(reload_apply(mod, &fresh, false), 0);
	mod.after_write = nullptr;
	EXPECT_TRUE(mod.has(kCtlProg, "/new"));
	EXPECT_FALSE(mod.has(kCtlProg, "/old"));
	EXPECT_TRUE(mod.has(kCtlIpv6, "::2"));
	EXPECT_FALSE(mod.has(kCtlIpv6, "::1"));
	EXPECT_EQ(mod.store(), h2 + h3);
	for (size_t i = before; i < mod.commands.size(); i++)
		EXPECT_EQ(mod.commands[i].find("CLEAR"), std::string::npos) << mod.commands[i];

	// The same configuration again writes nothing.
	before = mod.commands.size();
	daemon_config same;
	same.block_prog = list_of({ "/keep", "/new", "/x" });
	same.ip = list_of({ "10.0.0.1", "::2" });
	same.block_hash_bin_file = dir.path() + "/new.bin";
	// Every list diffs empty and the digest file equals the store's records, so apply_digests
	// returns at its single comparison.
	EXPECT_EQ(reload_apply(mod, &same, false), 0);
	EXPECT_EQ(mod.commands.size(), before);
}

// A list that neither the configuration nor anything else changed is not
// read again; one changed in between, by hand or in its files, is.
TEST(ReloadApply, ReadsOnlyWhatChanged)
{
	FakeModule mod;
	TempDir dir;
	applied_lists applied;
	auto config = [&](const char *prog) {
		daemon_config c;
		c.block_prog = list_of({ prog });
		c.port = list_of({ "80", "22" });
		c.block_hash_bin_file = dir.path() + "/h.bin";
		return c;
	};
	auto reads = [&](const char *path) {
		return std::count(mod.reads.begin(), mod.reads.end(), path);
	};
	dir.file("h.bin", std::string(20, 'x'));
	daemon_config cfg = config("/a");
	ASSERT_EQ(reload_apply(mod, &cfg, false, &applied), 0);
	mod.reads.clear();
	cfg = config("/a");
	ASSERT_EQ(reload_apply(mod, &cfg, false, &applied), 0);
	// Neither the module's change counts nor the fingerprints moved, so all three sections are
	// kept without a read.
	EXPECT_EQ(reads(kCtlProg.path) + reads(kCtlPort.path) + reads(kHashBinPath), 0);

	// A manual DEL raises the port list's change count, and rewriting h.bin changes the stat
	// values hashed into the digest fingerprint. Both sections are read again and 22 is restored,
	// while the untouched domain list stays unread.
	ASSERT_EQ(write_command(mod, kCtlPort, "DEL 22"), 0);
	dir.file("h.bin", std::string(20, 'y'));
	cfg = config("/b");
	mod.reads.clear();
	ASSERT_EQ(reload_apply(mod, &cfg, false, &applied), 0);
	EXPECT_EQ(reads(kCtlPort.path), 1);
	EXPECT_EQ(reads(kCtlUrl.path), 0);
	EXPECT_TRUE(mod.has(kCtlPort, "22"));
	EXPECT_EQ(mod.store(), std::string(20, 'y'));
	EXPECT_EQ(mod.list(kCtlProg), std::vector<std::string>{ "/b" });
}

// A refused entry, or a digest file that is there but cannot be read:
// the reload fails and nothing it would have dropped goes.
TEST(ReloadApply, FailureKeepsTheOldRules)
{
	FakeModule mod;
	TempDir dir;
	const std::string h1(20, '\x01');
	daemon_config old;
	old.port = list_of({ "80" });
	old.block_hash_bin_file = dir.file("h.bin", h1);
	ASSERT_EQ(reload_apply(mod, &old, false), 0);
	daemon_config fresh;
	fresh.port = list_of({ "bad", "443" });
	fresh.block_hash_bin_file = old.block_hash_bin_file;
	daemon_config unreadable;
	unreadable.block_hash_bin_file = dir.path();
	testing::internal::CaptureStderr();
	// The refused "bad" sets the adder's result to -1, and apply_list returns before its deletes,
	// so 80 survives.
	EXPECT_EQ(reload_apply(mod, &fresh, false), -1);
	// The directory path makes add_bin_file fail, so apply_digests returns before any DEL reaches
	// the store.
	EXPECT_EQ(reload_apply(mod, &unreadable, false), -1);
	testing::internal::GetCapturedStderr();
	EXPECT_TRUE(mod.has(kCtlPort, "80"));
	EXPECT_EQ(mod.store(), h1);
}

// Every write to the module, and every allocation of its list logic,
// failed in turn during a reload that adds and removes in every list: a
// reload that returns 0 left exactly the new rules, and one that failed is
// put right by the next.
TEST(ReloadApply, EveryFailureIsReported)
{
	TempDir dir;
	const std::string h1(20, '\x01'), h2(20, '\x02'), h3(20, '\x03');
	auto config = [&](bool fresh) {
		daemon_config c;
		c.block_prog = list_of({ "/keep", fresh ? "/new" : "/old" });
		c.url = list_of({ fresh ? "b.example" : "a.example" });
		c.port = list_of({ "22", fresh ? "443" : "80" });
		c.ip = list_of({ "10.0.0.1", fresh ? "::2" : "::1" });
		c.block_hash_bin_file = dir.file(fresh ? "new.bin" : "old.bin", fresh ? h2 + h3 : h1 + h2);
		return c;
	};
	auto sorted = [](std::vector<std::string> v) {
		std::sort(v.begin(), v.end());
		return v;
	};
	struct way {
		const char *what;
		std::function<void(FakeModule &, int)> arm; // 0: disarm
		std::function<bool(FakeModule &)> failed;
	};
	const way ways[] = {
		{ "write", [](FakeModule &m, int n) { m.fail_write_in = n; },
		  [](FakeModule &m) { return m.fail_write_in == 0; } },
		{ "allocation", [](FakeModule &, int n) { fake_kmod::fail_alloc_in(n); },
		  [](FakeModule &) { return fake_kmod::alloc_fail_left() == 0; } },
	};
	for (const way &w : ways) {
		int n = 1;
		// n is the write or allocation to fail. The sweep goes on while the armed fault was
		// reached and stops at the first n past the reload's last one.
		for (bool failed = true; failed; n++) {
			SCOPED_TRACE(std::string(w.what) + " " + std::to_string(n));
			FakeModule mod;
			daemon_config old = config(false), fresh = config(true);
			ASSERT_EQ(reload_apply(mod, &old, false), 0);
			testing::internal::CaptureStderr();
			w.arm(mod, n);
			int r = reload_apply(mod, &fresh, false);
			failed = w.failed(mod);
			w.arm(mod, 0);
			// A failed reload is followed by a fresh one, which must reach the same end state as a
			// reload that succeeded.
			if (r) {
				fresh = config(true);
				EXPECT_EQ(reload_apply(mod, &fresh, false), 0) << "the next reload";
			}
			testing::internal::GetCapturedStderr();
			EXPECT_EQ(sorted(mod.list(kCtlProg)), (std::vector<std::string>{ "/keep", "/new" }));
			EXPECT_EQ(mod.list(kCtlUrl), std::vector<std::string>{ "b.example" });
			EXPECT_EQ(sorted(mod.list(kCtlPort)), (std::vector<std::string>{ "22", "443" }));
			EXPECT_EQ(mod.list(kCtlIpv4), std::vector<std::string>{ "10.0.0.1" });
			EXPECT_EQ(mod.list(kCtlIpv6), std::vector<std::string>{ "::2" });
			const std::string store = mod.store();
			EXPECT_TRUE(store == h2 + h3 || store == h3 + h2) << store.size();
		}
		// More than five values of n were tried, so the fault really fired at several points.
		EXPECT_GT(n, 5) << w.what << ": the sweep failed nothing";
	}
}

} // namespace
