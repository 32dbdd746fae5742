// Program decisions over real lists: the strict verdict's identity and name
// steps, the network verdict of a recorded process, and the process records
// those verdicts read.
#include "lists_fixture.h"

#include <vector>

namespace {

class Decide : public Lists {
protected:
	void TearDown() override
	{
		proc_lists_exit();
		Lists::TearDown();
	}
	// A block_prog entry for an existing host file carries its identity.
	static void Identity(const char *path, u32 *dev, u64 *ino)
	{
		ASSERT_EQ(zt_path_identity(path, dev, ino), 0);
	}
};

TEST_F(Decide, StrictIdentityThenNames)
{
	u32 dev;
	u64 ino;
	Identity("/", &dev, &ino);
	ASSERT_EQ(Cmd(&zt_block_prog, "ADD /"), 0);
	ASSERT_EQ(Put(&zt_block_prog, "tool"), 0);
	struct Row {
		bool have_file;
		u32 dev;
		u64 ino;
		const char *path;
		bool fatal;
		int verdict;
	} rows[] = {
		{ true, dev, ino, "/renamed", false, STRICT_BLOCK_INFO },
		{ false, dev, ino, "/renamed", false, STRICT_BLOCK_NONE },
		{ true, dev, ino + 1, "/", false, STRICT_BLOCK_NAME },
		{ false, 0, 0, "/usr/bin/tool", false, STRICT_BLOCK_NAME },
		{ false, 0, 0, "tool", false, STRICT_BLOCK_NAME },
		{ false, 0, 0, "/usr/bin/tool2", false, STRICT_BLOCK_NONE },
		{ false, 0, 0, "/usr/bin/", false, STRICT_BLOCK_NONE },
		{ true, dev, ino, nullptr, false, STRICT_BLOCK_INFO },
		{ true, 1, 2, nullptr, false, STRICT_BLOCK_NONE },
		// Lookups take no lock: a fatal signal changes no verdict.
		{ true, dev, ino, "tool", true, STRICT_BLOCK_INFO },
	};
	for (const Row &r : rows) {
		shim_fatal_signal = r.fatal;
		EXPECT_EQ(strict_identity_name_verdict(r.have_file, r.dev, r.ino,
						       r.path, ZT_LIST_ALL), r.verdict)
			<< (r.path ? r.path : "(null)") << " file " << r.have_file;
		shim_fatal_signal = false;
	}
}

TEST_F(Decide, FilterProgVerdicts)
{
	u32 sh_dev;
	u64 sh_ino;
	Identity("/", &sh_dev, &sh_ino);
	const u8 digest[SHA1_DIGEST_LEN] = { 1 };
	zt_rule info{};
	ASSERT_EQ(Put(&zt_block_prog, "/usr/bin/nc"), 0);
	ASSERT_EQ(Put(&zt_block_prog, "nc"), 0);
	ASSERT_EQ(Put(&zt_block_prog, "/bin/sh"), 0);
	ASSERT_EQ(Put(&zt_interp_prog, "/", sh_dev, sh_ino), 0); // by identity
	ASSERT_EQ(Put(&zt_interp_prog, "/bin/sh", 0, 0), 0);      // by path
	ASSERT_EQ(Put(&zt_interp_prog, "zsh", 0, 0), 0);	      // by short name
	ASSERT_EQ(Put(&zt_block_prog, "zsh"), 0);
	proc_mark(7);
	struct Row {
		const char *what;
		filter_input in;
		bool refused;
	} rows[] = {
		{ "identity rule", { &info, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0, 1 }, true },
		{ "listed digest", { nullptr, 1, digest, 0, 0, "/x", 2, "x", 1, 1 }, true },
		{ "hit without digest", { nullptr, 1, nullptr, 0, 0, "/x", 2, "x", 1, 1 }, false },
		{ "nothing known", { nullptr, 0, nullptr, 0, 0, "/usr/bin/nc", 0, "nc", 0, 1 }, false },
		{ "path", { nullptr, 0, digest, 0, 0, "/usr/bin/nc", 11, "z", 1, 1 }, true },
		{ "path of length 0", { nullptr, 0, digest, 0, 0, "/usr/bin/nc", 0, nullptr, 0, 1 }, true },
		{ "short name", { nullptr, 0, nullptr, 0, 0, "/opt/nc", 7, "nc", 2, 1 }, true },
		{ "unlisted", { nullptr, 0, digest, 0, 0, "/bin/ls", 7, "ls", 2, 1 }, false },
		{ "interp by path", { nullptr, 0, digest, 0, 0, "/bin/sh", 7, "nc", 2, 1 }, false },
		{ "interp by identity", { nullptr, 0, digest, sh_dev, sh_ino, "/usr/bin/nc", 11, "nc", 2, 1 }, false },
		{ "interp by short name", { nullptr, 0, digest, 0, 0, "/opt/zsh", 8, "zsh", 3, 1 }, false },
		{ "marked interp", { nullptr, 0, digest, 0, 0, "/bin/sh", 7, "sh", 2, 7 }, true },
		// A mark says the process ran a blocked file, whatever it runs now.
		{ "marked pid, not interp", { nullptr, 0, digest, 0, 0, "/bin/ls", 7, "ls", 2, 7 }, true },
		{ "interp, pid 0", { nullptr, 0, digest, 0, 0, "/bin/sh", 7, "sh", 2, 0 }, false },
	};
	const unsigned all = zt_enforced_lists(0);
	for (const Row &r : rows)
		EXPECT_EQ(filter_prog_decide(&r.in, all), r.refused) << r.what;

	// Each pass sees its own lists; only the enforcing pass sees marks.
	EXPECT_FALSE(filter_prog_decide(&rows[0].in, all & ~ZT_LIST_PROG));
	EXPECT_TRUE(filter_prog_decide(&rows[0].in, ZT_LIST_PROG));
	EXPECT_FALSE(filter_prog_decide(&rows[1].in, all & ~ZT_LIST_HASH));
	EXPECT_FALSE(filter_prog_decide(&rows[6].in, ZT_LIST_HASH | ZT_JUDGE_MARKS));
	EXPECT_FALSE(filter_prog_decide(&rows[12].in, ZT_LIST_ALL)) << "a mark, audit pass";

	// With no interpreter listed the interpreter's own names are name rules.
	ASSERT_EQ(zt_list_clear(&zt_interp_prog), 0);
	EXPECT_TRUE(filter_prog_decide(&rows[8].in, all));
	EXPECT_TRUE(filter_prog_decide(&rows[10].in, all));
}

// One record per process: what it runs and whether it is marked.
TEST_F(Decide, ProcessRecords)
{
	u8 d[24];
	memset(d, 0xab, sizeof(d));
	auto rec = [](int pid) { return proc_find(pid); };
	auto counts = [] {
		return std::vector<int>{ atomic_read(&num_pid_prog_pair_list),
					 atomic_read(&num_pid_prog_pair_short_list),
					 atomic_read(&num_interp_prog_opened_block_prog_list) };
	};
	EXPECT_EQ(proc_set_program(5, "/bin/a", "a", d, 24, 1, 2), 0);
	EXPECT_EQ(proc_set_program(5, "/bin/bb", "", nullptr, 0, 3, 4), 0);
	EXPECT_EQ(proc_set_program(6, "/bin/c", "", d, 20, 0, 0), 0);
	EXPECT_EQ(proc_set_program(0, "/x", "", d, 20, 0, 0), -EINVAL);
	EXPECT_EQ(counts(), (std::vector<int>{ 2, 1, 0 }));
	ASSERT_NE(rec(5), nullptr);
	EXPECT_STREQ(proc_path(rec(5)), "/bin/bb");
	EXPECT_STREQ(proc_short_name(rec(5)), "a") << "an empty short name keeps the last";
	EXPECT_EQ(rec(5)->digest_len, 0);
	EXPECT_EQ(rec(5)->ino, 4u);
	EXPECT_EQ(proc_short_name(rec(6)), nullptr);
	EXPECT_EQ(rec(6)->digest_len, 20);

	// A replacement that cannot be allocated leaves the mark and no program.
	proc_mark(6);
	proc_mark(6);
	EXPECT_TRUE(proc_marked(6));
	shim_fail_alloc_in = 1;
	EXPECT_EQ(proc_set_program(6, "/bin/d", "d", d, 20, 0, 0), -ENOMEM);
	ASSERT_NE(rec(6), nullptr);
	EXPECT_FALSE(rec(6)->program);
	EXPECT_EQ(proc_path(rec(6)), nullptr);
	EXPECT_TRUE(proc_marked(6)) << "a failed update unmarked the process";
	EXPECT_EQ(counts(), (std::vector<int>{ 1, 1, 1 }));

	// Interrupted writers change nothing; the exit path does not wait killably.
	shim_fatal_signal = true;
	EXPECT_EQ(proc_set_program(9, "/bin/e", "", d, 20, 0, 0), -EINTR);
	EXPECT_EQ(rec(9), nullptr);
	EXPECT_TRUE(proc_marked(6)) << "lookups never wait";
	proc_lists_drop(5);
	proc_lists_drop(6);
	shim_fatal_signal = false;
	EXPECT_EQ(counts(), (std::vector<int>{ 0, 0, 0 }));

	// A child takes its parent's record, mark included, replacing a stale
	// one of its pid, whatever signals are pending; a failed copy leaves
	// the parent's as it was.
	ASSERT_EQ(proc_set_program(7, "/bin/p", "p", d, 20, 1, 2), 0);
	ASSERT_EQ(proc_set_program(8, "/stale", "", nullptr, 0, 0, 0), 0);
	proc_mark(7);
	shim_fatal_signal = true;
	proc_lists_fork(7, 8);
	shim_fatal_signal = false;
	ASSERT_NE(rec(8), nullptr);
	EXPECT_STREQ(proc_path(rec(8)), "/bin/p");
	EXPECT_STREQ(proc_short_name(rec(8)), "p");
	EXPECT_EQ(rec(8)->digest_len, 20);
	EXPECT_EQ(rec(8)->ino, 2u);
	EXPECT_TRUE(proc_marked(8));
	EXPECT_EQ(counts(), (std::vector<int>{ 2, 2, 2 }));
	shim_fail_alloc_in = 1;
	EXPECT_EQ(proc_lists_fork(7, 9), -ENOMEM) << "the mark did not follow";
	EXPECT_EQ(rec(9), nullptr);
	EXPECT_NE(rec(7), nullptr);
	EXPECT_EQ(proc_lists_fork(5, 10), 0);
	EXPECT_EQ(rec(10), nullptr) << "no parent record";
	shim_fail_alloc_in = 1;
	EXPECT_EQ(proc_mark(10), -ENOMEM);
	EXPECT_FALSE(proc_marked(10));
	for (int pid : { 7, 8, 9 })
		proc_lists_drop(pid);
	EXPECT_EQ(counts(), (std::vector<int>{ 0, 0, 0 }));

	// Open marks: one per (pid, file), removed whatever signals are pending.
	int file;
	interp_open_flag m{};
	m.pid = 3;
	m.file = &file;
	EXPECT_EQ(update_flag_interp_prog_opened_block_prog_list(&m), 0);
	EXPECT_EQ(update_flag_interp_prog_opened_block_prog_list(&m), 0);
	EXPECT_TRUE(exist_flag_interp_prog_opened_block_prog(&m));
	EXPECT_EQ(atomic_read(&num_flag_interp_prog_opened_block_prog_list), 1);
	shim_fatal_signal = true;
	delete_flag_interp_prog_opened_block_prog_list(&m);
	shim_fatal_signal = false;
	EXPECT_EQ(atomic_read(&num_flag_interp_prog_opened_block_prog_list), 0);
}

} // namespace
