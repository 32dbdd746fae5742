/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The rule lists. Each is one struct zt_list: a descriptor (how a token
 * becomes a key, how a rule prints, the limit it counts against) over a
 * keyed set. One add, delete, find, read and clear serve every list.
 */
#ifndef ZENTROPE_RULE_LISTS_H
#define ZENTROPE_RULE_LISTS_H

#include <linux/types.h>
#include <linux/atomic.h>
#include <linux/string.h>

#include "keyed_set.h"
#include "utils.h"
#include "zentrope_ctl.h"

#define RULE_LIST_MAX ZT_RULE_LIST_MAX
#define MEM_BLOCK_PROG_MAX ZT_PROG_NAME_BYTES_MAX

/* How a list finds its rules. */
enum zt_key_type {
	ZT_KEY_BYTES,		/* by their bytes */
	ZT_KEY_DOMAIN,		/* by their bytes; lookups in any case */
	ZT_KEY_FILE,		/* by the identity of the file they named */
};

/* What a rule is added, removed or looked up by. */
struct zt_key {
	const void *data;	/* a name (without its NUL), address or port */
	u32 len;
	u32 dev;		/* the file a path names, or 0 and 0 */
	u64 ino;
};

/* One rule: its bytes and, for a path, the file it named when listed. */
struct zt_rule {
	struct zt_set_node node;
	u64 ino;
	u32 dev;
	u32 len;
	char data[];		/* NUL-terminated */
};

/* Where a token's key is parsed to when it is not the token itself. */
union zt_key_buf {
	u8 addr[16];
	u32 port;		/* network byte order, zero-extended */
	char domain[URL_BUF_SIZE];
};

/* A limit shared by the lists that count against it. */
struct zt_quota {
	atomic_t used;
	int max;
};

struct zt_list {
	const char *name;
	enum zt_key_type type;
	/* Token to key, into @buf where needed: 0 or -EINVAL. */
	int (*parse)(char *tok, struct zt_key *key, union zt_key_buf *buf);
	/* One rule's line, with snprintf()'s return; 0 prints nothing. */
	int (*print)(char *out, size_t size, const struct zt_rule *r);
	struct zt_quota *quota;		/* entries */
	struct zt_quota *bytes;		/* their bytes, or NULL */
	/*
	 * Paths are also listed by the file they name: as rules of @files,
	 * or as identities counted in @file_ids by the paths naming them.
	 */
	struct zt_list *files;
	struct zt_set *file_ids;

	struct zt_set set;
	atomic_t count;
	/*
	 * Under the set's lock: the text's length, the changes made (read
	 * without it) and where the last read stopped.
	 */
	size_t text_len;
	unsigned long gen;
	unsigned long cursor_gen;
	size_t cursor_pos;
	struct zt_set_node *cursor;
};

extern struct zt_list zt_block_prog, zt_block_prog_info, zt_interp_prog,
	zt_block_url, zt_block_port, zt_block_ipv4, zt_block_ipv6;

static inline int zt_list_count(const struct zt_list *l)
{
	return atomic_read(&l->count);
}

/* Changes made to @l and to the rules of its files. */
static inline unsigned long zt_list_changes(const struct zt_list *l)
{
	unsigned long n = READ_ONCE(l->gen);

	return l->files ? n + READ_ONCE(l->files->gen) : n;
}

static inline struct zt_key zt_name_key(const char *name)
{
	return (struct zt_key){ .data = name, .len = name ? (u32)strlen(name) : 0 };
}

static inline struct zt_key zt_bytes_key(const void *data, u32 len)
{
	return (struct zt_key){ .data = data, .len = len };
}

static inline struct zt_key zt_file_key(u32 dev, u64 ino)
{
	return (struct zt_key){ .dev = dev, .ino = ino };
}

int zt_list_parse(const struct zt_list *l, char *tok,
		  struct zt_key *key, union zt_key_buf *buf);
/* 1 added, 0 present, -ENOSPC over the limit, -ENOMEM, -EINTR, -EINVAL. */
int zt_list_add(struct zt_list *l, const struct zt_key *key);
/*
 * 1 removed, 0 absent, -EINTR. A list keyed by files also finds a rule by
 * the name it was listed under (@key's data), for a file moved or removed.
 */
int zt_list_del(struct zt_list *l, const struct zt_key *key);
/* 0 or -EINTR. */
int zt_list_clear(struct zt_list *l);
/*
 * Up to @size bytes of the list's text (its rules' lines, newest first)
 * from *@pos into @out; *@pos is left relative to the text's end. The
 * bytes copied, or -errno.
 */
int zt_list_read(struct zt_list *l, loff_t *pos, char *out, size_t size);

/*
 * Lookups, for hooks in any context: under RCU, never sleeping, one hashed
 * probe whatever a list's length. zt_list_find()'s caller holds
 * rcu_read_lock() for as long as it uses the rule.
 */
const struct zt_rule *zt_list_find(struct zt_list *l, const struct zt_key *key);
bool zt_list_contains(struct zt_list *l, const struct zt_key *key);
/* Whether a path in @l (with file_ids) named the file @dev, @ino. */
bool zt_list_names_file(struct zt_list *l, u32 dev, u64 ino);

static inline bool zt_list_has_name(struct zt_list *l, const char *name)
{
	const struct zt_key key = zt_name_key(name);

	return name && zt_list_contains(l, &key);
}

/* Empties every list, whatever signals the caller has pending. */
void rule_lists_exit(void);

#endif /* ZENTROPE_RULE_LISTS_H */
