/* SPDX-License-Identifier: GPL-2.0 */
/*
 * A process's records of its program, gathered from the program's file.
 * Everything here may sleep (hashing reads the file).
 */
#ifndef ZENTROPE_EXEC_RECORD_H
#define ZENTROPE_EXEC_RECORD_H

#include <linux/types.h>
#include <linux/limits.h>
#include <linux/list.h>

#include "utils.h"

struct file;

/* What the exec check learns of the program being started. */
struct exec_ident {
	u8 digest[SHA1_DIGEST_LEN];
	int len;
	int hashed;
	u32 dev;
	u64 ino;
};

/*
 * The facts of one file that the rules ask about, and the records an
 * exec will leave, written only once it can no longer fail: a process
 * whose exec fails goes on running its old program, and keeps the records
 * of that one. @path points into the work area, or is NULL when the path
 * cannot be had (longer than PATH_MAX): the other facts still judge.
 */
struct exec_record {
	struct hlist_node link;		/* in the facts of execs in progress */
	int tid;
	const struct file *file;	/* the file the facts are of */
	bool listed;			/* the exec met a listed file */
	const char *how;
	const char *path;
	struct exec_ident id;
	char short_name[NAME_MAX + 1];
	char *work;			/* PATH_MAX bytes */
};

/* The device and inode number records and rules name a file by. */
void file_identity(struct file *file, u32 *dev, u64 *ino);

/*
 * The facts of @file: its path (in the work area), identity, and those of
 * @facts: its digest, its short name (had anyway when the path is not;
 * else the rules see the path's last component).
 */
#define ZT_FACT_DIGEST 1
#define ZT_FACT_NAME 2
#define ZT_FACTS_ALL (ZT_FACT_DIGEST | ZT_FACT_NAME)
void identify_binary(struct exec_record *rec, struct file *file,
		     unsigned int facts);

/* The path, or the short name when the path cannot be had. */
const char *exec_record_name(const struct exec_record *rec);

/* Writes @rec as the current process's records. */
void commit_exec_record(const struct exec_record *rec);

/*
 * The facts of the last file an exec in progress opened to run, kept for
 * the exec's commit so that it need not gather them again, and whether a
 * listed file was met on the way (each file of a #! chain, the ELF
 * interpreter). The exec's first open starts them afresh; the commit
 * takes them; a failed exec, or the task's end, drops them.
 */
struct exec_record *exec_record_alloc(void);
void exec_record_free(struct exec_record *rec);
/* Takes @rec, the facts of @file, for the current task. */
void exec_facts_put(struct exec_record *rec, const struct file *file,
		    bool listed);
/*
 * The current task's facts (NULL when none, or not of @file: then freed),
 * and in *@listed whether its exec met a listed file.
 */
struct exec_record *exec_facts_take(const struct file *file, bool *listed);
void exec_facts_drop(int tid);
/* Frees every entry; at unload, once no hook runs. */
void exec_facts_exit(void);

/*
 * Records the current process's program from its executable, for a
 * process that has no record (it was started before the module was
 * loaded, or an allocation failed): 0 or -errno.
 */
int record_current_exe(void);

#endif /* ZENTROPE_EXEC_RECORD_H */
