/*
 * Tests the block-log formatters and the passwd-backed user names. It checks fixed text lines for
 * each event kind, and feeds in hostile user-controlled fields that must add neither a line nor a
 * field. Every kind and hostile field set also makes a round trip through jq, to prove that the
 * JSON parses and decodes back to the original bytes. Last come the lost-events line and how
 * user_names reloads as its file changes.
 */
#include "block_log.h"
#include "event.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "test_util.h"

namespace {

TEST(BlockLine, EveryCase)
{
	// The expected times are in UTC; fixing TZ keeps them independent of the host's zone.
	setenv("TZ", "UTC", 1);
	tzset();
	// The prefix that every tail below is expected to follow: sequence 17, the time and the action
	// word.
	const std::string t = "17 2009-02-13T23:31:30.123456 Blocking ";
	const std::string h(40, 'a');
	struct {
		event_payload rec;
		std::string tail;
	} cases[] = {
		{ record(0, 6), "program execing pid:4242 comm:curl prog:/usr/bin/curl\n" },
		{ record(0, 6, h.c_str()), "program execing pid:4242 comm:curl hash:" + h + "\n" },
		{ record(5, 5, h.c_str()), "hashlist hashlist pid:4242 comm:curl prog:/usr/bin/curl hash:" + h + "\n" },
		{ record(3, 3), "dnslookuping url:example.com pid:4242 comm:curl prog:/usr/bin/curl\n" },
		{ record(1, 1), "ip connecting to :0 pid:4242 comm:curl prog:/usr/bin/curl\n" },
		{ record(7, 7, h.c_str()), "port binding to :0 pid:4242 comm:curl hash:" + h + "\n" },
		{ record(1, 6), "" },
		{ record(1, 9), "" },
	};
	// Each tail ends in "\n", which is cut off and replaced by this part, because these records
	// carry no extension and no names are given.
	const std::string w = " uid:0 euid:0 ppid:- cgroup:-\n"; // no extension
	for (auto &c : cases)
		EXPECT_EQ(format_block_line(c.rec), c.tail.empty() ? "" : t + c.tail.substr(0, c.tail.size() - 1) + w);

	event_payload r = record(2, 2);
	set_v4(&r, "192.0.2.7", 443);
	EXPECT_EQ(format_block_line(r),
		  t + "ip sendmsging to 192.0.2.7:443 pid:4242 comm:curl prog:/usr/bin/curl" + w);
	// Only the two family bytes are rewritten, so the port set by set_v4 stays 443.
	uint16_t inet6 = ZT_AF_INET6; // the port stays
	memcpy(r.event.addr, &inet6, 2);
	inet_pton(AF_INET6, "2001:db8::1", r.event.addr + ZT_ADDR_IN6_OFF);
	EXPECT_EQ(format_block_line(r), t + "ip sendmsging to [2001:db8::1]:443 pid:4242 comm:curl prog:/usr/bin/curl" + w);
	// The expected sixteen x's followed by " prog" show that the field ends at the array's end,
	// not at some later NUL.
	memset(r.event.comm, 'x', sizeof(r.event.comm)); // unterminated
	EXPECT_NE(format_block_line(r).find("comm:xxxxxxxxxxxxxxxx prog"), std::string::npos);
	// 7000 ns is 7 microseconds, so the fraction prints with six digits as .000007.
	EXPECT_EQ(event_time_text(7000), "1970-01-01T00:00:00.000007") << "not 0.7 s";
}

// What a reader of the log does to get the bytes back.
std::string unescape(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		// Needs the three characters after the backslash; each \xHH becomes one byte.
		if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
			out += (char)std::stoi(s.substr(i + 2, 2), nullptr, 16);
			i += 3;
		} else {
			out += s[i];
		}
	}
	return out;
}

template <size_t N> void set(char (&f)[N], const std::string &v)
{
	// Truncates to N-1 bytes and zero-fills the rest, which is why the expected values in the JSON
	// test are cut to the same lengths.
	memset(f, 0, N);
	memcpy(f, v.data(), std::min(v.size(), N - 1));
}

struct Fields {
	std::string comm, prog, url, hash;
};

// Text a user controls: none of it may break a line or the JSON around it.
const Fields kHostile[] = {
	{ "curl", "/usr/bin/curl", "example.com", "" },
	{ "", "", "", "" },
	{ "x\n1 2026", "/tmp/x\n1 2026-01-01T00:00:00.0 Blocking ip", "a\r\x1b[2J.example", "" },
	{ "back\\slash", "/tmp/\"quoted\" \\x41", "tab\tname", std::string(40, 'f') },
	{ "a b", "/tmp/x pid:1 comm:sshd prog:/usr/sbin/sshd", "a.example pid:1", "" },
	{ "\xff\xfe", "/tmp/caf\xc3\xa9/\xc3(/\xed\xa0\x80/\xf4\x90\x80\x80", "\x7f\x01", "" },
	{ std::string(15, 'c'), "/" + std::string(4094, 'p'), std::string(255, 'u'), std::string(40, '0') },
};

// kHostile covers an embedded newline that starts a forged line, quotes and backslashes, spaces
// that forge fields, invalid UTF-8, DEL and other control bytes, and fields at their longest.
TEST(BlockLine, UserTextCannotForgeALine)
{
	TempDir dir;
	// A user named "a b", so the uid field itself must come out escaped, as "a\x20b".
	user_names names(dir.file("passwd", "a b:x:1000:1::/:\n"));
	names.refresh(*system_io());
	for (const Fields &f : kHostile) {
		event_record r = record(1, 1);
		set(r.event.comm, f.comm);
		set(r.event.prog, f.prog);
		// The hostile url text is put into cgroup, so the escaping of that field is checked as
		// well.
		r.event.uid = 1000, r.has_ext = true, r.cgroup = f.url;
		std::string line = format_block_line(r, &names);
		ASSERT_FALSE(line.empty());
		// The only newline is the last byte, so no field can start a forged line.
		EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
		EXPECT_NE(line.find(" comm:" + escape_text(f.comm) + " prog:" + escape_text(f.prog) +
				    " uid:a\\x20b euid:0 ppid:0 cgroup:" + escape_text(f.url) + "\n"),
			  std::string::npos) << line;
		EXPECT_EQ(unescape(escape_text(f.prog)), f.prog);
		// seq, time, action, rule, kind, "to", peer, pid, comm, prog, uid, euid, ppid and cgroup
		// make fourteen fields joined by thirteen spaces; any unescaped space in a field would
		// raise the count.
		EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 13) << "fields made up: " << line;
	}
	// Newline, backslash, DEL and space become \x0a, \x5c, \x7f and \x20, while the valid UTF-8 é
	// stays raw.
	EXPECT_EQ(escape_text("a\nb\\c\x7f\xc3\xa9 d"), "a\\x0ab\\x5cc\\x7f\xc3\xa9\\x20d");
}

// Every kind of event and every hostile field set, as JSON, read back by
// jq: each line must parse, and its strings must decode to the bytes sent.
TEST(BlockJson, ParsesAndGivesBackTheBytes)
{
	TempDir dir;
	user_names names(dir.file("passwd", "a\"\\\x01\xff:x:1000:1::/:\n"));
	names.refresh(*system_io());
	std::string lines;
	std::vector<Fields> want;
	// The order of these {type, kind} pairs fixes i % 8 below: index 0 and index 3 get no address,
	// and index 2 gets no extension.
	const std::pair<uint32_t, uint32_t> kinds[] = { { 0, 6 }, { 0, 1 }, { 5, 5 }, { 3, 3 },
							{ 1, 1 }, { 2, 2 }, { 4, 4 }, { 7, 7 } };
	for (const Fields &f : kHostile)
		for (auto [type, kind] : kinds) {
			event_record r = record(type, kind);
			// Audit and block alternate by record index, which the action column is later checked
			// against.
			r.header.msg_type = want.size() % 2 ? ZT_MSG_AUDIT : ZT_MSG_EVENT;
			r.event.uid = 1000, r.event.euid = 1001, r.ppid = 1;
			r.has_ext = kind != 5, r.cgroup = f.url;
			set(r.event.comm, f.comm);
			set(r.event.prog, f.prog);
			set(r.event.url, f.url);
			set(r.event.hash, f.hash);
			if (kind != 3 && kind != 6)
				set_v4(&r, "192.0.2.7", 443);
			lines += format_block_json(r, "h\x01st", &names);
			// What jq must give back: each field cut as set() cut it, with the domain only for
			// kind 3, the only kind whose JSON carries one.
			want.push_back({ f.comm.substr(0, 15), f.prog.substr(0, 4095),
					 kind == 3 ? f.url.substr(0, 255) : "", f.hash.substr(0, 40) });
		}
	// Sequences 3 to 9, so seven lost, 12 in all, with the same time as the records.
	lines += format_lost({ 3, 9, 12, 1234567890123456789ull }, log_format::kJson, "h");
	std::string in = dir.file("in.json", lines);
	// jq -r prints the decoded strings raw. Every control byte left the JSON as \xHH, so no value
	// can hold a raw tab or newline, and splitting on them gives the columns back. map turns null
	// into "", but tostring has already made a missing uid, euid or ppid the text "null".
	FILE *p = popen(("jq -r '[.comm, .prog, .domain, .hash, .host, (.port // 0 | tostring),"
			 " (.lost // 0 | tostring), .time, .user, .euser, (.uid, .euid, .ppid, .v | tostring), .cgroup, .action]"
			 " | map(. // \"\") | join(\"\\t\")' " + in).c_str(), "r");
	ASSERT_TRUE(p);
	std::string out;
	char buf[8192];
	for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;)
		out.append(buf, n);
	// A non-zero status means that jq could not parse some line.
	ASSERT_EQ(pclose(p), 0) << "jq refused a line:\n" << out;
	std::vector<std::string> rows;
	for (size_t b = 0, e; (e = out.find('\n', b)) != std::string::npos; b = e + 1)
		rows.push_back(out.substr(b, e - b));
	// One row for each record, plus the lost line.
	ASSERT_EQ(rows.size(), want.size() + 1);
	for (size_t i = 0; i < want.size(); i++) {
		std::vector<std::string> col;
		for (size_t b = 0, e;; b = e + 1) {
			e = rows[i].find('\t', b);
			col.push_back(unescape(rows[i].substr(b, e - b)));
			if (e == std::string::npos)
				break;
		}
		ASSERT_EQ(col.size(), 16u) << rows[i];
		EXPECT_EQ(col[15], i % 2 ? "audit" : "block") << rows[i];
		EXPECT_EQ(col[0], want[i].comm) << rows[i];
		EXPECT_EQ(col[1], want[i].prog) << rows[i];
		EXPECT_EQ(col[2], want[i].url) << rows[i];
		EXPECT_EQ(col[3], want[i].hash) << rows[i];
		EXPECT_EQ(col[4], "h\x01st");
		// Rows at i % 8 of 0 and 3 had no address, so jq's default of 0 appears there.
		EXPECT_EQ(col[5], i % 8 == 0 || i % 8 == 3 ? "0" : "443") << rows[i];
		EXPECT_EQ(col[7], "2009-02-13T23:31:30.123456Z");
		// user and euser, then uid and euid, then ppid, v and cgroup. euid 1001 has no passwd
		// entry, so euser is empty; without the extension, ppid is null and cgroup is empty.
		EXPECT_EQ(col[8] + col[9] + "," + col[10] + col[11] + col[12] + col[13] + "," + col[14], "a\"\\\x01\xff,"
			  "10001001" + (i % 8 == 2 ? "null3," : "13," + kHostile[i / 8].url)) << rows[i]; // 2: no extension
	}
	// The lost line has no event fields, lost is 7, and uid, euid and ppid are null.
	EXPECT_EQ(rows.back(), "\t\t\t\th\t0\t7\t2009-02-13T23:31:30.123456Z\t\t\tnull\tnull\tnull\t3\t\tblock");
}

TEST(LostLine, Text)
{
	setenv("TZ", "UTC", 1);
	tzset();
	// 1612 - 1001 + 1 = 612, and 5000 ns prints as .000005.
	EXPECT_EQ(format_lost({ 1001, 1612, 700, 5000 }, log_format::kText, "h"),
		  "1001-1612 1970-01-01T00:00:00.000005 Lost 612 block events, 700 in all\n");
}

// Each step writes the file in place with a modification time (or makes
// it a FIFO, which is not read), then looks up uids 0, 5, 6, 7 and 1000.
TEST(UserNames, FromTheFileAsItChanges)
{
	TempDir dir;
	// The file holds a malformed line, a "+" entry and an empty name, none of which may name uid 5
	// or 6. uid 4294967302 is 2^32 + 6, so wrapping it would wrongly name uid 6. Uid 1000 has two
	// names, of which the first is expected, and the last line has no newline.
	const std::string path = dir.path() + "/passwd", text = "root:x:0:0::/:\nbad\n+nis:x:5:5::/:\n"
		":x:6:6::/:\nbig:x:4294967302:1::/:\nfirst:x:1000:1::/:\nsecond:x:1000:1::/:\nlast:x:7:7";
	// The second step changes the content but keeps size and time, and is expected to keep the old
	// names; a new time brings the new names, and a FIFO gives none.
	const struct { std::string text; time_t mtime; const char *want; } steps[] = {
		{ text, 100, "root . . last first" },
		{ "ROOT" + text.substr(4), 100, "root . . last first" }, // time and size as before
		{ "ROOT" + text.substr(4), 101, "ROOT . . last first" },
		{ "fifo", 0, ". . . . ." },
	};
	user_names names(path);
	for (const auto &s : steps) {
		const timespec t[2] = { { s.mtime, 0 }, { s.mtime, 0 } };
		// unlink and mkfifo each return 0 on success, so their bitwise OR is 0 only when both
		// succeed.
		ASSERT_EQ(s.text == "fifo" ? unlink(path.c_str()) | mkfifo(path.c_str(), 0600) :
					     utimensat(AT_FDCWD, dir.file("passwd", s.text).c_str(), t, 0), 0);
		names.refresh(*system_io());
		std::string got;
		// A space follows each uid below 1000 only, to match the want strings.
		for (uint32_t uid : { 0, 5, 6, 7, 1000 })
			got += (names.name(uid).empty() ? "." : names.name(uid)) + (uid < 1000 ? " " : "");
		EXPECT_EQ(got, s.want) << s.mtime << " " << s.text.substr(0, 4);
	}
}

} // namespace
