// DNS questions and network targets: the parser on real query packets and
// hostile ones, and socket addresses judged only when whole.
#include "lists_fixture.h"
#include "dns_query.h"

#include <vector>

extern "C" {
#include "dns.h"
#include "zentrope_event.h"
}

namespace {

using zt::Query;

// Hands each name the walk reports to the vector behind @arg, copying it at once so later names
// cannot overwrite it. It returns 0 for every name, and rows that expect several names rely on the
// walk going on after that.
int Collect(const char *name, void *arg)
{
	static_cast<std::vector<std::string> *>(arg)->push_back(name);
	return 0;
}

// The names the walk hands over, or {"-"} when it does not read the header.
std::vector<std::string> Names(const std::string &pkt)
{
	// Anything shorter than the 12-byte DNS header never reaches the parser. The "short" row cuts
	// a one-question packet to 11 bytes and expects "-".
	if (pkt.size() < DNS_HDR_LEN)
		return { "-" };
	// A negative count means the header itself was refused, as the "response" and "opcode" rows
	// expect. A count of zero instead yields an empty list rather than "-".
	int count = dns_query_count(reinterpret_cast<const u8 *>(pkt.data()));
	if (count < 0)
		return { "-" };
	std::vector<std::string> out;
	// Scratch space the walk is given for each name; Collect copies the name out before the next
	// one arrives.
	char name[URL_BUF_SIZE];
	// Names arrive in wire form: length-prefixed labels without the closing zero byte, e.g.
	// "\7example\3com" for example.com.
	dns_find_question(reinterpret_cast<const u8 *>(pkt.data()), pkt.size(), count,
			  name, Collect, &out);
	return out;
}

TEST(Dns, Questions)
{
	// Three 63-byte labels and one of 61 take 3*64 + 62 = 254 wire bytes, and the root zero makes
	// 255. The row expects exactly those 254 bytes following the 12-byte header.
	const std::string longest(63, 'a'), l4 = longest + "." + longest + "." + longest + "." +
						 std::string(61, 'b');
	const std::string e = "\7example\3com", w = "\3www" + e;
	struct {
		const char *what;
		std::string pkt;
		std::vector<std::string> names;
	} rows[] = {
		{ "A", Query({ "example.com" }), { e } },
		{ "case kept", Query({ "ExAmple.COM" }), { "\7ExAmple\3COM" } },
		{ "several", Query({ "www.example.com", "example.com" }), { w, e } },
		{ "count limits", Query({ "www.example.com", "example.com" }, 1), { w } },
		{ "count beyond the data", Query({ "example.com" }, 9), { e } },
		{ "longest legal name", Query({ l4 }), { Query({ l4 }).substr(12, 254) } },
		{ "response", Query({ "example.com" }, -1, 0x81), { "-" } },
		{ "opcode", Query({ "example.com" }, -1, 0x10), { "-" } },
		{ "no question", Query({ "example.com" }, 0), {} },
		{ "header only", Query({}, 1), {} },
		{ "short", Query({ "example.com" }).substr(0, 11), { "-" } },
		{ "cut in a name", Query({ "example.com" }).substr(0, 17), {} },
		{ "name over 255 bytes", Query({}, 1) + std::string(300, '\x3f') + '\0', {} },
		{ "nine questions", Query(std::vector<std::string>(8, "a.test")) + Query({ "example.com" }).substr(12), std::vector<std::string>(8, "\1a\4test") },
		// Compression pointers lead to earlier labels, which resolvers follow.
		{ "pointer to a question", Query({ "com" }, 2) + "\7example\xc0\x0c" + std::string("\0\1\0\1", 4), { "\3com", e } },
		{ "pointer into the header", std::string("\x12\x34\1\0\0\1\3com\0\0", 12) + "\7example\xc0\x06" + std::string("\0\1\0\1", 4), { e } },
		{ "pointer to itself", Query({}, 2) + "\xc0\x0c" + std::string(5, '\0'), {} },
		{ "pointer loop", Query({}, 1) + "\4loop\xc0\x0c" + std::string(4, '\0'), {} },
		{ "forward pointer", Query({}, 1) + "\xc0\x20" + std::string(30, '\0'), {} },
		{ "cut pointer", Query({}, 1) + "\xc0", {} },
		{ "reserved label type", Query({}, 1) + "\x41" + std::string(70, 'a') + '\0', {} },
	};
	// Each row's label is printed with any mismatch, so one failing packet does not hide the
	// others.
	for (const auto &r : rows)
		EXPECT_EQ(Names(r.pkt), r.names) << r.what;
}

TEST(NetTarget, WholeAddressesOnly)
{
	// The family goes in host order in the first two bytes and the port in network order in the
	// next two; 0x1f90 is 8080.
	u8 a[28] = {};
	u16 fam = ZT_AF_INET;
	memcpy(a, &fam, 2);
	a[2] = 0x1f, a[3] = 0x90;	// 8080
	net_target t;
	// An address is judged only when its length covers family, port and address: 2 + 2 + 4 = 8
	// bytes for IPv4, so 7 is refused. The ip field points into the caller's buffer, not into a
	// copy.
	EXPECT_EQ(net_target_of(a, 8, &t), 0);
	EXPECT_EQ(t.ip, a + 4);
	EXPECT_EQ(t.port, htons(8080));
	EXPECT_EQ(net_target_of(a, 7, &t), -1);
	EXPECT_EQ(net_target_of(a, 1, &t), -1);
	EXPECT_EQ(net_target_of(nullptr, 16, &t), -1);
	fam = ZT_AF_INET6;
	memcpy(a, &fam, 2);
	// IPv6 needs 24 bytes: family, port, four bytes of flow information, then the 16-byte address
	// at offset 8.
	EXPECT_EQ(net_target_of(a, 24, &t), 0);
	EXPECT_EQ(t.ip, a + 8);
	EXPECT_EQ(net_target_of(a, 23, &t), -1);
	fam = 1;	// AF_UNIX
	memcpy(a, &fam, 2);
	EXPECT_EQ(net_target_of(a, 28, &t), -1);
}

using NetLists = Lists;

TEST_F(NetLists, Matching)
{
	u8 v4[4] = { 10, 0, 0, 1 }, v6[16] = { 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 };
	ASSERT_EQ(Cmd(&zt_block_ipv4, "ADD 10.0.0.1"), 0);
	ASSERT_EQ(Cmd(&zt_block_ipv6, "ADD fd00::2"), 0);
	ASSERT_EQ(Cmd(&zt_block_port, "ADD 8080"), 0);
	ASSERT_EQ(Cmd(&zt_block_url, "ADD example.com"), 0);
	net_target t4{ ZT_AF_INET, htons(8080), v4 }, t6{ ZT_AF_INET6, 0, v6 };
	EXPECT_TRUE(net_addr_blocked(&t4, ZT_LIST_ALL));
	EXPECT_TRUE(net_addr_blocked(&t6, ZT_LIST_ALL));
	EXPECT_TRUE(net_port_blocked(&t4, ZT_LIST_ALL));
	EXPECT_FALSE(net_port_blocked(&t6, ZT_LIST_ALL)) << "port 0";
	u8 other[16] = { 0xfd };
	net_target o4{ ZT_AF_INET, htons(80), other }, o6{ ZT_AF_INET6, 0, other };
	EXPECT_FALSE(net_addr_blocked(&o4, ZT_LIST_ALL));
	EXPECT_FALSE(net_addr_blocked(&o6, ZT_LIST_ALL));
	EXPECT_FALSE(net_port_blocked(&o4, ZT_LIST_ALL));
	u8 mapped[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1 };
	net_target m6{ ZT_AF_INET6, 0, mapped };
	EXPECT_TRUE(net_addr_blocked(&m6, ZT_LIST_ALL)) << "IPv4-mapped";
	mapped[9] = 1;
	EXPECT_FALSE(net_addr_blocked(&m6, ZT_LIST_ALL));
	// The last argument selects which lists a pass consults; without the IP or port bit, the same
	// target is not blocked.
	EXPECT_FALSE(net_addr_blocked(&t4, ZT_LIST_ALL & ~ZT_LIST_IP)) << "not this pass";
	EXPECT_FALSE(net_port_blocked(&t4, ZT_LIST_ALL & ~ZT_LIST_PORT));
	auto domain = [](const char *enc) {
		zt_key k = zt_bytes_key(enc, strlen(enc));
		return zt_list_contains(&zt_block_url, &k);
	};
	EXPECT_TRUE(domain("\7ExAMPLE\3cOm"));
	EXPECT_FALSE(domain("\3www\7example\3com"));
	// The index follows deletes and clears; spellings are rules of their own.
	ASSERT_EQ(Cmd(&zt_block_url, "ADD EXAMPLE.com"), 0);
	ASSERT_EQ(Cmd(&zt_block_url, "DEL example.com"), 0);
	EXPECT_TRUE(domain("\7example\3com")) << "the other spelling";
	ASSERT_EQ(Cmd(&zt_block_url, "CLEAR"), 0);
	EXPECT_FALSE(domain("\7example\3com"));
	ASSERT_EQ(Cmd(&zt_block_url, "ADD example.com"), 0);
	EXPECT_TRUE(domain("\7example\3COM"));
	// A pending fatal signal makes killable waits fail at once, yet the lookup still answers. So
	// it takes no killable lock.
	shim_fatal_signal = true;
	EXPECT_TRUE(net_addr_blocked(&t4, ZT_LIST_ALL)) << "lookups never wait";
}

} // namespace
