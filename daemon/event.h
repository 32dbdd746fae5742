// Messages of the module's connector channel: validation and decoding.
#ifndef ZENTROPED_EVENT_H
#define ZENTROPED_EVENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zentrope_event.h"

enum class msg_status {
	kRecords,   // records decoded (possibly none)
	kNlError,   // an NLMSG_ERROR message
	kIgnored,   // not a connector message of this channel
	kBadLength, // lengths that do not fit the datagram
};

// One record as decoded, with what the extension after it told when the
// module sent one (has_ext); uid and euid are always in the record.
struct event_record : event_payload {
	bool has_ext = false;
	int32_t ppid = 0;
	uint64_t cgroup_id = 0;
	std::string cgroup;

	event_record() : event_payload() {}
	// What an audited list let through: logged and counted apart.
	bool is_audit() const { return header.msg_type == ZT_MSG_AUDIT; }
	// Implicit: a record that came without an extension.
	event_record(const event_payload &p) : event_payload(p) {}
};

// Checks one datagram of len bytes received from sender_pid (0 is the
// kernel) and copies out its whole records. Nothing is trusted: the
// netlink length, the connector id and length, and the record count must
// all fit inside what was received. What follows the last record, shorter
// than a record, is its extension if it says so and fits, else ignored.
msg_status decode_message(const void *buf, size_t len, uint32_t sender_pid,
			  std::vector<event_record> *out);

// "%FT%T.<usec>" of an event time in nanoseconds since the epoch.
std::string event_time_text(uint64_t time_ns);

// What an acknowledgement asks of the daemon: true to stop (and *why, the
// verbose message), false to ignore it.
bool ack_stops(uint32_t code, const char **why);

#endif
