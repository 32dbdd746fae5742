/*
 * Runs the module's list and digest-store code in-process for tests. Entry names map to the
 * module's list objects, and each call goes to the module function that the matching control file
 * would reach. start() must run before any other call and stop() after the last, because they
 * register the thread for RCU and create and free the store.
 */
#include "fake_kmod.h"

#include <map>

// After the C++ headers: the shim defines kernel-style macros.
#include "kshim.h"
extern "C" {
#include "block_hash.h"
#include "rule_lists.h"
#include "zentrope_cmd.h"
}

namespace fake_kmod {
namespace {

// The rule lists by entry name; the digest store is "block_hash".
zt_list *Find(const std::string &entry)
{
	// Built once; block_hash is absent because the digest store has its own paths in command() and
	// count().
	static const std::map<std::string, zt_list *> lists = {
		{ "block_prog", &zt_block_prog },   { "interp_prog", &zt_interp_prog },
		{ "block_url", &zt_block_url },     { "block_port", &zt_block_port },
		{ "block_ipv4", &zt_block_ipv4 },   { "block_ipv6", &zt_block_ipv6 },
	};
	auto it = lists.find(entry);
	return it == lists.end() ? nullptr : it->second;
}

} // namespace

void start()
{
	rcu_register_thread();
	block_hash_init();
}

void stop()
{
	rule_lists_exit();
	block_hash_exit();
	rcu_unregister_thread();
}

void fail_alloc_in(int n)
{
	shim_fail_alloc_in = n;
}

int alloc_fail_left()
{
	return shim_fail_alloc_in;
}

bool is_list(const std::string &entry)
{
	return Find(entry) || entry == "block_hash";
}

int command(const std::string &entry, const std::string &text)
{
	zt_list *l = Find(entry);
	// Only the first line is passed; text without a newline passes whole.
	std::string line = text.substr(0, text.find('\n'));
	if (entry == "block_hash")
		return zt_hash_command(line.data());
	return l ? zt_list_command(l, line.data()) : -ENOENT;
}

// Read in pieces, as a reader of the entry does; an empty list reads as
// one newline.
std::string read(const std::string &entry)
{
	std::string text;
	char buf[4096];
	// Follows each list's files link until null, appending each one's text.
	for (zt_list *l = Find(entry); l; l = l->files) {
		for (loff_t at = 0;;) {
			// pos is a fresh copy, so each read starts at the bytes taken so far; a result of 0 or
			// below ends this list.
			loff_t pos = at;
			int n = zt_list_read(l, &pos, buf, sizeof(buf));
			if (n <= 0)
				break;
			text.append(buf, n);
			at += n;
		}
	}
	return text.empty() ? "\n" : text;
}

size_t count(const std::string &entry)
{
	if (entry == "block_hash")
		return atomic_read(&num_block_hash);
	zt_list *l = Find(entry);
	return l ? zt_list_count(l) : 0;
}

std::string changes()
{
	char buf[1024];
	int n = dump_list_changes(buf, sizeof(buf));
	return std::string(buf, n > 0 ? n : 0);
}

long feed(const std::string &records)
{
	// Trailing bytes short of a digest are ignored: 45 bytes feed 2 digests and report 40.
	size_t n = records.size() / SHA1_DIGEST_LEN, done = 0;
	if (!n)
		return -EINVAL;
	int ret = update_block_hash_many((const u8 *)records.data(), n, &done);
	return ret ? ret : (long)(n * SHA1_DIGEST_LEN);
}

std::string store()
{
	std::string out;
	block_hash_cursor c{};
	loff_t pos = 0;
	rcu_read_lock();
	for (hash_sha1_node *n = block_hash_cursor_start(&c, pos); n;
	     n = block_hash_cursor_next(&c, n, &pos))
		out.append((const char *)n->digest, SHA1_DIGEST_LEN);
	rcu_read_unlock();
	return out;
}

} // namespace fake_kmod
