// SPDX-License-Identifier: GPL-2.0
/*
 * What a process's records say of its program: the file's path, digest,
 * identity and short name, written for the process once its exec can no
 * longer fail, or read from its executable for a process that has none.
 */
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/file.h>
#include <linux/dcache.h>
#include <linux/slab.h>
#include <linux/sched.h>
#include <linux/sched/mm.h>
#include <linux/string.h>
#include <linux/hashtable.h>
#include <linux/spinlock.h>

#include "compat.h"
#include "ima_crypto.h"
#include "proc_lists.h"
#include "exec_record.h"

/* The work area comes from the kernel's own cache of path buffers. */
struct exec_record *exec_record_alloc(void)
{
	struct exec_record *rec = kzalloc(sizeof(*rec), GFP_KERNEL | __GFP_NOWARN);

	if (rec)
		rec->work = __getname();
	if (rec && !rec->work) {
		kfree(rec);
		rec = NULL;
	}
	return rec;
}

void exec_record_free(struct exec_record *rec)
{
	if (!rec)
		return;
	__putname(rec->work);
	kfree(rec);
}

/* Execs in progress, by task id; each entry is its own task's alone. */
static DEFINE_HASHTABLE(exec_facts, 6);
static DEFINE_SPINLOCK(exec_facts_lock);
static atomic_t num_exec_facts = ATOMIC_INIT(0);

/* Under the lock: unlinks and returns @tid's entry. */
static struct exec_record *facts_unlink(int tid)
{
	struct exec_record *rec;

	hash_for_each_possible(exec_facts, rec, link, tid) {
		if (rec->tid == tid) {
			hash_del(&rec->link);
			atomic_dec(&num_exec_facts);
			return rec;
		}
	}
	return NULL;
}

/*
 * An exec opens its program first, outside the exec proper since 6.8 (or
 * with uselib()): that open starts the facts afresh, so that what an
 * earlier exec failing before its start left marks nothing. Later opens
 * of the exec (its interpreters) add to them.
 */
void exec_facts_put(struct exec_record *rec, const struct file *file,
		    bool listed)
{
	struct exec_record *old;

	rec->tid = task_pid_nr(current);
	rec->file = file;
	rec->listed = listed;
	spin_lock(&exec_facts_lock);
	old = facts_unlink(rec->tid);
	if (old && current->in_execve)
		rec->listed |= old->listed;
	hash_add(exec_facts, &rec->link, rec->tid);
	atomic_inc(&num_exec_facts);
	spin_unlock(&exec_facts_lock);
	exec_record_free(old);
}

struct exec_record *exec_facts_take(const struct file *file, bool *listed)
{
	struct exec_record *rec;

	*listed = false;
	if (atomic_read(&num_exec_facts) <= 0)
		return NULL;
	spin_lock(&exec_facts_lock);
	rec = facts_unlink(task_pid_nr(current));
	spin_unlock(&exec_facts_lock);
	if (!rec)
		return NULL;
	*listed = rec->listed;
	if (rec->file == file)
		return rec;
	exec_record_free(rec);
	return NULL;
}

void exec_facts_drop(int tid)
{
	struct exec_record *rec;

	if (atomic_read(&num_exec_facts) <= 0)
		return;
	spin_lock(&exec_facts_lock);
	rec = facts_unlink(tid);
	spin_unlock(&exec_facts_lock);
	exec_record_free(rec);
}

void exec_facts_exit(void)
{
	struct exec_record *rec;
	struct hlist_node *tmp;
	int bkt;

	hash_for_each_safe(exec_facts, bkt, tmp, rec, link)
		exec_record_free(rec);
}

void file_identity(struct file *file, u32 *dev, u64 *ino)
{
	struct inode *inode = d_inode(file->f_path.dentry);

	*dev = inode->i_sb->s_dev;
	*ino = inode->i_ino;
}

static void record_exec(const char *how, const char *path,
			const struct exec_ident *id, const char *short_name)
{
	int pid = task_tgid_nr(current);

	if (proc_set_program(pid, path ?: "", short_name, id->digest, id->len,
			     id->dev, id->ino))
		pr_err("zentrope: %s ADD %s pid:%d file:%s short file:%s fail\n",
		       "add_pid_prog_pair_list", how, pid, path, short_name);
	else
		pr_debug("zentrope: %s ADD %s pid:%d file:%s short file:%s\n",
			 "add_pid_prog_pair_list", how, pid, path, short_name);
}

const char *exec_record_name(const struct exec_record *rec)
{
	return rec->path ?: rec->short_name;
}

void commit_exec_record(const struct exec_record *rec)
{
	record_exec(rec->how, exec_record_name(rec), &rec->id,
		    rec->short_name);
}

static void set_short_name(struct exec_record *rec, struct dentry *dentry)
{
	struct name_snapshot snap;

	take_dentry_name_snapshot(&snap, dentry);
	strscpy(rec->short_name, (const char *)snap.name.name,
		sizeof(rec->short_name));
	release_dentry_name_snapshot(&snap);
}

void identify_binary(struct exec_record *rec, struct file *file,
		     unsigned int facts)
{
	char *path = d_path(&file->f_path, rec->work, PATH_MAX);

	rec->how = "elf";
	rec->path = IS_ERR(path) ? NULL : path;
	if (facts & ZT_FACT_DIGEST)
		rec->id.len = get_file_hash(file, rec->id.digest,
					    sizeof(rec->id.digest),
					    &rec->id.hashed);
	file_identity(file, &rec->id.dev, &rec->id.ino);
	if ((facts & ZT_FACT_NAME) || !rec->path)
		set_short_name(rec, file->f_path.dentry);
}

int record_current_exe(void)
{
	struct exec_record *rec;
	struct file *exe;
	int ret;

	if (!current->mm)
		return -ENOENT;
	exe = zt_get_mm_exe_file(current->mm);
	if (!exe)
		return -ENOENT;
	rec = exec_record_alloc();
	ret = rec ? 0 : -ENOMEM;
	if (rec) {
		identify_binary(rec, exe, ZT_FACTS_ALL);
		commit_exec_record(rec);
	}
	exec_record_free(rec);
	fput(exe);
	return ret;
}

