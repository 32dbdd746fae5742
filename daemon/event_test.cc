/*
 * Unit tests of the datagram decoder and the listen request. Table-driven cases check that each
 * length, sender or connector mismatch gets its status and yields no records. They also check that
 * an extension after the last record is taken only when its version and size pass. The last test
 * checks the exact bytes of a listen message.
 */
#include "event.h"

#include <arpa/inet.h>
#include <linux/netlink.h>

#include <cstring>

#include "netlink.h"
#include "test_util.h"

namespace {

TEST(DecodeMessage, TrustsNothing)
{
	struct {
		const char *name;
		std::vector<unsigned char> msg;
		size_t cut; // bytes received, 0 for all
		uint32_t sender;
		msg_status want;
		size_t records;
	} cases[] = {
		{ "one record", datagram(1, ZT_PAYLOAD_SIZE), 0, 0, msg_status::kRecords, 1 },
		{ "two records", datagram(2, 2 * ZT_PAYLOAD_SIZE), 0, 0, msg_status::kRecords, 2 },
		{ "short data length", datagram(1, ZT_PAYLOAD_SIZE - 1), 0, 0, msg_status::kRecords, 0 },
		{ "data length past message", datagram(1, ZT_PAYLOAD_SIZE + 1), 0, 0, msg_status::kBadLength, 0 },
		{ "received less than claimed", datagram(1, ZT_PAYLOAD_SIZE), 100, 0, msg_status::kBadLength, 0 },
		{ "from a process", datagram(1, ZT_PAYLOAD_SIZE), 0, 77, msg_status::kIgnored, 0 },
		{ "other connector", datagram(1, ZT_PAYLOAD_SIZE, 3), 0, 0, msg_status::kIgnored, 0 },
		{ "headers only", datagram(0, 0), 20, 0, msg_status::kBadLength, 0 },
	};
	for (auto &c : cases) {
		std::vector<event_record> out;
		// cut shortens only what the decoder is told was received; the message's own length fields
		// stay as built.
		size_t n = c.cut ? c.cut : c.msg.size();
		EXPECT_EQ(decode_message(c.msg.data(), n, c.sender, &out), c.want) << c.name;
		EXPECT_EQ(out.size(), c.records) << c.name;
	}
}

// The extension after the last record is taken when it says so and fits; an
// old reader, whole records while 4592 bytes remain, sees the one event only.
TEST(DecodeMessage, Extension)
{
	// Rejected here: one exact record (no tail), a tail one byte short, a declared size one past
	// the tail or one under the struct, version 0, and a 3-byte tail too short to hold size and
	// version.
	const struct { size_t data_len; uint16_t size, version; bool taken; } cases[] = {
		{ ZT_EVENT_DATA_SIZE, ZT_EXT_SIZE, 1, true }, { ZT_EVENT_DATA_SIZE + 8, ZT_EXT_SIZE + 8, 2, true },
		{ ZT_PAYLOAD_SIZE, ZT_EXT_SIZE, 1, false }, { ZT_EVENT_DATA_SIZE - 1, ZT_EXT_SIZE, 1, false },
		{ ZT_EVENT_DATA_SIZE, ZT_EXT_SIZE + 1, 1, false }, { ZT_EVENT_DATA_SIZE, ZT_EXT_SIZE - 1, 1, false },
		{ ZT_EVENT_DATA_SIZE, ZT_EXT_SIZE, 0, false }, { ZT_PAYLOAD_SIZE + 3, ZT_EXT_SIZE, 1, false },
	};
	for (const auto &c : cases) {
		const event_ext x = { c.size, c.version, 77, 9, "/a b" };
		auto m = datagram(2, c.data_len); // the second record's bytes only pad
		// The extension starts right after the first record, past the 36 header bytes.
		memcpy(&m[36 + ZT_PAYLOAD_SIZE], &x, sizeof(x));
		std::vector<event_record> out;
		ASSERT_TRUE(decode_message(m.data(), m.size(), 0, &out) == msg_status::kRecords && out.size() == 1);
		const event_record &r = out[0];
		// ppid, cgroup and cgroup_id joined give "77/a b9"; "-" stands for no extension taken.
		EXPECT_EQ(r.has_ext ? std::to_string(r.ppid) + r.cgroup + std::to_string(r.cgroup_id) : "-",
			  c.taken ? "77/a b9" : "-") << c.data_len << " " << c.size << " " << c.version;
		// Walks whole records as a reader unaware of extensions would: a record equal to the
		// decoded one counts 1, any other 2, so a total of 1 means the tail never forms a second
		// record.
		size_t old = 0; // records, each the one decoded
		for (size_t off = 0; c.data_len - off >= ZT_PAYLOAD_SIZE; off += ZT_PAYLOAD_SIZE)
			old += memcmp(&m[36 + off], static_cast<const event_payload *>(&r), ZT_PAYLOAD_SIZE) ? 2 : 1;
		EXPECT_EQ(old, 1u);
	}
}

TEST(ListenMessage, Bytes)
{
	auto m = listen_message(1234, 2, 1);
	// Compared as 32-bit words in host order: the first is the whole 40-byte length, and the
	// fourth, the netlink header's sender field, carries the 1234 passed in.
	const uint32_t want[10] = { 40, NLMSG_DONE, 3, 1234, 16, 256, 2, 0, 4, 1 };
	EXPECT_EQ(memcmp(m.data(), want, 40), 0);
}

} // namespace
