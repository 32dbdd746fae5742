/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Program enforcement: the exec check and the open check of listed
 * interpreters.
 */
#ifndef ZENTROPE_EXEC_H
#define ZENTROPE_EXEC_H

#include "ftrace_hook.h"

/* The strict switch. */
extern int g_strict;

/*
 * What an exec of the file at @path would meet, whatever strict says:
 * "<refused|audited|allowed> <hash|identity|name|none> <digest|-> <entry|->\n"
 * into @out, the entry being the rule as its list reads it. 0 or -errno
 * of the file's open, which is the caller's.
 */
int exec_verdict_query(const char *path, char *out, int size);

#define EXEC_HOOKS 2
extern const struct ftrace_hook exec_hooks[EXEC_HOOKS];

#endif /* ZENTROPE_EXEC_H */
