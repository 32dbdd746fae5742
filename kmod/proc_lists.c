// SPDX-License-Identifier: GPL-2.0
/*
 * Per-process records. Hooks of every task change these sets, often from
 * paths that must not recurse into file systems for memory, so elements
 * are allocated without sleeping and tables without file-system reclaim.
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/errno.h>

#include "proc_lists.h"

/* Hooks hold these writers: they never wait for a grace period. */
atomic_t num_pid_prog_pair_list = ATOMIC_INIT(0);
atomic_t num_pid_prog_pair_short_list = ATOMIC_INIT(0);
atomic_t num_interp_prog_opened_block_prog_list = ATOMIC_INIT(0);
atomic_t num_flag_interp_prog_opened_block_prog_list = ATOMIC_INIT(0);

static atomic_t num_procs = ATOMIC_INIT(0);
static struct zt_set procs = ZT_SET_INIT(procs, &num_procs, GFP_NOFS, false);
static struct zt_set flag_interp_prog_opened_block_prog_list =
	ZT_SET_INIT(flag_interp_prog_opened_block_prog_list,
		    &num_flag_interp_prog_opened_block_prog_list, GFP_NOFS,
		    false);

static_assert(offsetof(struct proc_record, node) == 0);
static_assert(offsetof(struct interp_open_flag, node) == 0);

#define PROC_GFP (GFP_ATOMIC | __GFP_NOWARN)

static bool pid_eq(const struct zt_set_node *n, const void *key)
{
	return container_of(n, struct proc_record, node)->pid ==
	       *(const int *)key;
}

static struct proc_record *find_locked(int pid)
{
	struct zt_set_node *n = zt_set_find(&procs, pid, pid_eq, &pid);

	return n ? container_of(n, struct proc_record, node) : NULL;
}

const struct proc_record *proc_find(int pid)
{
	return find_locked(pid);
}

/* The counts follow what a record holds, as it comes (+1) and goes (-1). */
static void count(const struct proc_record *r, int d)
{
	if (!r)
		return;
	if (proc_path(r))
		atomic_add(d, &num_pid_prog_pair_list);
	if (proc_short_name(r))
		atomic_add(d, &num_pid_prog_pair_short_list);
	if (r->marked)
		atomic_add(d, &num_interp_prog_opened_block_prog_list);
}

/*
 * Under the lock: @r (or nothing, when NULL) takes the place of @old. The
 * new one is linked first, in front of the old in its bucket, so a lookup
 * never misses the process in between.
 */
static int replace_locked(struct proc_record *old, struct proc_record *r)
{
	int ret = r ? zt_set_link(&procs, &r->node, r->pid) : 0;

	if (ret) {
		kfree(r);
		return ret;
	}
	count(r, 1);
	count(old, -1);
	if (old)
		zt_set_unlink(&procs, &old->node);
	return 0;
}

/* A record for @pid with @path and @short_name: "" is none. */
static struct proc_record *new_record(int pid, const char *path,
				      const char *short_name)
{
	size_t plen = strnlen(path, U16_MAX), slen = strnlen(short_name, U16_MAX);
	struct proc_record *r;

	r = kzalloc(sizeof(*r) + plen + slen + 2, PROC_GFP);
	if (!r)
		return NULL;
	r->pid = pid;
	r->path_len = plen;
	r->short_len = slen;
	memcpy(r->names, path, plen);
	memcpy(r->names + plen + 1, short_name, slen);
	return r;
}

/*
 * The program's facts could not be replaced: they go, in place (readers
 * see the old facts or none), and the mark stays.
 */
static void forget_program_locked(struct proc_record *old)
{
	if (!old || !old->program)
		return;
	count(old, -1);
	WRITE_ONCE(old->program, false);
	count(old, 1);
}

int proc_set_program(int pid, const char *path, const char *short_name,
		     const u8 *digest, int digest_len, u32 dev, u64 ino)
{
	struct proc_record *old, *r;
	int ret;

	if (pid <= 0 || !path || !short_name)
		return -EINVAL;
	if (zt_set_lock(&procs))
		return -EINTR;
	old = find_locked(pid);
	if (old && !path[0])
		path = proc_path(old) ?: "";
	if (old && !short_name[0])
		short_name = proc_short_name(old) ?: "";
	r = new_record(pid, path, short_name);
	if (r) {
		r->program = true;
		r->marked = old && old->marked;
		r->dev = dev;
		r->ino = ino;
		if (digest && digest_len > 0) {
			r->digest_len = min(digest_len, SHA1_DIGEST_LEN);
			memcpy(r->digest, digest, r->digest_len);
		}
	}
	ret = r ? replace_locked(old, r) : -ENOMEM;
	if (ret)
		forget_program_locked(old);
	zt_set_unlock(&procs);
	return ret;
}

bool proc_marked(int pid)
{
	const struct proc_record *r;
	bool marked;

	if (atomic_read(&num_interp_prog_opened_block_prog_list) <= 0)
		return false;
	rcu_read_lock();
	r = proc_find(pid);
	marked = r && READ_ONCE(r->marked);
	rcu_read_unlock();
	return marked;
}

/* A copy of @r for @pid, or of nothing: an empty record. */
static struct proc_record *copy_record(const struct proc_record *r, int pid)
{
	struct proc_record *c;

	if (!r)
		return new_record(pid, "", "");
	c = kmemdup(r, sizeof(*r) + r->path_len + r->short_len + 2, PROC_GFP);
	if (c)
		c->pid = pid;
	return c;
}

/*
 * A mark made in place would be seen by a reader before the count moves
 * and lost to a concurrent replacement: the marked record replaces the
 * old one like any other change.
 */
int proc_mark(int pid)
{
	struct proc_record *old, *r;
	int ret = 0;

	if (pid <= 0 || proc_marked(pid))
		return 0;
	zt_set_lock_always(&procs);
	old = find_locked(pid);
	if (!old || !old->marked) {
		r = copy_record(old, pid);
		if (r)
			r->marked = true;
		ret = r ? replace_locked(old, r) : -ENOMEM;
	}
	zt_set_unlock(&procs);
	if (ret)
		pr_err("zentrope: %s kzalloc err\n",
		       "update_interp_prog_opened_block_prog_list");
	return ret;
}

static u32 flag_hash(const struct interp_open_flag *m)
{
	unsigned long file = (unsigned long)m->file;

	return (u32)m->pid ^ (u32)file ^ (u32)(file >> 32);
}

static bool flag_eq(const struct zt_set_node *n, const void *key)
{
	const struct interp_open_flag *e, *m = key;

	e = container_of(n, struct interp_open_flag, node);
	return e->pid == m->pid && e->file == m->file;
}

bool exist_flag_interp_prog_opened_block_prog(const struct interp_open_flag *m)
{
	return zt_set_contains(&flag_interp_prog_opened_block_prog_list,
			       flag_hash(m), flag_eq, m);
}

int update_flag_interp_prog_opened_block_prog_list(const struct interp_open_flag *m)
{
	struct interp_open_flag *e = kzalloc(sizeof(*e), PROC_GFP);
	int ret;

	if (!e) {
		pr_err("zentrope: %s kzalloc err\n",
		       "update_flag_interp_prog_opened_block_prog_list");
		return -ENOMEM;
	}
	e->pid = m->pid;
	e->file = m->file;
	ret = zt_set_add(&flag_interp_prog_opened_block_prog_list, &e->node,
			 flag_hash(m), flag_eq, m);
	if (ret <= 0)
		kfree(e);
	return ret < 0 ? ret : 0;
}

void delete_flag_interp_prog_opened_block_prog_list(const struct interp_open_flag *m)
{
	zt_set_remove_always(&flag_interp_prog_opened_block_prog_list,
			     flag_hash(m), flag_eq, m);
}

int proc_lists_fork(int parent, int child)
{
	struct proc_record *from, *copy;
	int ret = 0;

	if (atomic_read(&num_procs) <= 0)
		return 0;
	zt_set_lock_always(&procs);
	from = find_locked(parent);
	if (from) {
		copy = copy_record(from, child);
		if (copy)
			ret = replace_locked(find_locked(child), copy);
		if (!copy || ret) {
			pr_err_ratelimited("zentrope: %s kzalloc err\n",
					   "proc_lists_fork");
			ret = from->marked ? -ENOMEM : 0;
		}
	}
	zt_set_unlock(&procs);
	return ret;
}

void proc_lists_drop(int pid)
{
	zt_set_lock_always(&procs);
	replace_locked(find_locked(pid), NULL);
	zt_set_unlock(&procs);
}

void proc_lists_exit(void)
{
	struct zt_set_node *n;

	zt_set_lock_always(&procs);
	zt_set_for_each(n, &procs)
		count(container_of(n, struct proc_record, node), -1);
	zt_set_unlock(&procs);
	zt_set_exit(&procs);
	zt_set_exit(&flag_interp_prog_opened_block_prog_list);
	rcu_barrier();
}
