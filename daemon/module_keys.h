// The module's own list grammar, compiled for user space (module_keys.cc
// alone sees the kernel shim): the daemon keys an entry by the text the
// module reads back for it, never by a second parser of its own.
#ifndef ZENTROPED_MODULE_KEYS_H
#define ZENTROPED_MODULE_KEYS_H

#include <optional>
#include <string>

// The module's text of a domain, port or address token (an address of
// either family), or none for a token the module refuses.
std::optional<std::string> module_domain_key(const std::string &token);
std::optional<std::string> module_port_key(const std::string &token);
std::optional<std::string> module_address_key(const std::string &token);

#endif
