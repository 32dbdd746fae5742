// SPDX-License-Identifier: GPL-2.0
/*
 * /proc/sys/kernel/zentrope/: the command entries of the rule lists, the
 * switches and the statistics. The command language lives in
 * zentrope_cmd.c, and each setting and statistic with the code it governs;
 * this file only moves text between user space and them.
 */
#include <linux/kernel.h>
#include <linux/sysctl.h>
#include <linux/slab.h>
#include <linux/mm.h>
#include <linux/rcupdate.h>

#include "compat.h"
#include "block_hash.h"
#include "decide.h"
#include "exec.h"
#include "ftrace_hook.h"
#include "ima_crypto.h"
#include "msg.h"
#include "stats.h"
#include "rule_lists.h"
#include "zentrope_cmd.h"
#include "zentrope_ctl.h"
#include "zentrope_sysctl.h"

#define DEBUG_BUF_SIZE 1024
#define HASH_LINE_LEN (SHA1_HEX_LEN + 1)

static int hash_max_filesize_max = ZT_HASH_MAXSIZE_MAX;
static struct ctl_table_header *zentrope_sysctls;

/*
 * A command: the first line of one write at position 0, in a buffer of
 * its own size, so that a command costs what its text does. On @l, or on
 * the digest store when @l is NULL.
 */
static int write_command(struct zt_list *l, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	struct ctl_table t = { .maxlen = CMD_TEXT_MAX };
	char *cmd;
	int ret;

	if (!*ppos && !zt_command_fits(buffer, *lenp))
		return -EINVAL;
	if (!*ppos)
		t.maxlen = min_t(size_t, *lenp, CMD_TEXT_MAX - 1) + 1;
	cmd = kvzalloc(t.maxlen + 2, GFP_KERNEL);
	if (!cmd)
		return -ENOMEM;
	t.data = cmd;
	ret = proc_dostring(&t, 1, buffer, lenp, ppos);
	if (!ret)
		ret = l ? zt_list_command(l, cmd) : zt_hash_command(cmd);
	kvfree(cmd);
	return ret;
}

/*
 * The lines of @l's rules, then of its files' rules, served from the
 * caller's position without a copy of the whole text; an empty list reads
 * as one newline.
 */
static int read_list(struct zt_list *l, char *buffer, size_t *lenp,
		     loff_t *ppos)
{
	size_t done = 0;
	loff_t pos = *ppos;
	int n;

	for (; l && done < *lenp; l = l->files) {
		n = zt_list_read(l, &pos, buffer + done, *lenp - done);
		if (n < 0)
			return n;
		done += n;
	}
	if (!done && !*ppos && *lenp)
		buffer[done++] = '\n';
	*lenp = done;
	*ppos += done;
	return 0;
}

static int list_dostring(ZT_CTL_TABLE *table, int write, void *buffer,
			 size_t *lenp, loff_t *ppos)
{
	if (write)
		return write_command(table->data, buffer, lenp, ppos);
	return read_list(table->data, buffer, lenp, ppos);
}

/*
 * The digests are served by position as fixed 41-byte lines straight from
 * the store, without building a dump text.
 */
static int read_block_hash_dostring(char *buffer, size_t *lenp, loff_t *ppos)
{
	size_t want = *lenp, done = 0;
	loff_t idx = *ppos / HASH_LINE_LEN;
	unsigned int off = *ppos % HASH_LINE_LEN;
	struct block_hash_cursor cursor = {};
	struct hash_sha1_node *node;
	char line[HASH_LINE_LEN + 1];

	rcu_read_lock();
	node = block_hash_cursor_start(&cursor, idx);
	while (node && done < want) {
		size_t chunk = min_t(size_t, HASH_LINE_LEN - off, want - done);

		translate_hash_hex(line, sizeof(line), node->digest,
				   SHA1_DIGEST_LEN);
		line[SHA1_HEX_LEN] = '\n';
		memcpy(buffer + done, line + off, chunk);
		done += chunk;
		off = 0;
		node = block_hash_cursor_next(&cursor, node, &idx);
	}
	rcu_read_unlock();
	*lenp = done;
	*ppos += done;
	return 0;
}

static int block_hash_dostring(ZT_CTL_TABLE *table, int write, void *buffer,
			       size_t *lenp, loff_t *ppos)
{
	if (write)
		return write_command(NULL, buffer, lenp, ppos);
	return read_block_hash_dostring(buffer, lenp, ppos);
}

/* Reads as "%llu\n"; any write resets it. */
static int proc_stat(ZT_CTL_TABLE *table, int write, void *buffer,
		     size_t *lenp, loff_t *ppos)
{
	const struct zt_stat_file *stat = table->data;
	char text[24];
	struct ctl_table t = { .data = text, .maxlen = sizeof(text) };

	if (write) {
		stat->reset();
		*ppos += *lenp;
		return 0;
	}
	snprintf(text, sizeof(text), "%llu", stat->read());
	return proc_dostring(&t, 0, buffer, lenp, ppos);
}

/* A text of @dump, read whole; writes are refused. */
static int read_dump(int (*dump)(char *, int), int write, void *buffer,
		     size_t *lenp, loff_t *ppos)
{
	struct ctl_table t = { .maxlen = DEBUG_BUF_SIZE };
	char *text;
	int n, ret;

	if (write)
		return -EINVAL;
	text = kzalloc(DEBUG_BUF_SIZE, GFP_KERNEL);
	if (!text)
		return -ENOMEM;
	n = dump(text, DEBUG_BUF_SIZE);
	if (n > 0 && text[n - 1] == '\n')
		text[n - 1] = '\0';
	t.data = text;
	ret = proc_dostring(&t, 0, buffer, lenp, ppos);
	kfree(text);
	return ret;
}

static int proc_debug_data(ZT_CTL_TABLE *table, int write, void *buffer,
			   size_t *lenp, loff_t *ppos)
{
	return read_dump(dump_private_data, write, buffer, lenp, ppos);
}

static int proc_changes(ZT_CTL_TABLE *table, int write, void *buffer,
			size_t *lenp, loff_t *ppos)
{
	return read_dump(dump_list_changes, write, buffer, lenp, ppos);
}

/* A 64-bit limit, exchanged as one bounded int. */
static int proc_s64_as_int(ZT_CTL_TABLE *table, int write, void *buffer,
			   size_t *lenp, loff_t *ppos)
{
	s64 *limit = table->data;
	int val = READ_ONCE(*limit);
	struct ctl_table t = {
		.data = &val, .maxlen = sizeof(val),
		.extra1 = table->extra1, .extra2 = table->extra2,
	};
	int ret;

	ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (!ret && write)
		WRITE_ONCE(*limit, val);
	return ret;
}

/* ZT_LIST_* bits of the audited lists. */
static int audit_lists_max = ZT_LIST_ALL;

/* One ctl_table entry per kind of zentrope_ctl.h. */
#define ZT_CTL_LIST(n, m, d) {						\
	.procname = #n, .data = &d, .mode = m,				\
	.proc_handler = list_dostring,					\
}
#define ZT_CTL_STORE(n, m, d) {						\
	.procname = #n, .mode = m, .proc_handler = n##_dostring,	\
}
#define ZT_CTL_LIMIT(n, m, d) {						\
	.procname = #n, .data = &d, .mode = m,				\
	.proc_handler = proc_s64_as_int,				\
	.extra1 = SYSCTL_ZERO, .extra2 = &n##_max,			\
}
#define ZT_CTL_STAT(n, m, d) {						\
	.procname = #n, .data = &d, .mode = m, .proc_handler = proc_stat, \
}
#define ZT_CTL_DEBUG(n, m, d) {						\
	.procname = #n, .mode = m, .proc_handler = proc_##n,		\
}
#define ZT_CTL_INT(n, m, d, max) {					\
	.procname = #n, .data = &d, .maxlen = sizeof(int), .mode = m,	\
	.proc_handler = proc_dointvec_minmax,				\
	.extra1 = SYSCTL_ZERO, .extra2 = max,				\
}
#define ZT_CTL_SWITCH(n, m, d) ZT_CTL_INT(n, m, d, SYSCTL_ONE)
#define ZT_CTL_MASK(n, m, d) ZT_CTL_INT(n, m, d, &audit_lists_max)
#define ZT_CTL_ENTRY(n, m, kind, d) ZT_CTL_##kind(n, m, d),

static struct ctl_table zentrope_sysctl_table[] = {
	ZT_CTL_ENTRIES(ZT_CTL_ENTRY)
	{ }
};

int zentrope_init_sysctl(void)
{
	zentrope_sysctls = zt_register_sysctl("kernel/zentrope",
					      zentrope_sysctl_table,
					      ARRAY_SIZE(zentrope_sysctl_table));
	return zentrope_sysctls ? 0 : -ENOMEM;
}

/* Waits for handlers in flight, so no command runs after this returns. */
void zentrope_exit_sysctl(void)
{
	if (zentrope_sysctls)
		unregister_sysctl_table(zentrope_sysctls);
	zentrope_sysctls = NULL;
}
