// SPDX-License-Identifier: GPL-2.0
/*
 * The exec check and the open check of listed interpreters. The exec
 * check runs before the exec's point of no return, in process context,
 * and may sleep (hashing reads the file); no list lock is held across
 * hashing or across the checks that take list locks themselves.
 */
#include <linux/kernel.h>
#include <linux/binfmts.h>
#include <linux/fs.h>
#include <linux/file.h>
#include <linux/dcache.h>
#include <linux/slab.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/security.h>

#include "compat.h"
#include "block_hash.h"
#include "decide.h"
#include "exec_record.h"
#include "file_verdict.h"
#include "ima_crypto.h"
#include "msg.h"
#include "proc_lists.h"
#include "exec.h"

FH_REAL_DEFINE(real_bprm_creds_from_file, security_bprm_creds_from_file);
FH_REAL_DEFINE(real_security_file_open, security_file_open);

/* strict: 1 refuses listed programs at exec and open, 0 only records them. */
int g_strict;

/* What refuses @file, as @rec describes it: its digest, identity or names. */
static int is_strict_block(struct exec_record *rec, struct file *file)
{
	struct exec_ident *id = &rec->id;

	if (id->len > 0 && !buf_is_zero(id->digest, id->len) &&
	    file_exist_block_hash(file, id->digest, id->len, &id->hashed))
		return STRICT_BLOCK_HASH;
	return strict_identity_name_verdict(true, id->dev, id->ino,
					    exec_record_name(rec));
}

/* Reports the refusal @v of @file (NULL when judged by name only). */
static int refuse_exec(int v, const char *name, struct file *file,
		       const struct exec_record *rec)
{
	send_strict_block_event(v, name, file, rec ? rec->id.digest : NULL,
				rec ? rec->id.len : 0);
	return -EPERM;
}

/* Whether any rule can name a program. */
static bool program_rules_apply(void)
{
	return atomic_read(&num_block_hash) > 0 ||
	       atomic_read(&num_block_prog_info) > 0 ||
	       atomic_read(&num_block_prog) > 0;
}

/*
 * The names exec was given for the program and its #! interpreter: a
 * listed link name refuses even when its target changed.
 */
static int judge_exec_names(struct linux_binprm *bprm, const char *path)
{
	const char *names[] = { bprm->filename, bprm->interp };
	int i, v;

	if (atomic_read(&num_block_prog) <= 0)
		return 0;
	for (i = 0; i < ARRAY_SIZE(names); i++) {
		if (!names[i] || (path && !strcmp(names[i], path)))
			continue;
		v = strict_identity_name_verdict(false, 0, 0, names[i]);
		if (v > 0)
			return refuse_exec(v, names[i], NULL, NULL);
	}
	return 0;
}

/*
 * The facts of the program the exec will run, @file: those its open
 * gathered, the digest read again now that no writer can change it (the
 * exec denies writes right after its open, and a writer that let go in
 * between may have changed what runs), or all of them gathered now.
 * *@judged says whether the facts are those the open judged.
 */
static struct exec_record *exec_program_facts(struct file *file,
					      bool *listed, bool *judged)
{
	struct exec_record *rec = exec_facts_take(file, listed);
	u8 digest[SHA1_DIGEST_LEN];
	int len, hashed = 0;

	*judged = rec;
	if (!rec) {
		rec = exec_record_alloc();
		if (rec)
			identify_binary(rec, file, ZT_FACTS_ALL);
		return rec;
	}
	len = get_file_hash(file, digest, sizeof(digest), &hashed);
	if (len != rec->id.len || memcmp(digest, rec->id.digest, len))
		*judged = false;
	memcpy(rec->id.digest, digest, len);
	rec->id.len = len;
	rec->id.hashed = hashed;
	return rec;
}

/*
 * Under strict, what the open did not judge (or judged while strict was
 * off), and the names exec was given.
 */
static int judge_exec_commit(struct linux_binprm *bprm,
			     struct exec_record *rec, struct file *file,
			     bool judged, bool listed)
{
	int v;

	if (!READ_ONCE(g_strict) || !program_rules_apply())
		return 0;
	if (!rec)
		return -ENOMEM;
	v = judged && !listed ? 0 : is_strict_block(rec, file);
	if (v > 0)
		return refuse_exec(v, exec_record_name(rec), file, rec);
	return judge_exec_names(bprm, rec->path);
}

/*
 * The kernel's own check may still refuse the exec; the point of no
 * return follows right after it, so the records written then are of the
 * program the process will run: @file, the last interpreter of the
 * chain. Every file of the chain was judged when it was opened; a listed
 * one met on the way (strict 0) marks the process now.
 */
static int fh_bprm_creds_from_file(struct linux_binprm *bprm,
				   ZT_CREDS_FILE *file)
{
	struct exec_record *rec = NULL;
	bool user, listed = false, judged;
	struct fh_frame frame;
	int ret = 0;

	user = fh_enter(&frame, &STATIC_CALL_KEY(real_bprm_creds_from_file));
	if (user) {
		rec = exec_program_facts((struct file *)file, &listed, &judged);
		ret = judge_exec_commit(bprm, rec, (struct file *)file, judged,
					listed);
	}
	if (!ret)
		ret = static_call(real_bprm_creds_from_file)(bprm, file);
	if (user && !ret) {
		/* Without memory the process is recorded at its first check. */
		if (rec)
			commit_exec_record(rec);
		if (listed)
			update_interp_opened_block_prog_list(task_tgid_nr(current));
	}
	exec_record_free(rec);
	fh_leave(&frame);
	return ret;
}

/* ---- files opened by listed interpreters ---- */

#define OPEN_FN "fh_handler_security_file_post_open"

/* Whether the process's recorded program is a listed interpreter. */
static bool current_runs_interp(int pid)
{
	struct pid_prog_pair *rec;
	bool is = false, derived = false;

again:
	rcu_read_lock();
	rec = find_pid_prog_pair(&pid_prog_pair_list, pid);
	if (rec)
		is = exist_interp(rec->dev, rec->ino, rec->name);
	rcu_read_unlock();
	/* An interpreter started before the module was loaded is one too. */
	if (!rec && !derived && !record_current_exe()) {
		derived = true;
		goto again;
	}
	return is;
}

static void flag_open(const struct interp_open_flag *mark, const char *path)
{
	const char *fn = "update_flag_interp_opened_block_prog_list";

	if (exist_flag_interp_prog_opened_block_prog(mark))
		return;
	if (update_flag_interp_prog_opened_block_prog_list(mark))
		pr_err("zentrope: %s Update flag pid:%d exec block_prog file:%s %p fail\n",
		       fn, mark->pid, path, mark->file);
	else
		pr_debug("zentrope: %s Update flag pid:%d exec block_prog file:%s %p succ\n",
			 fn, mark->pid, path, mark->file);
}

/*
 * A blocked file opened by a listed interpreter marks its process at
 * once; a flag names the open while the mark is made.
 */
static void mark_open(struct file *file, const char *name)
{
	struct interp_open_flag mark = {
		.pid = task_tgid_nr(current), .file = file,
	};

	pr_debug("zentrope: %s Find interp is opening block_prog file:%s file:%p\n",
		 OPEN_FN, name, file);
	flag_open(&mark, name);
	delete_flag_interp_prog_opened_block_prog_list(&mark);
	update_interp_opened_block_prog_list(mark.pid);
}

/*
 * A file run as a program (@exec) or read by a listed interpreter: 0,
 * -EPERM when strict refuses it, -ENOMEM when it cannot be judged. With
 * strict off, a listed file marks the process: an exec's once it has
 * committed, an interpreter's at once. A path that cannot be had (too
 * long) leaves the other facts to judge.
 */
static int judge_program_file(struct file *file, bool exec)
{
	struct exec_record *rec;
	const char *name;
	int v, ret = 0;

	rec = exec_record_alloc();
	if (!rec)
		return -ENOMEM;
	/* An exec's facts make its records; an interpreter's only judge. */
	identify_binary(rec, file, (exec ? ZT_FACT_NAME : 0) |
			(atomic_read(&num_block_hash) > 0 ? ZT_FACT_DIGEST : 0));
	name = exec_record_name(rec);
	v = is_strict_block(rec, file);
	if (v > 0 && READ_ONCE(g_strict)) {
		ret = refuse_exec(v, name, file, rec);
	} else if (exec) {
		/* A listed interpreter is judged by what it opens, as it runs. */
		exec_facts_put(rec, file, v > 0 &&
			       !exist_interp(rec->id.dev, rec->id.ino, name));
		rec = NULL;
	} else if (v > 0) {
		mark_open(file, name);
	}
	exec_record_free(rec);
	return ret;
}

/*
 * Every open reaches the kernel's own check before the file system's open
 * method runs, so a refusal there unwinds as any refused open. A file
 * opened to be run (the program exec was given, the interpreter of a #!
 * line or of binfmt_misc, the ELF interpreter) is judged as a program,
 * before anything of it runs; the files the module opens itself to hash
 * pass. Processes that run no listed interpreter leave the other opens
 * after two counter reads and one record lookup.
 */
static int judge_file_open(struct file *file)
{
	if (zt_hash_own_file(file))
		return 0;
	if (file->f_flags & __FMODE_EXEC)
		return program_rules_apply() ? judge_program_file(file, true) : 0;
	if (atomic_read(&num_interp_prog) <= 0 ||
	    !current_runs_interp(task_tgid_nr(current)) || !program_rules_apply())
		return 0;
	return judge_program_file(file, false);
}

static int fh_security_file_open(struct file *file)
{
	return FH_GUARD(real_security_file_open, judge_file_open(file), file);
}

FH_CHECK(fh_bprm_creds_from_file, security_bprm_creds_from_file);
FH_CHECK(fh_security_file_open, security_file_open);

const struct ftrace_hook exec_hooks[EXEC_HOOKS] __initconst = {
	HOOK("security_file_open", fh_security_file_open,
	     real_security_file_open),
	HOOK("security_bprm_creds_from_file", fh_bprm_creds_from_file,
	     real_bprm_creds_from_file),
};
