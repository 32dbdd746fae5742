/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The entries of /proc/sys/kernel/zentrope/, for the module's sysctl table
 * and for the tests that check it: X(name, mode, kind, data) each. Kinds:
 * LIST a rule list's command entry (data: its struct zt_list), STORE the
 * digest store's, LIMIT a bounded size, STAT a counter,
 * DEBUG the counts and changes, SWITCH 0 or 1, MASK the ZT_LIST_* bits of the audited
 * lists. data names the variable behind the entry (none where there is
 * none); only the module expands it.
 */
#ifndef ZENTROPE_CTL_H
#define ZENTROPE_CTL_H

/*
 * The lists' limits, which the daemon checks a configuration against:
 * entries of each rule list (the addresses of both families together),
 * the bytes of the block_prog names with their NULs, and digests.
 */
#define ZT_RULE_LIST_MAX 10000
#define ZT_PROG_NAME_BYTES_MAX 4194303
#define ZT_BLOCK_HASH_MAX 10000000

#define ZT_CTL_ENTRIES(X)						\
	X(block_prog, 0644, LIST, zt_block_prog)			\
	X(block_hash, 0200, STORE, none)				\
	X(interp_prog, 0644, LIST, zt_interp_prog)			\
	X(block_url, 0644, LIST, zt_block_url)				\
	X(block_port, 0644, LIST, zt_block_port)			\
	X(block_ipv4, 0644, LIST, zt_block_ipv4)			\
	X(block_ipv6, 0644, LIST, zt_block_ipv6)			\
	X(hash_max_filesize, 0640, LIMIT, ima_hash_maxsize)		\
	X(num_lost_hash, 0640, STAT, hash_lost_stat)			\
	X(total_cost, 0640, STAT, fh_total_cost_stat)			\
	X(debug_data, 0440, DEBUG, none)				\
	X(changes, 0440, DEBUG, none)					\
	X(strict, 0644, SWITCH, g_strict)				\
	X(quite, 0644, SWITCH, quite)					\
	X(ulog, 0644, SWITCH, ulog)					\
	X(audit, 0644, MASK, zt_audit_lists)

#endif /* ZENTROPE_CTL_H */
