// SPDX-License-Identifier: GPL-2.0
/*
 * The text command language of the control entries: "ADD ", "DEL " and
 * "CLEAR" over a rule list, whose descriptor parses the tokens, or over
 * the digest store.
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/errno.h>

#include "zentrope_cmd.h"
#include "rule_lists.h"
#include "proc_lists.h"
#include "block_hash.h"
#include "utils.h"
#include "fileid.h"

#define HASH_TEXT_USED 128
#define HASH_BIN_MAX 64

/* ---- command words ---- */

typedef int (*token_fn)(void *target, char *tok, bool add);

static int run_tokens(token_fn token, void *target, char *text, bool add)
{
	char *tok;
	int ret;

	/* Only a single space separates: runs of them give empty tokens. */
	while ((tok = strsep(&text, " ")) != NULL) {
		if (!*tok)
			continue;
		ret = token(target, tok, add);
		if (add && ret < 0)
			return ret;
	}
	return 0;
}

/*
 * A command is the first line of a write. One longer than the command
 * buffer would be cut and its last token taken for another: refuse it.
 */
bool zt_command_fits(const char *text, size_t len)
{
	size_t n = min_t(size_t, len, CMD_TEXT_MAX);

	if (len < CMD_TEXT_MAX)
		return true;
	return memchr(text, '\n', n) || memchr(text, '\0', n);
}

/* The command's words; 1 for "CLEAR", which the caller runs. */
static int run_words(token_fn token, void *target, char *cmd)
{
	if (!strncasecmp(cmd, "ADD ", 4))
		return run_tokens(token, target, cmd + 4, true);
	if (!strncasecmp(cmd, "DEL ", 4))
		return run_tokens(token, target, cmd + 4, false);
	if (!strncasecmp(cmd, "CLEAR", 5))
		return 1;
	return -EINVAL;
}

/* ---- the rule lists ---- */

/*
 * A failure rolls back only a path this call added: a path listed before
 * must stay blocked.
 */
static int rules_add(struct zt_list *l, const struct zt_key *key)
{
	int added, ret;

	added = zt_list_add(l, key);
	if (added < 0 || !l->files || (!key->dev && !key->ino))
		return min(added, 0);
	ret = zt_list_add(l->files, key);
	if (ret < 0 && added)
		zt_list_del(l, key);
	return min(ret, 0);
}

/* A file moved or removed since is found by the path it was listed as. */
static int rules_del(struct zt_list *l, const struct zt_key *key)
{
	if (zt_list_del(l, key) >= 0 && l->files)
		zt_list_del(l->files, key);
	return 0;
}

/* The lookup found that @tok names no file, rather than failing. */
static bool names_no_file(int err)
{
	return err == -ENOENT || err == -ENOTDIR || err == -ENAMETOOLONG ||
	       err == -ELOOP || err == -EACCES;
}

/*
 * A path that names an existing file is also listed by its identity, so a
 * renamed or hard-linked copy stays blocked; one that names none, by its
 * name alone. A lookup that fails (for memory, say) fails the ADD: listed
 * by name alone, the file's other names would pass. A DEL goes on by name.
 */
static int list_token(void *target, char *tok, bool add)
{
	struct zt_list *l = target;
	union zt_key_buf buf;
	struct zt_key key;
	int ret;

	ret = zt_list_parse(l, tok, &key, &buf);
	if (ret)
		return ret;
	if (l->files || l->file_ids) {
		ret = zt_path_identity(tok, &key.dev, &key.ino);
		if (ret && add && !names_no_file(ret))
			return ret;
		if (ret)
			key.dev = key.ino = 0;
	}
	return add ? rules_add(l, &key) : rules_del(l, &key);
}

int zt_list_command(struct zt_list *l, char *cmd)
{
	int ret = run_words(list_token, l, cmd);

	if (ret != 1)
		return ret;
	ret = zt_list_clear(l);
	if (!ret && l->files)
		ret = zt_list_clear(l->files);
	return ret;
}

/* ---- the digest store ---- */

static int hash_token(void *target, char *tok, bool add)
{
	u8 digest[HASH_BIN_MAX];
	char *hex = strsep(&tok, ":");
	int n;

	if (add && atomic_read(&num_block_hash) > BLOCK_HASH_MAX - 1)
		return -ENOSPC;
	if (!hex[0])
		return -EINVAL;
	/* A file size may follow the colon; the store has no use for it. */
	n = translate_hash_bin(digest, sizeof(digest), hex,
			       min_t(int, strlen(hex), HASH_TEXT_USED));
	if (n <= 0)
		return -EINVAL;
	if (add)
		return update_block_hash(digest, n);
	delete_block_hash(digest, n);
	return 0;
}

int zt_hash_command(char *cmd)
{
	int ret = run_words(hash_token, NULL, cmd);

	return ret == 1 ? clear_block_hash_nowait() : ret;
}

int dump_list_changes(char *buf, int size)
{
	if (!buf || size <= 0)
		return -EINVAL;
	return scnprintf(buf, size,
			 "block_prog %lu\n"
			 "block_hash %lu\n"
			 "interp_prog %lu\n"
			 "block_url %lu\n"
			 "block_port %lu\n"
			 "block_ipv4 %lu\n"
			 "block_ipv6 %lu\n",
			 zt_list_changes(&zt_block_prog), block_hash_changes(),
			 zt_list_changes(&zt_interp_prog),
			 zt_list_changes(&zt_block_url),
			 zt_list_changes(&zt_block_port),
			 zt_list_changes(&zt_block_ipv4),
			 zt_list_changes(&zt_block_ipv6));
}

int dump_private_data(char *buf, int size)
{
	int n;

	if (!buf || size <= 0)
		return -EINVAL;
	n = scnprintf(buf, size,
		      "num_block_prog:%d\n"
		      "num_block_prog_info:%d\n"
		      "num_block_hash:%d\n"
		      "num_block_url:%d\n"
		      "num_block_ipv4:%d\n"
		      "num_block_ipv6:%d\n"
		      "num_interp_prog:%d\n"
		      "num_pid_prog_pair_list:%d\n"
		      "num_pid_prog_pair_short_list:%d\n"
		      "num_interp_prog_opened_block_prog_list:%d\n"
		      "num_flag_interp_prog_opened_block_prog_list:%d\n",
		      zt_list_count(&zt_block_prog),
		      zt_list_count(&zt_block_prog_info),
		      atomic_read(&num_block_hash),
		      zt_list_count(&zt_block_url),
		      zt_list_count(&zt_block_ipv4),
		      zt_list_count(&zt_block_ipv6),
		      zt_list_count(&zt_interp_prog),
		      atomic_read(&num_pid_prog_pair_list),
		      atomic_read(&num_pid_prog_pair_short_list),
		      atomic_read(&num_interp_prog_opened_block_prog_list),
		      atomic_read(&num_flag_interp_prog_opened_block_prog_list));
	return n;
}
