#include "judge.h"

#include <sys/socket.h>

#include <cstring>

// After the C++ headers: the shim defines kernel-style macros.
#include "kshim.h"
extern "C" {
#include "decide.h"
#include "rule_lists.h"
#include "utils.h"
#include "zentrope_cmd.h"
#include "zentrope_event.h"
}

namespace {

constexpr size_t kLabelMax = 63;

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
		nl = std::min(text.find('\n', at), text.size());
		if (nl > at)
			lines.push_back(text.substr(at, nl - at));
	}
	return lines;
}

// The module's encoding of a name, as translate_url() makes it for both
// the rule and the query; false when it makes none.
bool encode(const std::string &name, char enc[URL_BUF_SIZE])
{
	std::string copy = name;
	memset(enc, 0, URL_BUF_SIZE);
	return !copy.empty() && copy.size() <= 256 &&
	       !translate_url(enc, URL_MAX_ENCODED, copy.data(), copy.size());
}

} // namespace

bool dns_name_ok(const std::string &name, std::string *why)
{
	std::string n = name.size() > 1 && name.back() == '.' ? name.substr(0, name.size() - 1)
							       : name;
	size_t encoded = 0;
	for (size_t at = 0, dot; at <= n.size(); at = dot + 1) {
		dot = std::min(n.find('.', at), n.size());
		if (dot == at) {
			*why = "an empty label";
			return false;
		}
		if (dot - at > kLabelMax) {
			*why = "a label over 63 bytes";
			return false;
		}
		encoded += 1 + dot - at;
	}
	// The DNS walk reads no longer name (dns.c).
	if (encoded > URL_MAX_ENCODED) {
		*why = "over 255 bytes encoded";
		return false;
	}
	return true;
}

Judge::Judge()
{
	rcu_register_thread();
}

Judge::~Judge()
{
	rule_lists_exit();
	rcu_unregister_thread();
}

Status Judge::load(const list_texts &t)
{
	const struct {
		const char *name;
		zt_list *list;
		const std::string &text;
	} lists[] = {
		{ "block_ipv4", &zt_block_ipv4, t.ipv4 },
		{ "block_ipv6", &zt_block_ipv6, t.ipv6 },
		{ "block_port", &zt_block_port, t.port },
		{ "block_url", &zt_block_url, t.url },
	};
	for (const auto &l : lists) {
		for (const std::string &line : lines_of(l.text)) {
			std::string cmd = "ADD " + line;
			int r = zt_list_command(l.list, cmd.data());
			if (r < 0)
				return Status::Error("%s: the module's parser refuses %s: %s\n", l.name,
						     line.c_str(), strerror(-r));
		}
	}
	urls_ = lines_of(t.url);
	return {};
}

answer Judge::connect(const net_query &q)
{
	// The socket address as connect() gets it.
	u8 raw[ZT_ADDR_SIZE] = {};
	const bool v4 = q.family == AF_INET;
	const u16 family = v4 ? ZT_AF_INET : ZT_AF_INET6, port = htons(q.port > 0 ? q.port : 0);
	memcpy(raw + ZT_ADDR_FAMILY_OFF, &family, sizeof(family));
	memcpy(raw + ZT_ADDR_PORT_OFF, &port, sizeof(port));
	memcpy(raw + (v4 ? ZT_ADDR_IN4_OFF : ZT_ADDR_IN6_OFF), q.ip, v4 ? 4 : 16);
	struct net_target t;
	answer a;
	if (net_target_of(raw, sizeof(raw), &t))
		return a;
	a.port_listed = net_port_blocked(&t, ZT_LIST_ALL);
	if (!net_addr_blocked(&t, ZT_LIST_ALL))
		return a;
	// Listed as given, or (IPv4-mapped) by its IPv4 address; the entry is
	// written as the list reads it.
	char text[48] = "";
	a.refused = true;
	const zt_key v6 = zt_bytes_key(t.ip, 16);
	if (!v4 && zt_list_contains(&zt_block_ipv6, &v6))
		inet_ntop6(t.ip, text, sizeof(text));
	else
		inet_ntop4(v4 ? t.ip : t.ip + 12, text, sizeof(text));
	a.rule = text;
	return a;
}

std::string Judge::url_entry(const char *enc)
{
	char e[URL_BUF_SIZE];
	for (const std::string &u : urls_)
		if (encode(u, e) && !strncasecmp(e, enc, URL_BUF_SIZE))
			return u;
	return "";
}

answer Judge::query(const std::string &name)
{
	auto listed = [](const char *e) {
		const zt_key k = zt_bytes_key(e, strnlen(e, URL_BUF_SIZE));
		return zt_list_contains(&zt_block_url, &k);
	};
	char enc[URL_BUF_SIZE];
	answer a;
	if (!encode(name, enc))
		return a;
	if (listed(enc)) {
		a.refused = true;
		a.rule = url_entry(enc);
		return a;
	}
	// Parents are suffixes of the encoding, a label at a time.
	for (size_t at = (u8)enc[0] + 1; at < URL_BUF_SIZE && enc[at]; at += (u8)enc[at] + 1) {
		if (listed(enc + at)) {
			a.parent = url_entry(enc + at);
			break;
		}
	}
	return a;
}
