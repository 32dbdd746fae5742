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
#include <linux/namei.h>
#include <linux/path.h>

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

/*
 * What of @lists refuses @file, as @rec describes it: its digest,
 * identity or names.
 */
static int strict_block_by(struct exec_record *rec, struct file *file,
			   unsigned int lists)
{
	struct exec_ident *id = &rec->id;

	if ((lists & ZT_LIST_HASH) && id->len > 0 &&
	    !buf_is_zero(id->digest, id->len) &&
	    file_exist_block_hash(file, id->digest, id->len, &id->hashed))
		return STRICT_BLOCK_HASH;
	return strict_identity_name_verdict(true, id->dev, id->ino,
					    exec_record_name(rec), lists);
}

/*
 * The audited lists, for the open of a listed interpreter (@interp) or an
 * exec: while the interpreter list is audited, nothing refuses its opens.
 */
static unsigned int audited_lists(bool interp)
{
	unsigned int audited = READ_ONCE(zt_audit_lists) & ZT_LIST_ALL;

	return interp && (audited & ZT_LIST_INTERP) ? ZT_LIST_ALL : audited;
}

/*
 * A verdict, judged by the enforced lists and then by the @audited ones:
 * what refuses @file, or, in *@audit, what names it in an audited list
 * when nothing refuses it.
 */
static int is_strict_block(struct exec_record *rec, struct file *file,
			   unsigned int audited, int *audit)
{
	int v;

	*audit = STRICT_BLOCK_NONE;
	v = strict_block_by(rec, file, zt_enforced_lists(audited));
	if (!v && audited)
		*audit = strict_block_by(rec, file, audited);
	return v;
}

/* The event of the verdict @v: by digest, by file identity or by name. */
static void send_exec_event(int v, const char *name, struct file *file,
			    const u8 *digest, int len, bool audit)
{
	switch (v) {
	case STRICT_BLOCK_HASH:
		send_hash_event(name, digest, len, audit);
		break;
	case STRICT_BLOCK_INFO:
		if (!name && file)
			send_file_name_event(file, audit);
		else
			send_prog_info_event(name, audit);
		break;
	case STRICT_BLOCK_NAME:
		send_prog_info_event(name, audit);
		break;
	}
}

/*
 * Reports the refusal @v of @file (NULL when judged by name only), or,
 * without one, the audit @audit, and lets it go on.
 */
static int refuse_exec(int v, int audit, const char *name, struct file *file,
		       const struct exec_record *rec)
{
	const u8 *digest = rec ? rec->id.digest : NULL;
	int len = rec ? rec->id.len : 0;

	if (v > 0) {
		send_exec_event(v, name, file, digest, len, false);
		return -EPERM;
	}
	if (audit > 0)
		send_exec_event(audit, name, file, digest, len, true);
	return 0;
}

/* Whether any rule can name a program. */
static bool program_rules_apply(void)
{
	return atomic_read(&num_block_hash) > 0 ||
	       zt_list_count(&zt_block_prog_info) > 0 ||
	       zt_list_count(&zt_block_prog) > 0;
}

/*
 * The names exec was given for the program and its #! interpreter: a
 * listed link name refuses even when its target changed.
 */
static int judge_exec_names(struct linux_binprm *bprm, const char *path)
{
	const char *names[] = { bprm->filename, bprm->interp };
	bool audit = READ_ONCE(zt_audit_lists) & ZT_LIST_PROG;
	int i, v;

	if (zt_list_count(&zt_block_prog) <= 0)
		return 0;
	for (i = 0; i < ARRAY_SIZE(names); i++) {
		if (!names[i] || (path && !strcmp(names[i], path)))
			continue;
		v = strict_identity_name_verdict(false, 0, 0, names[i],
						 ZT_LIST_PROG);
		if (v > 0)
			return refuse_exec(audit ? 0 : v, audit ? v : 0,
					   names[i], NULL, NULL);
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
	int v = 0, audit = 0, ret;

	if (!READ_ONCE(g_strict) || !program_rules_apply())
		return 0;
	if (!rec)
		return -ENOMEM;
	if (!judged || listed)
		v = is_strict_block(rec, file, audited_lists(false), &audit);
	if (v > 0)
		return refuse_exec(v, 0, exec_record_name(rec), file, rec);
	/* An enforced name refuses what only an audited list named. */
	ret = judge_exec_names(bprm, rec->path);
	if (!ret)
		refuse_exec(0, audit, exec_record_name(rec), file, rec);
	return ret;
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
	/* The exec can still fail here: a mark it cannot record fails it. */
	if (user && !ret && listed)
		ret = proc_mark(task_tgid_nr(current));
	/* Without memory the process is recorded at its first check. */
	if (user && !ret && rec)
		commit_exec_record(rec);
	exec_record_free(rec);
	fh_leave(&frame);
	return ret;
}

/* ---- files opened by listed interpreters ---- */

#define OPEN_FN "fh_handler_security_file_post_open"

/* Whether the process's recorded program is a listed interpreter. */
static bool current_runs_interp(int pid)
{
	const struct proc_record *rec;
	bool is = false, derived = false;

again:
	rcu_read_lock();
	rec = proc_find(pid);
	if (rec && !READ_ONCE(rec->program))
		rec = NULL;
	if (rec)
		is = exist_interp(rec->dev, rec->ino, proc_path(rec));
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
 * once; a flag names the open while the mark is made. An open whose mark
 * cannot be recorded fails.
 */
static int mark_open(struct file *file, const char *name)
{
	struct interp_open_flag mark = {
		.pid = task_tgid_nr(current), .file = file,
	};

	pr_debug("zentrope: %s Find interp is opening block_prog file:%s file:%p\n",
		 OPEN_FN, name, file);
	flag_open(&mark, name);
	delete_flag_interp_prog_opened_block_prog_list(&mark);
	return proc_mark(mark.pid);
}

/*
 * A file run as a program (@exec) or read by a listed interpreter: 0,
 * -EPERM when strict refuses it, -ENOMEM when it cannot be judged. With
 * strict off, a listed file marks the process: an exec's once it has
 * committed, an interpreter's at once. A path that cannot be had (too
 * long) leaves the other facts to judge. What only audited lists name is
 * reported under strict and marks nothing; an interpreter's open is
 * audited while the interpreter list is.
 */
static int judge_program_file(struct file *file, bool exec)
{
	struct exec_record *rec;
	const char *name;
	int v, audit, ret = 0;

	rec = exec_record_alloc();
	if (!rec)
		return -ENOMEM;
	/* An exec's facts make its records; an interpreter's only judge. */
	identify_binary(rec, file, (exec ? ZT_FACT_NAME : 0) |
			(atomic_read(&num_block_hash) > 0 ? ZT_FACT_DIGEST : 0));
	name = exec_record_name(rec);
	v = is_strict_block(rec, file, audited_lists(!exec), &audit);
	if (READ_ONCE(g_strict))
		ret = refuse_exec(v, audit, name, file, rec);
	if (ret)
		goto out;
	if (exec) {
		/* A listed interpreter is judged by what it opens, as it runs. */
		exec_facts_put(rec, file, v > 0 &&
			       !exist_interp(rec->id.dev, rec->id.ino, name));
		rec = NULL;
	} else if (v > 0) {
		ret = mark_open(file, name);
	}
out:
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
	if (zt_list_count(&zt_interp_prog) <= 0 ||
	    !current_runs_interp(task_tgid_nr(current)) || !program_rules_apply())
		return 0;
	return judge_program_file(file, false);
}

static int fh_security_file_open(struct file *file)
{
	return FH_GUARD(real_security_file_open, judge_file_open(file), file);
}

/* ---- what an exec of a file would meet, asked from user space ---- */

static const char *const rule_words[] = {
	[STRICT_BLOCK_NONE] = "none", [STRICT_BLOCK_HASH] = "hash",
	[STRICT_BLOCK_INFO] = "identity", [STRICT_BLOCK_NAME] = "name",
};

/* The entry of the rule @v that names @rec (or @given), as its list reads. */
static void rule_entry(int v, const struct exec_record *rec,
		       const char *given, char *out, int size)
{
	const char *name = given ?: exec_record_name(rec);
	const struct zt_key file = zt_file_key(rec->id.dev, rec->id.ino);
	const struct zt_rule *info;

	switch (v) {
	case STRICT_BLOCK_HASH:
		translate_hash_hex(out, size, rec->id.digest, rec->id.len);
		return;
	case STRICT_BLOCK_INFO:
		rcu_read_lock();
		info = zt_list_find(&zt_block_prog_info, &file);
		strscpy(out, info ? info->data : "-", size);
		rcu_read_unlock();
		return;
	case STRICT_BLOCK_NAME:
		strscpy(out, zt_list_has_name(&zt_block_prog, name) ? name :
			     zt_basename(name), size);
		return;
	}
	strscpy(out, "-", size);
}

/*
 * The rule an exec of the file @rec describes, started as @path, meets:
 * refused or audited, as the exec check judges under strict, or none.
 */
static int exec_query_verdict(struct exec_record *rec, struct file *file,
			      const char *path, const char **given,
			      bool *audited)
{
	unsigned int audit_lists = audited_lists(false);
	int v, audit;

	*given = NULL;
	v = is_strict_block(rec, file, audit_lists, &audit);
	if (v > 0)
		return v;
	if (strcmp(path, exec_record_name(rec)) &&
	    strict_identity_name_verdict(false, 0, 0, path, ZT_LIST_PROG)) {
		*given = path;
		*audited = audit_lists & ZT_LIST_PROG;
		return STRICT_BLOCK_NAME;
	}
	*audited = audit > 0;
	return audit;
}

/*
 * @path opened to be read, when it is a regular file (what exec runs): no
 * device is opened, and no FIFO waited on.
 */
static struct file *open_regular(const char *path)
{
	struct path p;
	bool reg;
	int ret;

	ret = kern_path(path, LOOKUP_FOLLOW, &p);
	if (ret)
		return ERR_PTR(ret);
	reg = d_is_reg(p.dentry);
	path_put(&p);
	if (!reg)
		return ERR_PTR(-EACCES);
	return filp_open(path, O_RDONLY | O_LARGEFILE | O_NONBLOCK | O_NOCTTY, 0);
}

int exec_verdict_query(const char *path, char *out, int size)
{
	char digest[SHA1_HEX_LEN + 1] = "-";
	struct exec_record *rec;
	const char *given;
	bool audited = false;
	struct file *file;
	int v, n;

	file = open_regular(path);
	if (IS_ERR(file))
		return PTR_ERR(file);
	rec = exec_record_alloc();
	if (!rec) {
		fput(file);
		return -ENOMEM;
	}
	identify_binary(rec, file, ZT_FACTS_ALL);
	v = exec_query_verdict(rec, file, path, &given, &audited);
	if (rec->id.len > 0)
		translate_hash_hex(digest, sizeof(digest), rec->id.digest,
				   rec->id.len);
	n = scnprintf(out, size, "%s %s %s ",
		      !v ? "allowed" : audited ? "audited" : "refused",
		      rule_words[v], digest);
	rule_entry(v, rec, given, out + n, size - n - 1);
	n += strlen(out + n);
	out[n] = '\n';
	out[n + 1] = '\0';
	exec_record_free(rec);
	fput(file);
	return 0;
}

FH_CHECK(fh_bprm_creds_from_file, security_bprm_creds_from_file);
FH_CHECK(fh_security_file_open, security_file_open);

const struct ftrace_hook exec_hooks[EXEC_HOOKS] __initconst = {
	HOOK("security_file_open", fh_security_file_open,
	     real_security_file_open),
	HOOK("security_bprm_creds_from_file", fh_bprm_creds_from_file,
	     real_bprm_creds_from_file),
};
