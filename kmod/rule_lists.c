// SPDX-License-Identifier: GPL-2.0
/*
 * The rule lists: hooks look rules up under RCU without waiting, the
 * control files and the unload path change them one writer at a time, and
 * reads list them newest first. What differs between lists is in their
 * descriptors at the end of this file.
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/mm.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/inet.h>
#include <linux/build_bug.h>
#include <linux/byteorder/generic.h>
#include <linux/ctype.h>
#include <linux/stringhash.h>

#include "rule_lists.h"

#define RELAX_EVERY 1000
#define LIST_GFP (GFP_KERNEL | __GFP_NOWARN)

/* The set frees elements through their first member. */
static_assert(offsetof(struct zt_rule, node) == 0);

static struct zt_rule *rule_of(const struct zt_set_node *n)
{
	return container_of(n, struct zt_rule, node);
}

/* ---- keys ---- */

static u32 file_hash(u32 dev, u64 ino)
{
	return dev ^ (u32)ino ^ (u32)(ino >> 32);
}

/* Folded as strncasecmp() folds, so names it calls equal share a hash. */
static u32 domain_hash(const struct zt_key *key)
{
	const char *s = key->data;
	char folded[URL_BUF_SIZE];
	u32 i;

	for (i = 0; i < key->len && i < URL_MAX_ENCODED; i++)
		folded[i] = tolower(s[i]);
	return full_name_hash(NULL, folded, i);
}

/* A port or an IPv4 address is its own hash: the set mixes it anyway. */
static u32 key_hash(const struct zt_list *l, const struct zt_key *key)
{
	u32 v;

	switch (l->type) {
	case ZT_KEY_FILE:
		return file_hash(key->dev, key->ino);
	case ZT_KEY_DOMAIN:
		return domain_hash(key);
	default:
		if (key->len != sizeof(v))
			return full_name_hash(NULL, key->data, key->len);
		memcpy(&v, key->data, sizeof(v));
		return v;
	}
}

static bool eq_bytes(const struct zt_set_node *n, const void *key)
{
	const struct zt_key *k = key;
	const struct zt_rule *r = rule_of(n);

	return r->len == k->len && !memcmp(r->data, k->data, k->len);
}

static bool eq_nocase(const struct zt_set_node *n, const void *key)
{
	const struct zt_key *k = key;
	const struct zt_rule *r = rule_of(n);

	return r->len == k->len && !strncasecmp(r->data, k->data, k->len);
}

static bool eq_file(const struct zt_set_node *n, const void *key)
{
	const struct zt_key *k = key;
	const struct zt_rule *r = rule_of(n);

	return r->dev == k->dev && r->ino == k->ino;
}

static bool key_valid(const struct zt_list *l, const struct zt_key *key)
{
	return key && (l->type == ZT_KEY_FILE || (key->data && key->len));
}

/* The rule equal to @key as writers see it: domains in their own case. */
static struct zt_set_node *find_exact(struct zt_list *l, u32 hash,
				      const struct zt_key *key)
{
	if (l->type == ZT_KEY_FILE)
		return zt_set_find(&l->set, hash, eq_file, key);
	return zt_set_find(&l->set, hash, eq_bytes, key);
}

static __always_inline const struct zt_rule *
find_rule(struct zt_list *l, const struct zt_key *key)
{
	u32 hash = key_hash(l, key);
	struct zt_set_node *n;

	/* One case per type, so each compare is a direct call. */
	switch (l->type) {
	case ZT_KEY_FILE:
		n = zt_set_find(&l->set, hash, eq_file, key);
		break;
	case ZT_KEY_DOMAIN:
		n = zt_set_find(&l->set, hash, eq_nocase, key);
		break;
	default:
		n = zt_set_find(&l->set, hash, eq_bytes, key);
		break;
	}
	return n ? rule_of(n) : NULL;
}

const struct zt_rule *zt_list_find(struct zt_list *l, const struct zt_key *key)
{
	return find_rule(l, key);
}

bool zt_list_contains(struct zt_list *l, const struct zt_key *key)
{
	bool found;

	if (zt_list_count(l) <= 0 || !key_valid(l, key))
		return false;
	rcu_read_lock();
	found = find_rule(l, key);
	rcu_read_unlock();
	return found;
}

int zt_list_parse(const struct zt_list *l, char *tok, struct zt_key *key,
		  union zt_key_buf *buf)
{
	if (!l->parse || !tok)
		return -EINVAL;
	memset(key, 0, sizeof(*key));
	return l->parse(tok, key, buf);
}

/* ---- the identities a list's paths named, counted by those paths ---- */

struct file_id {
	struct zt_set_node node;
	u64 ino;
	u32 dev;
	unsigned int paths;
};
static_assert(offsetof(struct file_id, node) == 0);

static bool file_id_eq(const struct zt_set_node *n, const void *key)
{
	const struct file_id *e = container_of(n, struct file_id, node);
	const struct zt_key *k = key;

	return e->dev == k->dev && e->ino == k->ino;
}

static struct file_id *file_id_find(struct zt_set *ids, const struct zt_key *k)
{
	struct zt_set_node *n;

	n = zt_set_find(ids, file_hash(k->dev, k->ino), file_id_eq, k);
	return n ? container_of(n, struct file_id, node) : NULL;
}

/*
 * Under the list's lock: one more path for @ref's file; 0 or -ENOMEM (the
 * set's first table). Takes @ref, and frees it unless it was linked.
 */
static int file_id_get(struct zt_set *ids, struct file_id *ref)
{
	const struct zt_key k = zt_file_key(ref->dev, ref->ino);
	struct file_id *e;
	int ret = 0;

	zt_set_lock_always(ids);
	e = file_id_find(ids, &k);
	if (e) {
		e->paths++;
	} else {
		ref->paths = 1;
		ret = zt_set_link(ids, &ref->node, file_hash(k.dev, k.ino));
		if (!ret)
			ref = NULL;
	}
	zt_set_unlock(ids);
	kfree(ref);
	return ret;
}

static void file_id_put(struct zt_set *ids, const struct zt_rule *r)
{
	const struct zt_key k = zt_file_key(r->dev, r->ino);
	struct file_id *e;

	if (!ids || (!r->dev && !r->ino))
		return;
	zt_set_lock_always(ids);
	e = file_id_find(ids, &k);
	if (e && !--e->paths)
		zt_set_unlink(ids, &e->node);
	zt_set_unlock(ids);
}

bool zt_list_names_file(struct zt_list *l, u32 dev, u64 ino)
{
	const struct zt_key k = zt_file_key(dev, ino);
	bool found;

	if (!l->file_ids || !dev || !ino || zt_list_count(l) <= 0)
		return false;
	rcu_read_lock();
	found = file_id_find(l->file_ids, &k);
	rcu_read_unlock();
	return found;
}

/* ---- changes ---- */

static int charge(struct zt_quota *q, int n)
{
	if (!q)
		return 0;
	if (atomic_add_return(n, &q->used) <= q->max)
		return 0;
	atomic_sub(n, &q->used);
	return -ENOSPC;
}

static void uncharge(struct zt_quota *q, int n)
{
	if (q)
		atomic_sub(n, &q->used);
}

static int line_len(const struct zt_list *l, const struct zt_rule *r)
{
	return max(l->print(NULL, 0, r), 0);
}

/* Under the lock: 1 linked, 0 present, -ENOMEM. Takes @ref. */
static int link_locked(struct zt_list *l, struct zt_rule *r,
		       struct file_id *ref, const struct zt_key *key)
{
	u32 hash = key_hash(l, key);
	int ret;

	if (find_exact(l, hash, key)) {
		kfree(ref);
		return 0;
	}
	/* The identity first: a path listed without it would lose its links. */
	if (ref) {
		ret = file_id_get(l->file_ids, ref);
		if (ret)
			return ret;
	}
	ret = zt_set_link(&l->set, &r->node, hash);
	if (ret) {
		file_id_put(l->file_ids, r);
		return ret;
	}
	l->text_len += line_len(l, r);
	WRITE_ONCE(l->gen, l->gen + 1);
	return 1;
}

static void unlink_locked(struct zt_list *l, struct zt_set_node *n)
{
	struct zt_rule *r = rule_of(n);

	file_id_put(l->file_ids, r);
	l->text_len -= line_len(l, r);
	WRITE_ONCE(l->gen, l->gen + 1);
	uncharge(l->bytes, r->len + 1);
	uncharge(l->quota, 1);
	zt_set_unlink(&l->set, n);
}

static struct zt_rule *new_rule(const struct zt_key *key)
{
	struct zt_rule *r = kzalloc(sizeof(*r) + key->len + 1, LIST_GFP);

	if (!r)
		return NULL;
	r->dev = key->dev;
	r->ino = key->ino;
	r->len = key->len;
	if (key->len)
		memcpy(r->data, key->data, key->len);
	return r;
}

/* Memory is taken before the lock, so writers never sleep for it in it. */
int zt_list_add(struct zt_list *l, const struct zt_key *key)
{
	struct file_id *ref = NULL;
	struct zt_rule *r = NULL;
	int ret;

	if (!key_valid(l, key))
		return -EINVAL;
	ret = charge(l->quota, 1);
	if (ret)
		return ret;
	ret = charge(l->bytes, key->len + 1);
	if (ret)
		goto uncharge_entry;
	ret = -ENOMEM;
	if (l->file_ids && (key->dev || key->ino)) {
		ref = kzalloc(sizeof(*ref), LIST_GFP);
		if (!ref)
			goto uncharge_bytes;
		ref->dev = key->dev;
		ref->ino = key->ino;
	}
	r = new_rule(key);
	if (!r)
		goto free;
	ret = zt_set_lock(&l->set);
	if (ret)
		goto free;
	ret = link_locked(l, r, ref, key);
	ref = NULL;
	zt_set_unlock(&l->set);
	if (ret > 0)
		return ret;
free:
	kfree(r);
	kfree(ref);
uncharge_bytes:
	uncharge(l->bytes, key->len + 1);
uncharge_entry:
	uncharge(l->quota, 1);
	return ret;
}

/* A rule keyed by a file that is gone is still found by its path. */
static struct zt_set_node *find_by_name(struct zt_list *l,
					const struct zt_key *key)
{
	struct zt_set_node *n;

	if (!key->len)
		return NULL;
	zt_set_for_each(n, &l->set) {
		if (eq_bytes(n, key))
			return n;
	}
	return NULL;
}

int zt_list_del(struct zt_list *l, const struct zt_key *key)
{
	struct zt_set_node *n;

	if (!key_valid(l, key))
		return -EINVAL;
	if (zt_set_lock(&l->set))
		return -EINTR;
	n = find_exact(l, key_hash(l, key), key);
	if (!n && l->type == ZT_KEY_FILE)
		n = find_by_name(l, key);
	if (n)
		unlink_locked(l, n);
	zt_set_unlock(&l->set);
	return n ? 1 : 0;
}

static void clear_locked(struct zt_list *l)
{
	struct zt_set_node *n;
	int bytes = 0;

	if (!zt_list_count(l))
		return;
	if (l->bytes) {
		zt_set_for_each(n, &l->set)
			bytes += rule_of(n)->len + 1;
		uncharge(l->bytes, bytes);
	}
	uncharge(l->quota, zt_list_count(l));
	zt_set_clear_locked(&l->set);
	/* The identities go with their paths. */
	if (l->file_ids) {
		zt_set_lock_always(l->file_ids);
		zt_set_clear_locked(l->file_ids);
		zt_set_unlock(l->file_ids);
	}
	l->text_len = 0;
	WRITE_ONCE(l->gen, l->gen + 1);
}

int zt_list_clear(struct zt_list *l)
{
	if (zt_set_lock(&l->set))
		return -EINTR;
	clear_locked(l);
	zt_set_unlock(&l->set);
	return 0;
}

/* ---- reads ---- */

/* The bytes of @r's line from @off, at most @room of them, into @out. */
static int copy_line(const struct zt_list *l, const struct zt_rule *r,
		     size_t len, size_t off, char *out, size_t room)
{
	size_t n = min(len - off, room);
	char *line;

	/* A whole line that fits with its terminator is printed in place. */
	if (!off && len < room)
		return l->print(out, room, r) < 0 ? -EINVAL : (int)len;
	line = kvmalloc(len + 1, GFP_KERNEL);
	if (!line)
		return -ENOMEM;
	l->print(line, len + 1, r);
	memcpy(out, line + off, n);
	kvfree(line);
	return n;
}

/*
 * Under the lock: the rule whose line holds byte @pos, and in @at where
 * that line starts. A read that goes on where the last one stopped starts
 * from its rule, unless the list changed in between.
 */
static struct zt_set_node *read_start(struct zt_list *l, size_t pos,
				      size_t *at)
{
	if (l->cursor && l->cursor_gen == l->gen && l->cursor_pos <= pos) {
		*at = l->cursor_pos;
		return l->cursor;
	}
	*at = 0;
	return list_first_entry(&l->set.order, struct zt_set_node, order);
}

int zt_list_read(struct zt_list *l, loff_t *pos, char *out, size_t size)
{
	struct zt_set_node *n;
	size_t at, len, want, done = 0;
	unsigned int lines = 0;
	int ret = 0;

	if (!out || *pos < 0)
		return -EINVAL;
	if (zt_set_lock(&l->set))
		return -EINTR;
	if (*pos >= l->text_len) {
		*pos -= l->text_len;
		goto out;
	}
	want = *pos;
	n = read_start(l, want, &at);
	list_for_each_entry_from(n, &l->set.order, order) {
		if (done == size)
			break;
		len = line_len(l, rule_of(n));
		if (at + len > want) {
			ret = copy_line(l, rule_of(n), len, want - at,
					out + done, size - done);
			if (ret < 0)
				break;
			done += ret;
			want += ret;
		}
		if (want < at + len)
			break;
		at += len;
		if (++lines % RELAX_EVERY == 0)
			cond_resched();
	}
	l->cursor = &n->order == &l->set.order ? NULL : n;
	l->cursor_pos = at;
	l->cursor_gen = l->gen;
	*pos = 0;
out:
	zt_set_unlock(&l->set);
	return ret < 0 ? ret : done;
}

/* ---- the lists ---- */

static int parse_name(char *tok, struct zt_key *key, union zt_key_buf *buf)
{
	*key = zt_name_key(tok);
	return key->len ? 0 : -EINVAL;
}

static int print_name(char *out, size_t size, const struct zt_rule *r)
{
	return snprintf(out, size, "%s\n", r->data);
}

static int print_file(char *out, size_t size, const struct zt_rule *r)
{
	return snprintf(out, size, "%s dev:%u,%u inode:%lu\n", r->data,
			r->dev >> 20, r->dev & 0xFFFFF, (unsigned long)r->ino);
}

static int parse_domain(char *tok, struct zt_key *key, union zt_key_buf *buf)
{
	memset(buf->domain, 0, sizeof(buf->domain));
	if (translate_url(buf->domain, URL_MAX_ENCODED, tok, strlen(tok)))
		return -EINVAL;
	*key = zt_bytes_key(buf->domain, strnlen(buf->domain, URL_BUF_SIZE));
	return key->len ? 0 : -EINVAL;
}

static int print_domain(char *out, size_t size, const struct zt_rule *r)
{
	char text[URL_BUF_SIZE] = "";

	if (recover_url(text, URL_MAX_ENCODED, r->data, r->len + 1))
		return 0;
	return snprintf(out, size, "%s\n", text);
}

/* Any decimal, taken modulo 65536; 0 is no port. */
static int parse_port(char *tok, struct zt_key *key, union zt_key_buf *buf)
{
	long long v;

	if (kstrtoll(tok, 10, &v) || v < 0)
		return -EINVAL;
	buf->port = htons((u16)v);
	*key = zt_bytes_key(&buf->port, sizeof(buf->port));
	return buf->port ? 0 : -EINVAL;
}

static int print_port(char *out, size_t size, const struct zt_rule *r)
{
	u32 port;

	memcpy(&port, r->data, sizeof(port));
	return snprintf(out, size, "%d\n", ntohs((u16)port));
}

typedef int (*pton_fn)(const char *src, int srclen, u8 *dst, int delim,
		       const char **end);

/* A whole token, an address of @size bytes. */
static int parse_addr(char *tok, struct zt_key *key, u8 *addr, u32 size,
		      pton_fn pton)
{
	int len = strlen(tok);
	const char *end;

	if (!pton(tok, len, addr, -1, &end) || end != tok + len)
		return -EINVAL;
	*key = zt_bytes_key(addr, size);
	return 0;
}

static int parse_ipv4(char *tok, struct zt_key *key, union zt_key_buf *buf)
{
	return parse_addr(tok, key, buf->addr, 4, in4_pton);
}

static int print_ipv4(char *out, size_t size, const struct zt_rule *r)
{
	char text[16];

	if (!inet_ntop4((const u8 *)r->data, text, sizeof(text)))
		return 0;
	return snprintf(out, size, "%s\n", text);
}

static int parse_ipv6(char *tok, struct zt_key *key, union zt_key_buf *buf)
{
	return parse_addr(tok, key, buf->addr, 16, in6_pton);
}

static int print_ipv6(char *out, size_t size, const struct zt_rule *r)
{
	char text[48];

	if (!inet_ntop6((const u8 *)r->data, text, sizeof(text)))
		return 0;
	return snprintf(out, size, "%s\n", text);
}

#define ZT_QUOTA(limit) { .used = ATOMIC_INIT(0), .max = (limit) }

static struct zt_quota prog_quota = ZT_QUOTA(RULE_LIST_MAX);
static struct zt_quota prog_bytes = ZT_QUOTA(MEM_BLOCK_PROG_MAX);
static struct zt_quota prog_info_quota = ZT_QUOTA(RULE_LIST_MAX);
static struct zt_quota interp_quota = ZT_QUOTA(RULE_LIST_MAX);
static struct zt_quota url_quota = ZT_QUOTA(RULE_LIST_MAX);
static struct zt_quota port_quota = ZT_QUOTA(RULE_LIST_MAX);
static struct zt_quota addr_quota = ZT_QUOTA(RULE_LIST_MAX);

static atomic_t num_interp_ids = ATOMIC_INIT(0);
static struct zt_set interp_ids =
	ZT_SET_INIT(interp_ids, &num_interp_ids, GFP_KERNEL, true);

#define ZT_LIST(list, ...)						\
struct zt_list zt_##list = {						\
	.name = #list,							\
	.set = ZT_SET_INIT(zt_##list.set, &zt_##list.count, GFP_KERNEL,	\
			   true),					\
	.count = ATOMIC_INIT(0),					\
	__VA_ARGS__							\
}

ZT_LIST(block_prog_info, .type = ZT_KEY_FILE, .print = print_file,
	.quota = &prog_info_quota);
ZT_LIST(block_prog, .parse = parse_name, .print = print_name,
	.quota = &prog_quota, .bytes = &prog_bytes,
	.files = &zt_block_prog_info);
ZT_LIST(interp_prog, .parse = parse_name, .print = print_name,
	.quota = &interp_quota, .file_ids = &interp_ids);
ZT_LIST(block_url, .type = ZT_KEY_DOMAIN, .parse = parse_domain,
	.print = print_domain, .quota = &url_quota);
ZT_LIST(block_port, .parse = parse_port, .print = print_port,
	.quota = &port_quota);
ZT_LIST(block_ipv4, .parse = parse_ipv4, .print = print_ipv4,
	.quota = &addr_quota);
ZT_LIST(block_ipv6, .parse = parse_ipv6, .print = print_ipv6,
	.quota = &addr_quota);

/*
 * At unload nothing may stay behind, so a signal to the removing process
 * must not cut the waits short; the frees queued here end before it
 * returns.
 */
void rule_lists_exit(void)
{
	struct zt_list *const lists[] = {
		&zt_block_prog, &zt_block_prog_info, &zt_interp_prog,
		&zt_block_url, &zt_block_port, &zt_block_ipv4, &zt_block_ipv6,
	};
	size_t i;

	for (i = 0; i < ARRAY_SIZE(lists); i++) {
		zt_set_lock_always(&lists[i]->set);
		clear_locked(lists[i]);
		zt_set_unlock(&lists[i]->set);
		zt_set_exit(&lists[i]->set);
	}
	zt_set_exit(&interp_ids);
	rcu_barrier();
}
