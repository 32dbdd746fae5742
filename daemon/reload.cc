#include "reload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <optional>
#include <set>

#include "kernel_io.h"
#include "log.h"
#include "module_keys.h"
#include "push.h"

namespace {

using key = std::optional<std::string>;
using digest = std::array<unsigned char, 20>;

constexpr size_t kDigestsPerDel = 100;

std::optional<digest> hex_digest(const std::string &tok)
{
	std::string hex = tok.substr(0, tok.find(':'));
	digest d;
	if (hex.size() != 2 * d.size())
		return std::nullopt;
	for (size_t i = 0; i < d.size(); i++) {
		unsigned v;
		if (!isxdigit((unsigned char)hex[2 * i]) ||
		    !isxdigit((unsigned char)hex[2 * i + 1]) ||
		    sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1)
			return std::nullopt;
		d[i] = (unsigned char)v;
	}
	return d;
}

std::string digest_hex(const digest &d)
{
	static const char x[] = "0123456789abcdef";
	std::string s;
	for (unsigned char c : d) {
		s += x[c >> 4];
		s += x[c & 15];
	}
	return s;
}

// Adds the missing entries; a full list is tried again after the deletes
// have made room. Returns 0, -1 or kPushFull. First tries go several
// entries to a command, as the grammar allows, so that a start costs
// writes by the kilobyte, not by the entry; a command the module does not
// take whole is sent again entry by entry, each then with its own result.
struct adder {
	adder(KernelIo &io_, const ctl_file &ctl_) : io(io_), ctl(ctl_) {}

	KernelIo &io;
	const ctl_file &ctl;
	std::vector<std::string> retry;
	int ret = 0;
	std::vector<std::string> batch;
	std::string cmd;

	void queue(const std::string &entry)
	{
		if (!cmd.empty() && cmd.size() + 1 + entry.size() > kCommandMax)
			flush();
		cmd += (cmd.empty() ? "ADD " : " ") + entry;
		batch.push_back(entry);
	}
	void flush()
	{
		if (batch.size() > 1 && !try_command(io, ctl, cmd)) {
			for (const std::string &e : batch)
				log_verbose("Add %s %s config SUCC\n", ctl.label, e.c_str());
		} else {
			for (const std::string &e : batch)
				add(e, true);
		}
		batch.clear();
		cmd.clear();
	}
	void add(const std::string &entry, bool first)
	{
		int r = write_command(io, ctl, "ADD " + entry, first);
		if (!r) {
			log_verbose("Add %s %s config SUCC\n", ctl.label, entry.c_str());
			return;
		}
		if (r == kPushFull && first)
			retry.push_back(entry);
		else if (ret != -1)
			ret = r;
	}
	// The entries a full list refused at first, once the deletes made
	// room: -1 when one failed for another reason than room.
	int add_retries()
	{
		for (const std::string &e : retry)
			add(e, false);
		return ret == -1 ? -1 : 0;
	}
};

// A DEL that fails leaves a rule the configuration dropped: -1.
int delete_texts(KernelIo &io, const ctl_file &ctl, const std::vector<std::string> &texts)
{
	int ret = 0;
	for (const std::string &t : texts) {
		if (write_command(io, ctl, "DEL " + t))
			ret = -1;
		else
			log_verbose("Del %s %s config SUCC\n", ctl.label, t.c_str());
	}
	return ret;
}

int apply_list(KernelIo &io, const ctl_file &ctl, list_kind kind, rule_list *want,
	       const char *msg)
{
	std::string dump;
	if (!read_all(io, ctl.path, &dump)) {
		log_err("read %s err!\n", ctl.path);
		return -1;
	}
	list_diff d = diff_list(kind, *want, dump);
	want->items.clear();
	adder a{ io, ctl };
	for (const std::string &e : d.add)
		a.queue(e);
	a.flush();
	if (a.ret < 0 && a.ret != kPushFull) {
		log_err(msg, ctl.path);
		return a.ret;
	}
	int ret = delete_texts(io, ctl, d.del);
	return a.add_retries() ? -1 : ret;
}

// Both families share one limit: all adds, then all deletes, then retries.
int apply_addresses(KernelIo &io, rule_list *want)
{
	rule_list v4, v6;
	for (std::string &a : want->items)
		(is_ipv4_text(a) ? v4 : v6).items.push_back(std::move(a));
	want->items.clear();
	struct fam {
		const ctl_file &ctl;
		rule_list *want;
		list_diff d;
	} fams[] = { { kCtlIpv4, &v4, {} }, { kCtlIpv6, &v6, {} } };
	for (fam &f : fams) {
		std::string dump;
		if (!read_all(io, f.ctl.path, &dump)) {
			log_err("read %s err!\n", f.ctl.path);
			return -1;
		}
		f.d = diff_list(list_kind::kAddress, *f.want, dump);
	}
	adder adders[] = { { io, kCtlIpv4 }, { io, kCtlIpv6 } };
	int failed = 0;
	for (int i = 0; i < 2; i++) {
		for (const std::string &e : fams[i].d.add)
			adders[i].queue(e);
		adders[i].flush();
		failed |= adders[i].ret == -1;
	}
	if (failed)
		return -1;
	for (int i = 0; i < 2; i++)
		failed |= delete_texts(io, fams[i].ctl, fams[i].d.del);
	for (int i = 0; i < 2; i++)
		failed |= adders[i].add_retries();
	return failed ? -1 : 0;
}

bool contains(const std::vector<digest> &sorted, const digest &d)
{
	return std::binary_search(sorted.begin(), sorted.end(), d);
}

// Writes digests to the feed in chunks of 1000, on one descriptor.
int feed_digests(KernelIo &io, const std::vector<digest> &ds)
{
	if (ds.empty())
		return 0;
	int fd = io.open(kHashBinPath, O_WRONLY);
	if (fd < 0) {
		log_err("open write file:%s err!\n", kHashBinPath);
		return -1;
	}
	int ret = 0;
	for (size_t i = 0; i < ds.size() && !ret; i += 1000) {
		size_t n = std::min<size_t>(1000, ds.size() - i) * 20;
		if (io.write(fd, ds[i].data(), n) != (ssize_t)n)
			ret = -1;
	}
	io.close(fd);
	return ret;
}

int delete_digests(KernelIo &io, const std::vector<digest> &ds)
{
	int ret = 0;
	for (size_t i = 0; i < ds.size(); i += kDigestsPerDel) {
		std::string cmd = "DEL";
		for (size_t j = i; j < ds.size() && j < i + kDigestsPerDel; j++)
			cmd += " " + digest_hex(ds[j]);
		if (write_command(io, kCtlHash, cmd))
			ret = -1;
	}
	if (!ds.empty() && !ret)
		log_verbose("Del %s %zu digests config SUCC\n", kCtlHash.label,
			    ds.size());
	return ret;
}


// A file that is there but cannot be read is an error: taken as empty,
// its digests would be deleted from the store.
bool add_bin_file(KernelIo &io, const opt_path &p, std::string *raw)
{
	if (!file_present(p))
		return true;
	std::string bytes;
	if (!read_all(io, p->c_str(), &bytes)) {
		log_err("open read file:%s err!\n", p->c_str());
		return false;
	}
	raw->append(bytes, 0, bytes.size() / 20 * 20);
	return true;
}

std::vector<digest> digests_of(const std::string &raw)
{
	std::vector<digest> out(raw.size() / 20);
	for (size_t i = 0; i < out.size(); i++)
		memcpy(out[i].data(), raw.data() + 20 * i, 20);
	return out;
}

// The text digests and both binary files against the store's own records.
// The store keeps the order they were fed in, so an unchanged set is
// recognised by one comparison, without sorting a million digests.
int apply_digests(KernelIo &io, daemon_config *cfg)
{
	std::string have_raw, want_raw;
	if (!read_all(io, kHashBinPath, &have_raw)) {
		log_err("read %s err!\n", kHashBinPath);
		return -1;
	}
	bool all_digests = true;
	for (const std::string &e : cfg->block_hash.items)
		for (const std::string &t : split(e, ' ')) {
			std::optional<digest> d = hex_digest(t);
			if (d)
				want_raw.append((const char *)d->data(), 20);
			all_digests &= d.has_value();
		}
	size_t text_bytes = want_raw.size();
	if (!add_bin_file(io, cfg->block_hash_bin_file, &want_raw) ||
	    !add_bin_file(io, cfg->usr_block_hash_bin_file, &want_raw)) {
		cfg->block_hash.items.clear();
		return -1;
	}
	if (all_digests && want_raw == have_raw.substr(0, have_raw.size() / 20 * 20)) {
		cfg->block_hash.items.clear();
		return 0;
	}

	std::vector<digest> have = digests_of(have_raw);
	std::sort(have.begin(), have.end());
	adder a{ io, kCtlHash };
	for (const std::string &e : cfg->block_hash.items) {
		bool present = true;
		for (const std::string &t : split(e, ' ')) {
			std::optional<digest> d = hex_digest(t);
			present &= d && contains(have, *d);
		}
		if (!present)
			a.queue(e);
	}
	a.flush();
	cfg->block_hash.items.clear();
	if (a.ret == -1) {
		log_err("write block hash to %s err!\n", kCtlHash.path);
		return -1;
	}
	std::vector<digest> want = digests_of(want_raw), missing;
	for (size_t i = text_bytes / 20; i < want.size(); i++)
		if (!contains(have, want[i]))
			missing.push_back(want[i]);
	if (feed_digests(io, missing)) {
		log_err("write %s err!\n", kHashBinPath);
		return -1;
	}
	if (!missing.empty())
		log_verbose("Write to %s %zu digests SUCC\n", kHashBinPath,
			    missing.size());
	std::sort(want.begin(), want.end());
	std::vector<digest> stale;
	for (const digest &d : have)
		if (!contains(want, d))
			stale.push_back(d);
	int ret = delete_digests(io, stale);
	return a.add_retries() ? -1 : ret;
}

} // namespace

key token_key(list_kind kind, const std::string &t)
{
	switch (kind) {
	case list_kind::kUrl:
		return module_domain_key(t);
	case list_kind::kPort:
		return module_port_key(t);
	case list_kind::kAddress:
		return module_address_key(t);
	case list_kind::kDigest:
		return lower(t.substr(0, 40));
	default:
		return t;
	}
}

list_diff diff_list(list_kind kind, const rule_list &want, const std::string &dump)
{
	std::set<std::string> have, wanted;
	std::vector<std::pair<std::string, std::string>> lines;
	for (const std::string &line : split(dump, '\n')) {
		// Program identities read back as "<path> dev:M,m inode:N"; a
		// name holds no space, and the name line goes with it.
		if (line.find(' ') != std::string::npos)
			continue;
		key k = token_key(kind, line);
		if (k && have.insert(*k).second)
			lines.emplace_back(*k, line);
	}
	list_diff d;
	for (const std::string &e : want.items) {
		bool present = true;
		for (const std::string &t : split(e, ' ')) {
			key k = token_key(kind, t);
			if (k)
				wanted.insert(*k);
			present &= k && have.count(*k);
		}
		if (!present)
			d.add.push_back(e);
	}
	for (const auto &[k, text] : lines)
		if (!wanted.count(k))
			d.del.push_back(text);
	return d;
}

int read_audit_lists(KernelIo &io, unsigned *mask)
{
	std::string text;
	char *end;
	if (!read_all(io, kAuditPath, &text))
		return -1;
	unsigned long v = strtoul(text.c_str(), &end, 10);
	if (end == text.c_str() || (*end && *end != '\n') || v > ZT_LIST_ALL)
		return -1;
	*mask = (unsigned)v;
	return 0;
}

namespace {

// A list that turns to audit does so before its entries change, one that
// turns to enforce after: an entry is never refused that neither the old
// nor the new configuration enforces, nor let through that both enforce.
int audit_before(KernelIo &io, unsigned want, unsigned *now)
{
	if (read_audit_lists(io, now)) {
		if (!want)
			return 0; // a module that audits nothing: nothing to turn
		log_err("read %s err!\n", kAuditPath);
		return -1;
	}
	if ((*now | want) == *now)
		return 0;
	return write_flag(io, kAuditPath, (int)(*now | want));
}

int audit_after(KernelIo &io, unsigned want, unsigned now)
{
	if ((now | want) == want)
		return 0;
	return write_flag(io, kAuditPath, (int)want);
}

} // namespace

namespace {

using changes = std::map<std::string, uint64_t>;

// The module's count of changes of each entry's list; empty when it
// reports none, and then every list is read.
changes read_changes(KernelIo &io)
{
	changes out;
	std::string text;
	if (!read_all(io, kChangesPath, &text))
		return out;
	for (const std::string &line : split(text, '\n')) {
		size_t sp = line.find(' ');
		if (sp != std::string::npos)
			out[line.substr(0, sp)] = strtoull(line.c_str() + sp + 1, nullptr, 10);
	}
	return out;
}

// The changes of the entries a section's rules go to.
std::optional<uint64_t> changes_of(const list_keys &k, const changes &c)
{
	std::vector<std::string> names;
	for (const ctl_file *f : k.ctl)
		if (f)
			names.push_back(strrchr(f->path, '/') + 1);
	if (names.empty())
		names.push_back("block_hash");
	uint64_t sum = 0;
	for (const std::string &n : names) {
		auto it = c.find(n);
		if (it == c.end())
			return std::nullopt;
		sum += it->second;
	}
	return sum;
}

void mix(uint64_t *h, const void *data, size_t len)
{
	for (size_t i = 0; i < len; i++)
		*h = (*h ^ static_cast<const unsigned char *>(data)[i]) * 1099511628211ULL;
}

// What the configuration asks of a section: its entries and, for the
// digests, the binary files as their identity and times say.
uint64_t fingerprint(KernelIo &io, const list_keys &k, const daemon_config &cfg)
{
	uint64_t h = 14695981039346656037ULL;
	for (const std::string &e : (cfg.*k.list).items)
		mix(&h, e.c_str(), e.size() + 1);
	if (k.kind != list_kind::kDigest)
		return h;
	for (const opt_path *p : { &cfg.block_hash_bin_file, &cfg.usr_block_hash_bin_file }) {
		struct stat st = {};
		int fd = *p ? io.open((*p)->c_str(), O_RDONLY | O_NONBLOCK) : -1;
		if (fd >= 0) {
			if (io.fstat(fd, &st))
				st = {};
			io.close(fd);
		}
		const uint64_t v[] = { st.st_dev, st.st_ino, (uint64_t)st.st_size,
				       (uint64_t)st.st_mtim.tv_sec, (uint64_t)st.st_mtim.tv_nsec,
				       (uint64_t)st.st_ctim.tv_sec, (uint64_t)st.st_ctim.tv_nsec };
		mix(&h, v, sizeof(v));
	}
	return h;
}

} // namespace

int reload_apply(KernelIo &io, daemon_config *cfg, bool interp_only, applied_lists *applied)
{
	unsigned now = 0;
	if (!interp_only && audit_before(io, cfg->audit_lists, &now))
		return -1;
	const changes before = applied ? read_changes(io) : changes{};
	std::vector<std::pair<const list_keys *, uint64_t>> done;
	for (const list_keys &k : kListKeys) {
		if (!k.list || (interp_only && k.list != &daemon_config::interp))
			continue;
		rule_list *want = &(cfg->*k.list);
		uint64_t fp = applied ? fingerprint(io, k, *cfg) : 0;
		if (applied) {
			auto was = applied->by_section.find(k.section);
			std::optional<uint64_t> c = changes_of(k, before);
			if (c && was != applied->by_section.end() &&
			    was->second == std::make_pair(*c, fp)) {
				log_verbose("Keep %s: neither it nor the module's list changed\n",
					    k.section);
				want->items.clear();
				continue;
			}
			applied->by_section.erase(k.section);
		}
		int r = k.kind == list_kind::kDigest  ? apply_digests(io, cfg) :
			k.kind == list_kind::kAddress ? apply_addresses(io, want) :
							apply_list(io, *k.ctl[0], k.kind, want,
								   k.push_error);
		if (r)
			return r;
		done.emplace_back(&k, fp);
	}
	if (applied && !done.empty()) {
		const changes after = read_changes(io);
		for (const auto &[k, fp] : done)
			if (std::optional<uint64_t> c = changes_of(*k, after))
				applied->by_section[k->section] = { *c, fp };
	}
	return interp_only ? 0 : audit_after(io, cfg->audit_lists, now);
}
