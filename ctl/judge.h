// Whether the module would refuse a connect or a DNS query, answered by the
// module's own matching code (kmod/, built for user space) over the lists
// as its control files read: the answer follows the module's rules exactly
// (a name is matched whole, in any case; an IPv4-mapped IPv6 address also
// by its IPv4 address; a port only for binds).
#ifndef ZENTROPECTL_JUDGE_H
#define ZENTROPECTL_JUDGE_H

#include <string>
#include <vector>

#include "status.h"

// The text of each control file the answers depend on.
struct list_texts {
	std::string ipv4, ipv6, port, url;
};

// A connect's destination: @ip holds 4 or 16 bytes in network order.
struct net_query {
	int family = 0; // AF_INET or AF_INET6
	unsigned char ip[16] = {};
	int port = -1;	// -1 when none was given
};

struct answer {
	bool refused = false;
	std::string rule;	  // the entry that refuses, as its list reads
	std::string parent;	  // a query's nearest listed parent domain
	bool port_listed = false; // a connect's port, which refuses binds alone
};

// The module keeps its lists in globals: one Judge at a time, on the thread
// that made it.
class Judge {
public:
	Judge();
	~Judge();
	Judge(const Judge &) = delete;
	Judge &operator=(const Judge &) = delete;

	// Adds every line through the module's command parser; a line it
	// refuses is an error.
	Status load(const list_texts &t);
	answer connect(const net_query &q);
	// @name as a resolver asks for it (dns_name_ok() holds).
	answer query(const std::string &name);

private:
	// The entry of block_url that @enc, label-encoded, is, as the list
	// reads it.
	std::string url_entry(const char *enc);
	std::vector<std::string> urls_;
};

// Whether a resolver would send a query for @name and the module could
// read it: labels of 1 to 63 bytes (a final dot allowed), 255 bytes
// encoded at most. *why says what is wrong.
bool dns_name_ok(const std::string &name, std::string *why);

#endif
