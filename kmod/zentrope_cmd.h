/* SPDX-License-Identifier: GPL-2.0 */
#ifndef ZENTROPE_CMD_H
#define ZENTROPE_CMD_H

#include <linux/types.h>

struct zt_list;

/* A command is one line of at most CMD_TEXT_MAX - 1 characters. */
#define CMD_TEXT_MAX 131072

bool zt_command_fits(const char *text, size_t len);
/* A command on a rule list: 0 or the first failed ADD token's -errno. */
int zt_list_command(struct zt_list *l, char *cmd);
/* The same on the digest store. */
int zt_hash_command(char *cmd);

int dump_private_data(char *buf, int size);
/*
 * "<entry> <n>" a line: how many changes each entry's list has seen, so
 * that a reader can tell a list it read before is still the same.
 */
int dump_list_changes(char *buf, int size);

#endif /* ZENTROPE_CMD_H */
