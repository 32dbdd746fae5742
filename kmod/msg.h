/* SPDX-License-Identifier: GPL-2.0 */
#ifndef ZENTROPE_MSG_H
#define ZENTROPE_MSG_H

#include <linux/types.h>
#include <linux/atomic.h>
#include <linux/container_of.h>
#include <linux/stddef.h>

#include "zentrope_event.h"

struct file;
struct kmem_cache;

/*
 * What the cache holds: a record and the extension sent after it. Every
 * block_event the functions below take comes from block_event_buf_reserve().
 */
struct block_record {
	struct block_event event;
	struct event_ext ext;
	bool audit;		/* sent as ZT_MSG_AUDIT, logged as "Auditing" */
};
static_assert(offsetof(struct block_record, event) == 0,
	      "an event pointer is its record's, for the cache");

static inline struct event_ext *block_event_ext(struct block_event *ev)
{
	return &container_of(ev, struct block_record, event)->ext;
}

/* Objects of struct block_record; created and destroyed by start-up. */
extern struct kmem_cache *block_event_cache;

/* quite 1 silences refusals; ulog 1 sends events to the channel, 0 logs. */
extern int quite;
extern int ulog;

/* Port id of the registered listener, 0 when nobody listens. */
extern s64 portid_pid;
/* Sequence of the last block event sent to the channel. */
extern atomic64_t seq_zentrope_event;
/* Sequence of the last audit event sent, counted apart. */
extern atomic64_t seq_zentrope_audit;

int init_zentrope_msg(void);
int exit_zentrope_msg(void);

void cn_zentrope_ack(int code, u64 seq, u32 ack);
/* @len bytes of @ev, then @ext unless it is NULL. */
int send_block_event(const struct block_event *ev, int len,
		     const struct event_ext *ext);

struct block_event *block_event_buf_reserve(void);
/*
 * The current task: thread-group id, command name, uid and euid into @ev,
 * its parent and its cgroup into the extension. Any context.
 */
void block_event_fill_current(struct block_event *ev);
/*
 * An event of the current task for a refusal that quite silences (NULL
 * then), or for an audit (@audit), which quite leaves alone: reporting is
 * all an audit does. NULL too when no event can be had; the refusal
 * stands either way.
 */
struct block_event *block_event_report(u32 type, u32 kind, bool audit);
/* Routes by ulog, then frees @ev; NULL is ignored. */
void block_event_send(struct block_event *ev);
/* Returns @ev, unsent, to the cache; NULL is ignored. */
void block_event_free(struct block_event *ev);
void printk_event(const struct block_event *ev);

/* An exec refused, or audited (@audit), by its digest or by its name. */
void send_hash_event(const char *path, const u8 *digest, int len, bool audit);
void send_prog_info_event(const char *name, bool audit);
/* The same by its name, the last path component of @file. */
void send_file_name_event(struct file *file, bool audit);

#endif /* ZENTROPE_MSG_H */
