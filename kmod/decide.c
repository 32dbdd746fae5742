// SPDX-License-Identifier: GPL-2.0
/*
 * Program decisions. Lists whose count is 0 are skipped before any lookup
 * where the order of checks allows it: these run for processes that no
 * rule names far more often than for listed ones.
 */
#include <linux/kernel.h>
#include <linux/string.h>

#include "decide.h"
#include "proc_lists.h"
#include "zentrope_event.h"

int zt_audit_lists;

const char *zt_basename(const char *path)
{
	const char *slash = strrchr(path, '/');

	return slash ? slash + 1 : path;
}

int strict_identity_name_verdict(bool have_file, u32 dev, u64 ino,
				 const char *path, unsigned int lists)
{
	if (!(lists & ZT_LIST_PROG))
		return STRICT_BLOCK_NONE;
	const struct zt_key file = zt_file_key(dev, ino);

	if (have_file && zt_list_contains(&zt_block_prog_info, &file))
		return STRICT_BLOCK_INFO;
	if (!path || zt_list_count(&zt_block_prog) <= 0)
		return STRICT_BLOCK_NONE;
	if (zt_list_has_name(&zt_block_prog, path) ||
	    zt_list_has_name(&zt_block_prog, zt_basename(path)))
		return STRICT_BLOCK_NAME;
	return STRICT_BLOCK_NONE;
}

static bool has_text(const char *s, int len)
{
	return s && len > 0;
}

bool exist_interp(u32 dev, u64 ino, const char *path)
{
	if (zt_list_count(&zt_interp_prog) <= 0)
		return false;
	if (zt_list_names_file(&zt_interp_prog, dev, ino))
		return true;
	return path && (zt_list_has_name(&zt_interp_prog, path) ||
			zt_list_has_name(&zt_interp_prog, zt_basename(path)));
}

/*
 * A listed interpreter is judged by what it opened alone: its own path may
 * well be listed (to keep it off the network when run directly) without
 * that making every script it runs blocked.
 */
static bool is_interpreter(const struct filter_input *in)
{
	return exist_interp(in->dev, in->ino, in->path);
}

static bool block_prog_names(const char *name)
{
	return name && zt_list_count(&zt_block_prog) > 0 &&
	       zt_list_has_name(&zt_block_prog, name);
}

/*
 * A marked process ran a blocked file: its exec ran one (an interpreter,
 * a script), or, running a listed interpreter, it opened one.
 */
bool filter_prog_decide(const struct filter_input *in, unsigned int lists)
{
	if (in->info && (lists & ZT_LIST_PROG))
		return true;
	if (in->hash_hit && in->digest && (lists & ZT_LIST_HASH))
		return true;
	if (in->pid > 0 && (lists & ZT_JUDGE_MARKS) &&
	    proc_marked(in->pid))
		return true;
	if (!(lists & ZT_LIST_PROG))
		return false;
	if (!in->hash_hit && !in->digest && !has_text(in->path, in->path_len) &&
	    !has_text(in->short_name, in->short_len))
		return false;
	if (is_interpreter(in)) {
		pr_debug("zentrope: %s pid:%d IS Interper %s\n", "filter_prog",
			 in->pid, in->path ? in->path : "");
		return false;
	}
	return block_prog_names(in->path) || block_prog_names(in->short_name);
}

/* ---- network targets ---- */

int net_target_of(const void *addr, int len, struct net_target *t)
{
	const u8 *a = addr;
	u16 family;

	if (!a || len < (int)sizeof(family))
		return -1;
	memcpy(&family, a + ZT_ADDR_FAMILY_OFF, sizeof(family));
	if (family == ZT_AF_INET && len >= ZT_ADDR_IN4_OFF + 4)
		t->ip = a + ZT_ADDR_IN4_OFF;
	else if (family == ZT_AF_INET6 && len >= ZT_ADDR_IN6_OFF + 16)
		t->ip = a + ZT_ADDR_IN6_OFF;
	else
		return -1;
	t->family = family;
	memcpy(&t->port, a + ZT_ADDR_PORT_OFF, sizeof(t->port));
	return 0;
}

/* ::ffff:a.b.c.d, which a dual-stack socket sends to a.b.c.d. */
static bool ipv4_mapped(const u8 *ip6)
{
	static const u8 prefix[12] = { [10] = 0xff, [11] = 0xff };

	return !memcmp(ip6, prefix, sizeof(prefix));
}

bool net_addr_blocked(const struct net_target *t, unsigned int lists)
{
	const struct zt_key v4 = zt_bytes_key(t->ip, 4);
	const struct zt_key v6 = zt_bytes_key(t->ip, 16);
	const struct zt_key mapped = zt_bytes_key(t->ip + 12, 4);

	if (!(lists & ZT_LIST_IP))
		return false;
	if (t->family == ZT_AF_INET)
		return zt_list_contains(&zt_block_ipv4, &v4);
	if (zt_list_contains(&zt_block_ipv6, &v6))
		return true;
	return ipv4_mapped(t->ip) && zt_list_contains(&zt_block_ipv4, &mapped);
}

bool net_port_blocked(const struct net_target *t, unsigned int lists)
{
	u32 port = t->port;	/* zero-extended, as the list holds it */
	const struct zt_key key = zt_bytes_key(&port, sizeof(port));

	return port && (lists & ZT_LIST_PORT) &&
	       zt_list_contains(&zt_block_port, &key);
}
