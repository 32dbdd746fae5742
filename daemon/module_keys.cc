#include "module_keys.h"

#include <cstddef>

// After the C++ headers: the shim defines kernel-style macros.
#include "kshim.h"
extern "C" {
#include "rule_lists.h"
}

namespace {

// The line a rule of @token in @l prints, without its newline.
std::optional<std::string> key_text(zt_list *l, const std::string &token)
{
	std::string tok = token;
	zt_key_buf buf;
	zt_key key;
	if (zt_list_parse(l, tok.data(), &key, &buf))
		return std::nullopt;
	alignas(zt_rule) char mem[sizeof(zt_rule) + sizeof(buf) + 1] = {};
	zt_rule *r = reinterpret_cast<zt_rule *>(mem);
	r->len = key.len;
	memcpy(r->data, key.data, key.len);
	char line[2 * URL_BUF_SIZE];
	int n = l->print(line, sizeof(line), r);
	if (n <= 1 || n >= (int)sizeof(line))
		return std::nullopt;
	return std::string(line, n - 1);
}

} // namespace

std::optional<std::string> module_domain_key(const std::string &token)
{
	return key_text(&zt_block_url, token);
}

std::optional<std::string> module_port_key(const std::string &token)
{
	return key_text(&zt_block_port, token);
}

std::optional<std::string> module_address_key(const std::string &token)
{
	std::optional<std::string> k = key_text(&zt_block_ipv4, token);
	return k ? k : key_text(&zt_block_ipv6, token);
}
