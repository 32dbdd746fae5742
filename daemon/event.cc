/*
 * Validates the module's connector datagrams, decodes them into event records, and formats event
 * times and acknowledgement codes. decode_message() checks the netlink header, then the connector
 * header, then copies each whole fixed-size record. A shorter tail goes to take_ext(), which
 * attaches an extension to the last record. Every multi-byte field is read through load(), so the
 * input needs no alignment.
 */
#include "event.h"

#include <linux/netlink.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Size of struct nlmsghdr; the connector header starts at this offset.
constexpr size_t kNlHdr = 16;
constexpr size_t kHdrs = kNlHdr + ZT_CN_HDR_SIZE; // 36

template <typename T> T load(const unsigned char *p)
{
	T v;
	memcpy(&v, p, sizeof(v));
	return v;
}

// A newer module's extension is longer and keeps these fields where they
// are; a shorter or unversioned one is not an extension known here.
void take_ext(const unsigned char *p, size_t left, event_record *r)
{
	// Both size and version come before ppid, so a tail shorter than that cannot even say what it
	// is.
	if (left < offsetof(event_ext, ppid))
		return;
	uint16_t size = load<uint16_t>(p + offsetof(event_ext, size));
	uint16_t version = load<uint16_t>(p + offsetof(event_ext, version));
	// Example: a tail of sizeof(event_ext)+8 bytes declaring that size and version 2 is taken;
	// version 0, or a size one past the tail, is not.
	if (version < 1 || size < sizeof(event_ext) || size > left)
		return;
	event_ext x;
	memcpy(&x, p, sizeof(x));
	r->has_ext = true;
	r->ppid = x.ppid;
	r->cgroup_id = x.cgroup_id;
	// strnlen bounds the name when the module filled cgroup with no terminator.
	r->cgroup.assign(x.cgroup, strnlen(x.cgroup, sizeof(x.cgroup)));
}

} // namespace

msg_status decode_message(const void *buf, size_t len, uint32_t sender_pid,
			  std::vector<event_record> *out)
{
	const unsigned char *p = static_cast<const unsigned char *>(buf);
	if (len < kNlHdr)
		return msg_status::kIgnored;
	uint32_t nl_len = load<uint32_t>(p);
	uint16_t nl_type = load<uint16_t>(p + 4);
	// Only the kernel (port 0) may send; a process's message is dropped whatever it claims.
	if (sender_pid != 0)
		return msg_status::kIgnored;
	if (nl_type == NLMSG_ERROR)
		return msg_status::kNlError;
	if (nl_type != NLMSG_DONE)
		return msg_status::kIgnored;
	if (nl_len > len || nl_len < kHdrs)
		return msg_status::kBadLength;
	if (load<uint32_t>(p + kNlHdr) != ZT_CN_IDX ||
	    load<uint32_t>(p + kNlHdr + 4) != ZT_CN_VAL)
		return msg_status::kIgnored;
	// cn_msg's len field sits after idx, val, seq and ack, at offset 16 of the connector header.
	size_t data_len = load<uint16_t>(p + kNlHdr + 16);
	// Example: nl_len 36 with data_len 1 is rejected, since the payload would end past the
	// message.
	if (nl_len < data_len + kHdrs)
		return msg_status::kBadLength;
	size_t off = 0;
	// off never passes data_len, so the subtraction cannot wrap; a data_len under one record
	// decodes nothing yet still returns kRecords.
	for (; data_len - off >= ZT_PAYLOAD_SIZE; off += ZT_PAYLOAD_SIZE) {
		event_payload rec;
		memcpy(&rec, p + kHdrs + off, sizeof(rec));
		out->push_back(rec);
	}
	if (off)
		take_ext(p + kHdrs + off, data_len - off, &out->back());
	return msg_status::kRecords;
}

std::string event_time_text(uint64_t time_ns)
{
	time_t sec = (time_t)(time_ns / 1000000000ull);
	long usec = (long)((time_ns / 1000) % 1000000);
	// Stays empty when localtime_r fails, so only ".usec" is returned.
	char text[256] = "";
	struct tm tm;
	if (localtime_r(&sec, &tm))
		strftime(text, sizeof(text), "%FT%T", &tm);
	char out[300];
	snprintf(out, sizeof(out), "%s.%06ld", text, usec);
	return out;
}

bool ack_stops(uint32_t code, const char **why)
{
	switch (code) {
	case ZT_ACK_UNLOAD:
		*why = "zentrope will be remove from kernel, the app will exit!\n";
		return true;
	case 111:
		*why = "unicast netlink socket already used by other program!\n";
		return true;
	case 22:
		*why = "multicast netlink send param error!\n";
		return true;
	default:
		return false;
	}
}
