/*
 * Turns block-event records into log lines: a space-separated text line or a one-line JSON object,
 * plus one line for each run of lost sequence numbers. rule_word decides whether a record makes a
 * line at all and names its rule class. line_body and who_text build the text line, and
 * json_object builds the JSON one. Every event field passes through escape_text for text, or
 * through escape_utf8 and then JSON quoting, and field() reads fixed arrays only up to their NUL
 * or their end, so an unterminated array cannot run into the next one.
 */
#include "block_log.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "event.h"

namespace {

// Indexed by a record's kind, and by its type for program and hash rules; rule_word checks the
// kind against ZT_KIND_COUNT before any line indexes it.
const char *const kNames[ZT_KIND_COUNT] = ZT_KIND_WORDS;

std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
// vasprintf sizes the buffer itself, so no length limit applies; a failed formatting yields an
// empty string rather than an error.
std::string fmt(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	char *s = nullptr;
	int n = vasprintf(&s, format, ap);
	va_end(ap);
	std::string r = n < 0 ? "" : std::string(s, (size_t)n);
	free(s);
	return r;
}

// Copies sizeof(T) bytes, so a value can be read at any offset inside the raw address bytes,
// aligned or not.
template <typename T> T load(const unsigned char *p)
{
	T v;
	memcpy(&v, p, sizeof(v));
	return v;
}

// A text field up to its terminator or its end, whichever comes first.
template <size_t N> std::string field(const char (&f)[N])
{
	return std::string(f, strnlen(f, N));
}

// Two lowercase hex digits, high nibble first, so 0x0a gives "\x0a".
void put_hex(std::string *out, unsigned char c)
{
	static const char x[] = "0123456789abcdef";
	*out += "\\x";
	*out += x[c >> 4];
	*out += x[c & 15];
}

// The backslash is escaped too, so a reader can tell an escape from literal text: a user's "\x41"
// comes out as "\x5cx41".
bool needs_escape(unsigned char c)
{
	return c < 0x20 || c == 0x7f || c == '\\';
}

// known stays false for an unknown address family; text() then gives ":0", which the text line
// prints as it is.
struct peer {
	bool known = false;
	std::string addr;
	int port = 0;
	// "addr:port" with an IPv6 address in brackets, whose own colons would
	// otherwise run into the port's.
	std::string text() const
	{
		if (addr.find(':') == std::string::npos)
			return addr + ":" + std::to_string(port);
		return "[" + addr + "]:" + std::to_string(port);
	}
};

peer peer_of(const block_event &ev)
{
	peer p;
	char text[46] = "";
	// The family is compared as stored, against the module's ZT_AF_* values; only the port is in
	// network order and goes through ntohs.
	uint16_t family = load<uint16_t>(ev.addr + ZT_ADDR_FAMILY_OFF);
	uint16_t port = load<uint16_t>(ev.addr + ZT_ADDR_PORT_OFF);
	if (family == ZT_AF_INET)
		inet_ntop(AF_INET, ev.addr + ZT_ADDR_IN4_OFF, text, sizeof(text));
	else if (family == ZT_AF_INET6)
		inet_ntop(AF_INET6, ev.addr + ZT_ADDR_IN6_OFF, text, sizeof(text));
	else
		return p;
	p.known = true;
	p.addr = text;
	p.port = ntohs(port);
	return p;
}

// The rule class that refused, as the text line's word; null for the
// records that make no line.
const char *rule_word(const block_event &ev)
{
	if (ev.kind >= ZT_KIND_COUNT)
		return nullptr;
	// Program and hash rules name themselves for whatever operation they refused, so the type is
	// checked before the kind; any other type needs a kind from the switch, so type 1 with kind 6
	// makes no line.
	if (ev.type == ZT_TYPE_PROG || ev.type == ZT_TYPE_HASH)
		return kNames[ev.type];
	switch (ev.kind) {
	case ZT_KIND_DNSLOOKUPING:
		return "domain";
	case ZT_KIND_BINDING:
		return "port";
	case ZT_KIND_CONNECTING:
	case ZT_KIND_SENDMSGING:
	case ZT_KIND_RECVMSGING:
		return "ip";
	default:
		return nullptr;
	}
}

std::string rfc3339(uint64_t time_ns)
{
	// For 1234567890123456789 ns the second is 1234567890, "2009-02-13T23:31:30", and the
	// microseconds are 1234567890123456 % 1000000 = 123456; if gmtime_r fails, the date part stays
	// empty.
	time_t sec = (time_t)(time_ns / 1000000000ull);
	struct tm tm;
	char text[64] = "";
	if (gmtime_r(&sec, &tm))
		strftime(text, sizeof(text), "%FT%T", &tm);
	return fmt("%s.%06uZ", text, (unsigned)(time_ns / 1000 % 1000000));
}

// Builds one JSON object. Every string goes through escape_utf8 first, so
// what is left to escape is the quote and the backslash of its \xHH.
class json_object {
public:
	// A byte that survives escape_utf8 is printable ASCII or part of valid UTF-8, so no JSON
	// control escapes are needed; a reader undoes the JSON escaping first and the \xHH escapes
	// second.
	json_object &str(const char *key, const std::string &v)
	{
		std::string e;
		for (char c : escape_utf8(v)) {
			if (c == '"' || c == '\\')
				e += '\\';
			e += c;
		}
		return raw(key, "\"" + e + "\"");
	}
	json_object &num(const char *key, long long v)
	{
		return raw(key, std::to_string(v));
	}
	json_object &unum(const char *key, unsigned long long v)
	{
		return raw(key, std::to_string(v));
	}
	json_object &opt(const char *key, const std::string &v)
	{
		return v.empty() ? *this : str(key, v);
	}
	std::string line() const { return "{" + body_ + "}\n"; }

private:
	std::string body_;

	json_object &raw(const char *key, const std::string &v)
	{
		// The first key gets no comma; keys are written unescaped, so only literal keys may be
		// passed.
		body_ += (body_.empty() ? "\"" : ",\"") + std::string(key) + "\":" + v;
		return *this;
	}
};

} // namespace

// "\xc3\xa9" gives 2. Lead bytes 0xc0, 0xc1 and above 0xf4 fail at once, and lo/hi narrow only the
// second byte, so 0xed 0xa0 (a surrogate), 0xf4 0x90 (past U+10FFFF) and 0xe0 0x80 or 0xf0 0x80
// (overlong) all give 0.
size_t utf8_len(const std::string &s, size_t i)
{
	const unsigned char c = (unsigned char)s[i];
	size_t n;
	unsigned char lo = 0x80, hi = 0xbf;
	if (c < 0x80)
		return 1;
	if (c >= 0xc2 && c <= 0xdf)
		n = 2;
	else if (c >= 0xe0 && c <= 0xef)
		n = 3;
	else if (c >= 0xf0 && c <= 0xf4)
		n = 4;
	else
		return 0;
	if (c == 0xe0)
		lo = 0xa0;
	else if (c == 0xed)
		hi = 0x9f;
	else if (c == 0xf0)
		lo = 0x90;
	else if (c == 0xf4)
		hi = 0x8f;
	// A sequence cut off by the end of the string counts as invalid and is never read past.
	if (i + n > s.size())
		return 0;
	for (size_t k = 1; k < n; k++) {
		unsigned char b = (unsigned char)s[i + k];
		if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf))
			return 0;
	}
	return n;
}

bool event_words(const block_event &ev, const char **op, const char **rule)
{
	*rule = rule_word(ev);
	if (!*rule)
		return false;
	*op = kNames[ev.kind];
	return true;
}

std::string escape_text(const std::string &s)
{
	std::string out;
	out.reserve(s.size());
	for (unsigned char c : s) {
		// Bytes from 0x80 up pass unchanged, so the text form does not check UTF-8; a space is
		// escaped because spaces separate the fields, so "a b" gives "a\x20b".
		if (needs_escape(c) || c == ' ')
			put_hex(&out, c);
		else
			out += (char)c;
	}
	return out;
}

std::string escape_utf8(const std::string &s)
{
	std::string out;
	out.reserve(s.size());
	// An invalid sequence is escaped one byte at a time, and decoding resumes at the next byte:
	// "\xc3(" gives the escaped "\xc3" followed by a plain "(".
	for (size_t i = 0; i < s.size();) {
		size_t n = utf8_len(s, i);
		// A single ASCII byte may still need the text escapes; bytes inside longer sequences are
		// never below 0x80.
		if (n == 1 && needs_escape((unsigned char)s[i]))
			n = 0;
		if (!n) {
			put_hex(&out, (unsigned char)s[i++]);
			continue;
		}
		out.append(s, i, n);
		i += n;
	}
	return out;
}

namespace {

// The name of @uid where @names knows it, else its number.
std::string user_text(uint32_t uid, const user_names *names)
{
	// The name is looked up raw but printed escaped, because a passwd name may hold a space: "a b"
	// prints as "a\x20b".
	std::string n = names ? names->name(uid) : "";
	return n.empty() ? std::to_string(uid) : escape_text(n);
}

// Who refused, after the fields every line had before.
std::string who_text(const event_record &rec, const user_names *names)
{
	const block_event &ev = rec.event;
	// Without the extension, ppid and cgroup print "-", so the field count stays the same.
	return " uid:" + user_text(ev.uid, names) + " euid:" + user_text(ev.euid, names) +
	       " ppid:" + (rec.has_ext ? std::to_string(rec.ppid) : "-") +
	       " cgroup:" + (rec.has_ext ? escape_text(rec.cgroup) : "-");
}

std::string line_body(const event_record &rec, const char *rule)
{
	const block_event &ev = rec.event;
	const std::string comm = escape_text(field(ev.comm));
	const std::string prog = escape_text(field(ev.prog));
	const std::string hash = escape_text(field(ev.hash));
	const std::string url = escape_text(field(ev.url));
	const char *kind = kNames[ev.kind];
	// A hash, when present, takes the place of prog in the shared tail; hash-rule lines print
	// both.
	std::string who = hash.empty() ? "prog:" + prog : "hash:" + hash;
	std::string head = fmt("%llu %s %s ", (unsigned long long)rec.header.sequence,
			       event_time_text(rec.header.time_ns).c_str(),
			       rec.is_audit() ? "Auditing" : "Blocking");

	if (ev.type == ZT_TYPE_PROG)
		return head + fmt("%s %s pid:%d comm:%s %s", rule, kind, ev.pid,
				  comm.c_str(), who.c_str());
	if (ev.type == ZT_TYPE_HASH)
		return head + fmt("%s %s pid:%d comm:%s prog:%s hash:%s", rule,
				  kind, ev.pid, comm.c_str(), prog.c_str(),
				  hash.c_str());
	// Domain lines have no rule word and no peer: the kind is followed directly by the url.
	if (ev.kind == ZT_KIND_DNSLOOKUPING)
		return head + fmt("%s url:%s pid:%d comm:%s %s", kind, url.c_str(),
				  ev.pid, comm.c_str(), who.c_str());
	// Every remaining kind prints the peer, as ":0" when its family is unknown.
	peer pr = peer_of(ev);
	return head + fmt("%s %s to %s pid:%d comm:%s %s", rule, kind,
			  pr.text().c_str(), ev.pid, comm.c_str(), who.c_str());
}

} // namespace

std::string format_block_line(const event_record &rec, const user_names *names)
{
	const char *rule = rule_word(rec.event);
	// rule_word is the only gate, and format_block_json applies the same one, so both formats skip
	// the same records.
	if (!rule)
		return "";
	return line_body(rec, rule) + who_text(rec, names) + "\n";
}

// The same records as the text form, each field only where the event
// carries it; the address also for program rules that refused a socket.
std::string format_block_json(const event_record &rec, const std::string &host,
			      const user_names *names)
{
	const block_event &ev = rec.event;
	const char *rule = rule_word(ev);
	if (!rule)
		return "";
	json_object o;
	o.unum("seq", rec.header.sequence)
		.str("time", rfc3339(rec.header.time_ns))
		.str("host", host)
		.str("action", rec.is_audit() ? "audit" : "block")
		.str("op", kNames[ev.kind])
		.str("rule", rule)
		.num("pid", ev.pid)
		.str("comm", field(ev.comm))
		.opt("prog", field(ev.prog))
		.opt("hash", field(ev.hash));
	// Unlike the text line, any record whose address family is known gets addr and port, including
	// program and hash rules.
	peer pr = peer_of(ev);
	if (pr.known)
		o.str("addr", pr.addr).num("port", pr.port);
	if (ev.kind == ZT_KIND_DNSLOOKUPING)
		o.opt("domain", field(ev.url));
	// uid and euid are always written; user and euser are left out when names is null or doesn't
	// know the uid.
	o.unum("uid", ev.uid)
		.opt("user", names ? names->name(ev.uid) : "")
		.unum("euid", ev.euid)
		.opt("euser", names ? names->name(ev.euid) : "");
	if (rec.has_ext)
		o.num("ppid", rec.ppid).str("cgroup", rec.cgroup);
	return o.num("v", kJsonVersion).line();
}

std::string format_lost(const lost_events &l, log_format f, const std::string &host)
{
	// An inclusive count: first 1001 and last 1612 give 612.
	const uint64_t n = l.last - l.first + 1;
	if (f == log_format::kJson)
		return json_object()
			.str("time", rfc3339(l.time_ns))
			.str("host", host)
			.str("action", l.audit ? "audit" : "block")
			.unum("lost", n)
			.unum("first_seq", l.first)
			.unum("last_seq", l.last)
			.unum("lost_total", l.total)
			.num("v", kJsonVersion)
			.line();
	return fmt("%llu-%llu %s Lost %llu %s events, %llu in all\n",
		   (unsigned long long)l.first, (unsigned long long)l.last,
		   event_time_text(l.time_ns).c_str(), (unsigned long long)n,
		   l.audit ? "audit" : "block", (unsigned long long)l.total);
}

std::string format_event(const event_record &rec, log_format f,
			 const std::string &host, const user_names *names)
{
	return f == log_format::kJson ? format_block_json(rec, host, names) :
					format_block_line(rec, names);
}
