/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Per-process records, one per process: the program it runs and whether a
 * listed interpreter of it opened a blocked file; and the transient flags
 * of opens in progress. Keyed sets by thread-group id: hooks look records
 * up under RCU without waiting; counts are read without the lock.
 */
#ifndef ZENTROPE_PROC_LISTS_H
#define ZENTROPE_PROC_LISTS_H

#include <linux/types.h>
#include <linux/atomic.h>

#include "keyed_set.h"
#include "utils.h"

/*
 * What the module knows of one process: the program it runs and whether a
 * listed interpreter of it opened a blocked file. Replaced whole on every
 * change, so a reader under RCU sees one consistent record.
 */
struct proc_record {
	struct zt_set_node node;
	s32 pid;
	bool program;		/* the program's facts hold */
	bool marked;
	u16 path_len;		/* of names[]'s first string, 0 for none */
	u16 short_len;		/* of its second, 0 for none */
	u32 dev;
	u64 ino;
	u8 digest[SHA1_DIGEST_LEN];
	s32 digest_len;
	char names[];		/* the path, then the short name, each ended */
};

/* The path (or, without one, the name) the program was started as. */
static inline const char *proc_path(const struct proc_record *r)
{
	return r->program && r->path_len ? r->names : NULL;
}

static inline const char *proc_short_name(const struct proc_record *r)
{
	return r->program && r->short_len ? r->names + r->path_len + 1 : NULL;
}

/* An open by a listed interpreter that matched, until the open returns. */
struct interp_open_flag {
	struct zt_set_node node;	/* unused in a marker */
	s32 pid;
	const void *file;	/* compared by identity only */
};

/* Records with a path, with a short name, and marked ones. */
extern atomic_t num_pid_prog_pair_list, num_pid_prog_pair_short_list,
	num_interp_prog_opened_block_prog_list;
extern atomic_t num_flag_interp_prog_opened_block_prog_list;

/* The record of @pid; the caller holds rcu_read_lock(). */
const struct proc_record *proc_find(int pid);

/*
 * The program @pid now runs. An empty @path or @short_name keeps the one
 * recorded before; a mark stays. 0, -EINVAL, -EINTR (nothing changed) or
 * -ENOMEM (the record then holds no program: its executable is asked
 * again at its next check).
 */
int proc_set_program(int pid, const char *path, const char *short_name,
		     const u8 *digest, int digest_len, u32 dev, u64 ino);

/*
 * @pid ran a blocked file (or its listed interpreter opened one): it is
 * marked. 0, or -ENOMEM when the mark could not be recorded.
 */
int proc_mark(int pid);
bool proc_marked(int pid);

bool exist_flag_interp_prog_opened_block_prog(const struct interp_open_flag *m);
int update_flag_interp_prog_opened_block_prog_list(const struct interp_open_flag *m);
/* Never interruptible: a mark left behind would live as long as the module. */
void delete_flag_interp_prog_opened_block_prog_list(const struct interp_open_flag *m);

/*
 * A new process runs its parent's program: it gets the parent's records,
 * marks included, whatever signals the parent has pending. -ENOMEM when a
 * mark could not follow (a program alone is asked of the executable again).
 */
int proc_lists_fork(int parent, int child);

/*
 * Drops every record of @pid, also with a fatal signal pending: exiting
 * tasks are often killed ones, and a skipped delete would leak.
 */
void proc_lists_drop(int pid);

/* Frees every record; at unload. */
void proc_lists_exit(void);

#endif /* ZENTROPE_PROC_LISTS_H */
