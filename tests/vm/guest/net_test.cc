// The connection filter and DNS inspection on the guest's loopback: TCP and
// UDP connect, send, receive and bind to listed IPv4/IPv6 addresses and
// ports refused with the right event, unlisted ones working; a blocked
// program losing the network under strict 0; quite silencing events; DNS
// queries to a responder on 127.0.0.1:53, raw and through busybox
// nslookup; and one table of the ways round the rules a user tries.
//
//   zt_guest_net [gtest flags]    (loads /lib/zentrope/zentrope.ko itself)
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/io_uring.h>
#include <linux/sctp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "cn_sock.h"
#include "ctl_entries.h"
#include "dns_query.h"
#include "module_ctl.h"
#include "sock_addr.h"
#include "spawn.h"

namespace {

using namespace zt;

// Ports of the suite's listeners (7001 on any IPv4 address, 7002 on any IPv6 one) and of the UDP
// target. Helpers add offsets to kTcp4 (7011, 7021, 7031, 7041) so each gets a port of its own.
constexpr int kTcp4 = 7001, kTcp6 = 7002, kUdp = 7003;
// kSelf is the path events carry for this test program itself; kW is the work directory
// SetUpTestSuite fills with program copies.
const std::string kSelf = "/bin/zt_guest_net", kW = "/tmp/w/";

// Turns a system call's return into its errno, or 0 on success. Callers wrap the call directly,
// before a close() can overwrite errno.
int Errno(long r)
{
	return r < 0 ? errno : 0;
}

// A fresh socket of @type for @ip's family, optionally bound to @ip.
int Socket(const std::string &ip, int type, bool bind_it = false, int port = 0)
{
	// The family comes from the address SockAddrOf builds for @ip, so "::" or "fd00::2" give an
	// IPv6 socket. A failed bind is reported as a test failure, but the descriptor is still
	// returned.
	SockAddr a = SockAddrOf(ip, port);
	// SOCK_CLOEXEC keeps these sockets out of the programs the tests spawn.
	int fd = socket(a.ss.ss_family, type | SOCK_CLOEXEC, 0);
	if (fd >= 0 && bind_it && bind(fd, a.p(), a.len))
		ADD_FAILURE() << "bind " << ip << ": " << strerror(errno);
	return fd;
}

// Connects a fresh socket to @ip:@port and closes it at once, returning 0 or the connect errno.
// With SOCK_DGRAM this is a UDP connect, which sends nothing.
int Connect(const std::string &ip, int port, int type = SOCK_STREAM)
{
	int fd = Socket(ip, type);
	SockAddr a = SockAddrOf(ip, port);
	int err = Errno(connect(fd, a.p(), a.len));
	close(fd);
	return err;
}

// Sends one datagram of @data from an unbound socket, returning 0 or the sendto errno.
int SendTo(const std::string &ip, int port, const std::string &data = "x")
{
	int fd = Socket(ip, SOCK_DGRAM);
	SockAddr a = SockAddrOf(ip, port);
	int err = Errno(sendto(fd, data.data(), data.size(), 0, a.p(), a.len));
	close(fd);
	return err;
}

// Binds a fresh TCP socket to @ip:@port, where port 0 lets the kernel choose.
int Bind(const std::string &ip, int port)
{
	int fd = Socket(ip, SOCK_STREAM);
	SockAddr a = SockAddrOf(ip, port);
	int err = Errno(bind(fd, a.p(), a.len));
	close(fd);
	return err;
}

// Answers A queries on 127.0.0.1:53 with 1.2.3.4, others with no answer.
class Responder {
public:
	// Members start in declaration order, so fd_ is bound to port 53 and stop_ is set before t_
	// starts Run; t_ must stay declared last.
	Responder() : fd_(Socket("127.0.0.1", SOCK_DGRAM, true, 53)), t_([this] { Run(); }) {}
	~Responder()
	{
		// Run checks stop_ between polls, so the join waits at most about one 100 ms poll.
		stop_ = true;
		t_.join();
		close(fd_);
	}

private:
	void Run()
	{
		char buf[1500];
		while (!stop_) {
			pollfd p{ fd_, POLLIN, 0 };
			if (poll(&p, 1, 100) != 1)
				continue;
			sockaddr_storage from;
			socklen_t fl = sizeof(from);
			ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl);
			// Anything shorter than the 12-byte DNS header is dropped without a reply.
			if (n < 12)
				continue;
			std::string r(buf, n);
			// The reply is the query echoed back with the top bit of byte 2 set, which is the DNS
			// response bit.
			r[2] = char(r[2] | 0x80);
			// For a one-question query the last four bytes are its type and class; a type of 1 (A)
			// gets an answer.
			bool a = n >= 4 && r[n - 3] == 1 && r[n - 4] == 0;
			if (a) {
				// Byte 7 is the low byte of the answer count, raised to one for the record
				// appended next.
				r[7] = 1;
				r += std::string("\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4\1\2\3\4", 16);
			}
			// The reply goes to whatever address the query came from; a failed send is ignored.
			sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
		}
	}
	int fd_;
	// Written by the destructor's thread and read by Run's, hence atomic.
	std::atomic<bool> stop_{ false };
	std::thread t_;
};

// What /bin/sh -c @cmd writes to stdout and stderr.
std::string ShOut(const std::string &cmd)
{
	return Capture({ "/bin/sh", "-c", cmd }).text;
}

class Net : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// fd00::2 is put on loopback so the listed IPv6 address can be connected to, sent to and
		// sent from.
		ASSERT_EQ(system("ip -6 addr add fd00::2/128 dev lo"), 0);
		// Creates the copies the ways table runs. listed, free, evshort, interp and plain differ
		// only in path. bydigest has two bytes appended, so its SHA-1 differs from the others.
		// empty is an executable file whose exec fails. script and notes are plain text.
		ASSERT_EQ(system("mkdir -p /tmp/w && cd /tmp/w && cp /bin/zt_tool_dyn listed"
				 " && cp /bin/zt_tool_dyn free && for f in evshort bydigest interp plain;"
				 " do cp /bin/zt_tool $f; done && printf zt >> bydigest && : > empty"
				 " && chmod +x empty && echo x > script && echo x > notes"), 0);
		// Started before the module: each connects once its stdin closes.
		for (const char *p : { "evshort", "plain" })
			early_.push_back(Spawn({ kW + p, "wait", "connect", std::to_string(kTcp4) }, true));
		// The module loads only after the early children exist, so it never saw them start.
		ASSERT_EQ(LoadModule("/lib/zentrope/zentrope.ko"), 0);
		sock_ = new Sock(true);
		ASSERT_EQ(sock_->Listen(), 0);
		// Both listeners stay open for the whole suite, so an allowed connect returns 0 rather
		// than ECONNREFUSED. The backlog of 512 absorbs the connections that are never accepted.
		for (auto [ip, port] : { std::pair<const char *, int>{ "0.0.0.0", kTcp4 }, { "::", kTcp6 } }) {
			int fd = Socket(ip, SOCK_STREAM, true, port);
			ASSERT_EQ(listen(fd, 512), 0);
			listeners_.push_back(fd);
		}
	}
	static void TearDownTestSuite()
	{
		for (Child &c : early_)
			Finish(c);
		for (int fd : listeners_)
			close(fd);
		delete sock_;
		// Unloading is checked last, after every socket and the event channel are closed.
		EXPECT_EQ(UnloadModule(), 0);
	}
	void SetUp() override
	{
		// Every list is emptied and quite and strict are reset, so each test starts from the same
		// rules. Queued events are then drained so a leftover is not taken for this test's.
		for (const char *l : zt::kListEntries)
			ASSERT_EQ(Cmd(l, "CLEAR"), 0) << l;
		ASSERT_EQ(Cmd("quite", "0"), 0);
		ASSERT_EQ(Cmd("strict", "0"), 0);
		while (sock_->Recv(0))
			;
	}

	// The next block event, checked against @type, @kind and @prog.
	// This program was started before the module was loaded; its first
	// judged operation records it, so its events name it as well.
	static void ExpectEvent(uint32_t type, uint32_t kind, const std::string &prog = kSelf,
				const char *url = "")
	{
		std::optional<block_event> ev = sock_->NextEvent();
		ASSERT_TRUE(ev.has_value()) << "no event";
		EXPECT_EQ(ev->type, type);
		EXPECT_EQ(ev->kind, kind);
		EXPECT_STREQ(ev->prog, prog.c_str());
		EXPECT_STREQ(ev->url, url);
	}
	// Gives Recv 200 so that a late event is still caught; each call pays that wait when none
	// comes.
	static bool NoEvent() { return !sock_->Recv(200).has_value(); }

	static Sock *sock_;
	static std::vector<int> listeners_;
	static std::vector<Child> early_;
};

Sock *Net::sock_;
std::vector<int> Net::listeners_;
std::vector<Child> Net::early_;

// One row of AddressesAndPorts: a label, the operation, the errno it must end with, and the event
// it must raise.
struct Op {
	const char *what;
	std::function<int()> run;
	int err;
	// A nonzero kind is passed to ExpectEvent as both the type and the kind.
	uint32_t kind;	// event type and kind; 0: no event
};

TEST_F(Net, AddressesAndPorts)
{
	// The rows below run against this set: one IPv4 address, one IPv6 address and port 8080.
	ASSERT_EQ(Cmd("block_ipv4", "ADD 127.0.0.2"), 0);
	ASSERT_EQ(Cmd("block_ipv6", "ADD fd00::2"), 0);
	ASSERT_EQ(Cmd("block_port", "ADD 8080"), 0);
	const std::vector<Op> ops = {
		{ "tcp connect, listed v4", [] { return Connect("127.0.0.2", kTcp4); }, EPERM, ZT_KIND_CONNECTING },
		{ "tcp connect, unlisted v4", [] { return Connect("127.0.0.1", kTcp4); }, 0, 0 },
		{ "tcp connect, listed v6", [] { return Connect("fd00::2", kTcp6); }, EPERM, ZT_KIND_CONNECTING },
		{ "tcp connect, unlisted v6", [] { return Connect("::1", kTcp6); }, 0, 0 },
		{ "tcp connect, v4-mapped", [] { return Connect("::ffff:127.0.0.2", kTcp6); }, EPERM, ZT_KIND_CONNECTING },
		{ "udp sendto, listed v4", [] { return SendTo("127.0.0.2", kUdp); }, EPERM, ZT_KIND_SENDMSGING },
		{ "udp sendto, listed v6", [] { return SendTo("fd00::2", kUdp); }, EPERM, ZT_KIND_SENDMSGING },
		{ "udp sendto, unlisted", [] { return SendTo("::1", kUdp); }, 0, 0 },
		{ "udp connect, listed", [] { return Connect("127.0.0.2", kUdp, SOCK_DGRAM); }, EPERM, ZT_KIND_CONNECTING },
		{ "bind, listed port", [] { return Bind("127.0.0.1", 8080); }, EPERM, ZT_KIND_BINDING },
		{ "bind, listed port v6", [] { return Bind("::1", 8080); }, EPERM, ZT_KIND_BINDING },
		{ "bind, any port", [] { return Bind("127.0.0.1", 0); }, 0, 0 },
		{ "bind, listed address", [] { return Bind("127.0.0.2", 0); }, 0, 0 },
		{ "connect, listed port", [] { return Connect("127.0.0.1", 8080); }, ECONNREFUSED, 0 },
		{ "short v4 address", [] {
			  int fd = Socket("127.0.0.2", SOCK_STREAM);
			  SockAddr a = SockAddrOf("127.0.0.2", kTcp4);
			  // 6 bytes is short of the 16 of sockaddr_in; the row expects EINVAL and no event,
			  // although the address is listed.
			  int e = Errno(connect(fd, a.p(), 6));
			  close(fd);
			  return e;
		  }, EINVAL, 0 },
		{ "short v6 address", [] {
			  int fd = Socket("fd00::2", SOCK_DGRAM);
			  SockAddr a = SockAddrOf("fd00::2", kUdp);
			  // 20 bytes is short of the 28 of sockaddr_in6; a UDP sendto is expected to give the
			  // same EINVAL with no event.
			  int e = Errno(sendto(fd, "x", 1, 0, a.p(), 20));
			  close(fd);
			  return e;
		  }, EINVAL, 0 },
		{ "unix connect", [] {
			  // A unix socket is outside the filter: the missing path gives ENOENT and no event.
			  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
			  sockaddr_un u{};
			  u.sun_family = AF_UNIX;
			  strcpy(u.sun_path, "/tmp/no-such-socket");
			  int e = Errno(connect(fd, reinterpret_cast<sockaddr *>(&u), sizeof(u)));
			  close(fd);
			  return e;
		  }, ENOENT, 0 },
	};
	// Each row checks its errno, then at most one event, then that nothing more is queued, so a
	// duplicate event fails the row.
	for (const Op &op : ops) {
		SCOPED_TRACE(op.what);
		EXPECT_EQ(op.run(), op.err);
		if (op.kind)
			ExpectEvent(op.kind, op.kind);
		EXPECT_TRUE(NoEvent());
	}
}

TEST_F(Net, ConnectedAndReceived)
{
	// Listed after the connection was made: the peer is judged.
	int l = Socket("0.0.0.0", SOCK_STREAM, true, kTcp4 + 10);
	// Everything up to the ADD below runs with nothing listed. That covers the connect, the
	// accept, srv's byte and both datagrams.
	ASSERT_EQ(listen(l, 1), 0);
	int c = Socket("127.0.0.2", SOCK_STREAM);
	SockAddr a = SockAddrOf("127.0.0.2", kTcp4 + 10);
	ASSERT_EQ(connect(c, a.p(), a.len), 0);
	int srv = accept(l, nullptr, nullptr);
	// srv writes a byte so that the later recv on c finds data and does not block.
	ASSERT_EQ(send(srv, "y", 1, 0), 1);
	int r = Socket("127.0.0.1", SOCK_DGRAM, true, kUdp);
	int s = Socket("127.0.0.2", SOCK_DGRAM, true, 0);
	SockAddr to = SockAddrOf("127.0.0.1", kUdp);
	ASSERT_EQ(sendto(s, "ab", 2, 0, to.p(), to.len), 2);
	ASSERT_EQ(sendto(s, "cd", 2, 0, to.p(), to.len), 2);
	ASSERT_EQ(Cmd("block_ipv4", "ADD 127.0.0.2"), 0);

	EXPECT_EQ(Errno(send(c, "x", 1, 0)), EPERM);
	ExpectEvent(ZT_TYPE_SEND, ZT_KIND_SENDMSGING);
	char buf[8];
	EXPECT_EQ(Errno(recv(c, buf, sizeof(buf), 0)), EPERM) << "established TCP";
	ExpectEvent(ZT_TYPE_RECV, ZT_KIND_RECVMSGING);
	sockaddr_storage from;
	socklen_t fl = sizeof(from);
	// The two queued datagrams are each taken by a refused receive, first with recvfrom asking for
	// the source, then with plain recv.
	EXPECT_EQ(Errno(recvfrom(r, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl)), EPERM);
	ExpectEvent(ZT_TYPE_RECV, ZT_KIND_RECVMSGING);
	EXPECT_EQ(Errno(recv(r, buf, sizeof(buf), 0)), EPERM) << "without an address buffer";
	ExpectEvent(ZT_TYPE_RECV, ZT_KIND_RECVMSGING);
	// Neither refused datagram is left behind: with the queue empty, a nonblocking recv gives
	// EAGAIN.
	EXPECT_EQ(Errno(recv(r, buf, sizeof(buf), MSG_DONTWAIT)), EAGAIN) << "refused data is consumed";
	for (int fd : { c, r, s, srv, l })
		close(fd);
}

TEST_F(Net, BlockedProgramAndQuiet)
{
	// Two copies of one binary that differ only in path, so the path alone decides.
	ASSERT_EQ(system("mkdir -p /tmp/n && cp /bin/zt_tool /tmp/n/blocked && cp /bin/zt_tool /tmp/n/free"), 0);
	ASSERT_EQ(Cmd("block_prog", "ADD /tmp/n/blocked"), 0);
	const std::string port = std::to_string(kTcp4);
	EXPECT_EQ(RunProg({ "/tmp/n/blocked", "connect", port }), EPERM);
	// The event names the refused program's own path, not this test's.
	ExpectEvent(ZT_TYPE_PROG, ZT_KIND_CONNECTING, "/tmp/n/blocked");
	EXPECT_EQ(RunProg({ "/tmp/n/free", "connect", port }), 0);
	EXPECT_TRUE(NoEvent());

	// Another network namespace is filtered alike.
	ASSERT_EQ(Cmd("block_ipv4", "ADD 127.0.0.2"), 0);
	EXPECT_EQ(RunProg({ "/usr/bin/unshare", "-n", "/bin/sh", "-c",
			    "ip link set lo up && exec /tmp/n/free connect " + port + " 127.0.0.2" }),
		  EPERM);
	ExpectEvent(ZT_TYPE_CONNECT, ZT_KIND_CONNECTING, "/tmp/n/free");

	// With quite 1 the blocked program and the listed address are still refused, but neither
	// raises an event.
	ASSERT_EQ(Cmd("quite", "1"), 0);
	EXPECT_EQ(RunProg({ "/tmp/n/blocked", "connect", port }), EPERM);
	EXPECT_EQ(Connect("127.0.0.2", kTcp4), EPERM);
	EXPECT_TRUE(NoEvent()) << "quite 1";
}

TEST_F(Net, DnsQueries)
{
	Responder dns;
	// Only the exact name is listed. The rows expect matching to ignore case and skip subdomains,
	// with the event carrying the name as sent.
	ASSERT_EQ(Cmd("block_url", "ADD example.com"), 0);
	// Each row holds the datagram, the destination port, the expected errno, and the name the
	// event must carry (nullptr for no event).
	struct Row {
		const char *what;
		std::string packet;
		int port, err;
		const char *url;
	} rows[] = {
		{ "listed, other case", Query({ "ExAmple.COM" }), 53, EPERM, "ExAmple.COM" },
		{ "subdomain", Query({ "www.example.com" }), 53, 0, nullptr },
		{ "second question", Query({ "a.test", "example.com" }), 53, EPERM, "example.com" },
		{ "beyond the count", Query({ "a.test", "example.com" }, 1), 53, 0, nullptr },
		{ "response", Query({ "example.com" }, -1, 0x81), 53, 0, nullptr },
		{ "other operation", Query({ "example.com" }, -1, 0x28), 53, 0, nullptr },
		{ "port 5353", Query({ "example.com" }), 5353, 0, nullptr },
		{ "no question", Query({ "example.com" }, 0), 53, 0, nullptr },
		{ "short", Query({ "example.com" }).substr(0, 11), 53, 0, nullptr },
		{ "cut in the name", Query({ "example.com" }).substr(0, 20), 53, 0, nullptr },
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		// A refused query fails sendto with EPERM and never reaches the responder.
		EXPECT_EQ(SendTo("127.0.0.1", r.port, r.packet), r.err);
		if (r.url)
			ExpectEvent(ZT_TYPE_DNS, ZT_KIND_DNSLOOKUPING, kSelf, r.url);
		EXPECT_TRUE(NoEvent());
	}
	// The allowed lookup reaches the Responder and prints its 1.2.3.4. The listed one is refused,
	// so no address shows, and the event names busybox, which runs nslookup, with the name as
	// typed.
	EXPECT_NE(ShOut("nslookup other.test 127.0.0.1").find("1.2.3.4"), std::string::npos);
	EXPECT_EQ(ShOut("nslookup EXAMPLE.com 127.0.0.1").find("1.2.3.4"), std::string::npos);
	ExpectEvent(ZT_TYPE_DNS, ZT_KIND_DNSLOOKUPING, "/bin/busybox", "EXAMPLE.com");

	// Whatever an unprivileged sender makes of a 64 KiB datagram.
	pid_t p = fork();
	if (p == 0) {
		if (setuid(65534))
			_exit(2);
		std::string big = Query({ "example.com" });
		big.resize(65535, '\xc0');
		std::string junk(65535, '\x3f');
		// A zero byte 2 leaves plain query flags; bytes 4 and 5 make the question count 65535.
		junk[2] = 0;
		junk[4] = junk[5] = '\xff';
		// The child exits 0 only when both errnos match, and the parent checks that status.
		_exit(SendTo("127.0.0.1", 53, big) == EPERM && SendTo("127.0.0.1", 53, junk) == EMSGSIZE ? 0 : 1);
	}
	int st;
	ASSERT_EQ(waitpid(p, &st, 0), p);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// ---- the ways round the rules ----

// A datagram sent, or a stream bound, with the family field AF_UNSPEC.
int Unspec(bool bind_it, const std::string &ip, int port, const std::string &data = "x")
{
	SockAddr a = SockAddrOf(ip, port);
	// Only the family field changes; the address bytes stay those of @ip and @port, and the socket
	// stays AF_INET.
	a.ss.ss_family = AF_UNSPEC;
	int fd = socket(AF_INET, (bind_it ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
	// Binds use the stream socket and sends the datagram one; the ways table expects a listed port
	// or address to be refused all the same.
	int err = Errno(bind_it ? bind(fd, a.p(), a.len)
				: sendto(fd, data.data(), data.size(), 0, a.p(), a.len));
	close(fd);
	return err;
}

// A send on a connection accepted from @src, naming another address.
int AcceptedSend(const std::string &src)
{
	int l = Socket("127.0.0.1", SOCK_STREAM, true, kTcp4 + 20), c = Socket(src, SOCK_STREAM, true);
	SockAddr a = SockAddrOf("127.0.0.1", kTcp4 + 20), other = SockAddrOf("127.0.0.1", kTcp4);
	// If listen or connect fails, s is -1 and the errno of that step is returned.
	int s = listen(l, 1) || connect(c, a.p(), a.len) ? -1 : accept(l, nullptr, nullptr);
	// On a connected stream socket, sendto may ignore the named address or refuse it with EISCONN.
	// The table expects a refusal exactly when the peer @src is listed.
	int err = s < 0 ? errno : Errno(sendto(s, "x", 1, 0, other.p(), other.len));
	for (int fd : { l, c, s })
		close(fd);
	return err;
}

// @q to 127.0.0.1:@port from pages mapped but not faulted in yet, or in
// two pieces: two buffers of one send, or two sends corked with MSG_MORE.
enum Shape { kMapped, kTwoBuffers, kCorked };
// @q must be longer than 16 bytes, because the second buffer takes q.size() - 16.
int SendShaped(const std::string &q, Shape shape, int port = 53)
{
	SockAddr a = SockAddrOf("127.0.0.1", port);
	char *data = const_cast<char *>(q.data());
	if (shape == kMapped) {
		// The query is written to a file and mapped shared without MAP_POPULATE, so its pages are
		// not yet present when sendmsg reads them.
		std::ofstream(kW + "q", std::ios::binary) << q;
		int fd = open((kW + "q").c_str(), O_RDONLY | O_CLOEXEC);
		data = static_cast<char *>(mmap(nullptr, q.size(), PROT_READ, MAP_SHARED, fd, 0));
		close(fd);
	}
	// Worked example, a 29-byte query, split into buffers of 16 and 13 bytes. kTwoBuffers sends
	// both in one sendmsg. kCorked sends the 16 with MSG_MORE, then the 13. kMapped widens the
	// first buffer to all 29 and sends it alone.
	iovec iov[2] = { { data, 16 }, { data + 16, q.size() - 16 } };
	msghdr m{};
	m.msg_name = const_cast<sockaddr *>(a.p());
	m.msg_namelen = a.len;
	m.msg_iov = iov;
	m.msg_iovlen = shape == kTwoBuffers ? 2 : 1;
	iov[0].iov_len = shape == kMapped ? q.size() : 16;
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	// With MSG_MORE the datagram is held in the socket until a send without the flag completes it.
	int err = Errno(sendmsg(fd, &m, shape == kCorked ? MSG_MORE : 0));
	// Points the message at the second buffer, which only the corked second send uses.
	m.msg_iov = iov + 1;
	if (!err && shape == kCorked)
		err = Errno(sendmsg(fd, &m, 0));
	close(fd);
	if (shape == kMapped)
		munmap(data, q.size());
	return err;
}

// A datagram from @src to an AF_INET6 socket bound to @to (:: for an IPv4
// @to, so the socket is dual-stack), received.
// How a receive is made: a system call, or io_uring, inline or on one of
// its workers.
enum RecvWay { kRecv, kUring, kUringAsync };

// One IORING_OP_RECV on @fd: its result, or -errno.
long UringRecv(int fd, char *buf, size_t len, bool async)
{
	io_uring_params p{};
	// Sets up a ring of 4 entries; the kernel fills p with the sizes and field offsets of the
	// rings to map.
	int ring = syscall(__NR_io_uring_setup, 4, &p);
	if (ring < 0)
		return -errno;
	// Both rings are mapped as one region at IORING_OFF_SQ_RING, sized for the larger. This works
	// only with IORING_FEAT_SINGLE_MMAP, checked below, and without it the result stays -ENOMEM.
	const size_t sq_len = p.sq_off.array + p.sq_entries * sizeof(unsigned);
	const size_t cq_len = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
	const size_t ring_len = std::max(sq_len, cq_len);
	auto *rings = static_cast<char *>(mmap(nullptr, ring_len, PROT_READ | PROT_WRITE,
					       MAP_SHARED | MAP_POPULATE, ring, IORING_OFF_SQ_RING));
	auto *sqes = static_cast<io_uring_sqe *>(mmap(nullptr, p.sq_entries * sizeof(io_uring_sqe),
						      PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
						      ring, IORING_OFF_SQES));
	long res = -ENOMEM;
	if (rings != MAP_FAILED && sqes != MAP_FAILED && (p.features & IORING_FEAT_SINGLE_MMAP)) {
		// The entry is zeroed so that every field not set below is 0.
		io_uring_sqe *e = &sqes[0];
		*e = {};
		e->opcode = IORING_OP_RECV;
		e->fd = fd;
		e->addr = reinterpret_cast<uint64_t>(buf);
		e->len = len;
		// IOSQE_ASYNC hands the receive to an io_uring worker instead of trying it inline.
		e->flags = async ? IOSQE_ASYNC : 0;
		auto *tail = reinterpret_cast<unsigned *>(rings + p.sq_off.tail);
		auto *array = reinterpret_cast<unsigned *>(rings + p.sq_off.array);
		// The index-array slot at tail & mask names entry 0. The release store of the new tail
		// makes the filled entry visible to the kernel before the tail moves.
		array[*tail & *reinterpret_cast<unsigned *>(rings + p.sq_off.ring_mask)] = 0;
		__atomic_store_n(tail, *tail + 1, __ATOMIC_RELEASE);
		// Submits one entry and waits for one completion, so the completion read next is this
		// receive's.
		res = syscall(__NR_io_uring_enter, ring, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0);
		if (res < 0) {
			res = -errno;
		} else {
			unsigned head = *reinterpret_cast<unsigned *>(rings + p.cq_off.head);
			unsigned mask = *reinterpret_cast<unsigned *>(rings + p.cq_off.ring_mask);
			// The completion's res is the byte count or a negative errno. head is not advanced,
			// since the ring is torn down right after.
			res = reinterpret_cast<io_uring_cqe *>(rings + p.cq_off.cqes)[head & mask].res;
		}
	}
	if (sqes != MAP_FAILED)
		munmap(sqes, p.sq_entries * sizeof(io_uring_sqe));
	if (rings != MAP_FAILED)
		munmap(rings, ring_len);
	close(ring);
	return res;
}

// 0 when a waiting byte is received, else the errno; EBADMSG when a
// refused receive delivered bytes all the same.
int ReceiveInto(int fd, RecvWay how)
{
	char buf[8];
	// The buffer is filled with '#' so that any byte a refused receive wrote shows afterwards.
	memset(buf, '#', sizeof(buf));
	pollfd p{ fd, POLLIN, 0 };
	// Waits up to 3 s for data; if nothing arrives, for example because the sender was refused,
	// the result is ETIMEDOUT.
	if (poll(&p, 1, 3000) != 1)
		return ETIMEDOUT;
	// recv reports failure through errno and UringRecv through a negative value; both end up as a
	// negative n.
	long n = how == kRecv ? recv(fd, buf, sizeof(buf), 0) : UringRecv(fd, buf, sizeof(buf), how == kUringAsync);
	if (how == kRecv && n < 0)
		n = -errno;
	if (n >= 0)
		return 0;
	// Example: a refused recv returning -1 with EPERM and the buffer still all '#' gives EPERM.
	// Had it written the 'd' first, the result would be EBADMSG.
	return std::string(buf, sizeof(buf)) == std::string(sizeof(buf), '#') ? -n : EBADMSG;
}

// A datagram from @src to @to.
int Received(const std::string &to, const std::string &src, RecvWay how = kRecv)
{
	// An IPv4 @to has no colon, so the receiver binds :: at 7003 and takes the datagram on a
	// dual-stack socket. An IPv6 @to is bound as given.
	int r = Socket(to.find(':') == std::string::npos ? "::" : to, SOCK_DGRAM, true, kUdp);
	int s = Socket(src, SOCK_DGRAM, true);
	SockAddr dst = SockAddrOf(to, kUdp);
	// The send result is not checked; a datagram that never arrives shows up as ETIMEDOUT from
	// ReceiveInto.
	sendto(s, "d", 1, 0, dst.p(), dst.len);
	int err = ReceiveInto(r, how);
	close(s);
	close(r);
	return err;
}

// Bytes on a connection accepted from @src.
int TcpReceived(const std::string &src, RecvWay how = kRecv)
{
	int l = Socket("127.0.0.1", SOCK_STREAM, true, kTcp4 + 30), c = Socket(src, SOCK_STREAM, true);
	SockAddr a = SockAddrOf("127.0.0.1", kTcp4 + 30);
	int s = listen(l, 1) || connect(c, a.p(), a.len) ? -1 : accept(l, nullptr, nullptr);
	// The client writes one byte on port 7031, and the accepted side then receives it the chosen
	// way.
	int err = s < 0 || send(c, "d", 1, 0) != 1 ? errno : ReceiveInto(s, how);
	for (int fd : { l, c, s })
		close(fd);
	return err;
}

// An SCTP message to 127.0.0.1 starting an association with @peer as a
// further peer (an SCTP_DSTADDRV4 control message).
int SctpPeer(const std::string &peer)
{
	// Without SCTP in the kernel, socket fails and its errno comes back, which matches neither
	// EPERM nor 0.
	int fd = socket(AF_INET, SOCK_SEQPACKET | SOCK_CLOEXEC, IPPROTO_SCTP);
	if (fd < 0)
		return errno;
	SockAddr to = SockAddrOf("127.0.0.1", kTcp4 + 40);
	char ctl[CMSG_SPACE(sizeof(in_addr))] = {};
	iovec iov{ const_cast<char *>("x"), 1 };
	msghdr m{};
	m.msg_name = const_cast<sockaddr *>(to.p());
	m.msg_namelen = to.len;
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = ctl;
	m.msg_controllen = sizeof(ctl);
	cmsghdr *c = CMSG_FIRSTHDR(&m);
	c->cmsg_level = IPPROTO_SCTP;
	c->cmsg_type = SCTP_DSTADDRV4;
	c->cmsg_len = CMSG_LEN(sizeof(in_addr));
	inet_pton(AF_INET, peer.c_str(), CMSG_DATA(c));
	int err = Errno(sendmsg(fd, &m, 0));
	close(fd);
	return err;
}

// A listen (@tcp) or a UDP connect on a socket bound to no port, while the
// kernel may pick only @port or the one after: the errno.
int Unbound(bool tcp, int port)
{
	// Worked example: Unbound(true, 7210) limits the kernel to ports 7210 and 7211, both listed in
	// WaysRoundTheRules, so the automatic bind finds no unlisted port. With 7220, neither port is
	// listed.
	const std::string range = "/proc/sys/net/ipv4/ip_local_port_range", old = ReadText(range);
	// A nonzero result from writing the range returns ENOTSUP before any socket is made.
	if (Write(range, std::to_string(port) + " " + std::to_string(port + 1)))
		return ENOTSUP;
	int fd = Socket("127.0.0.1", tcp ? SOCK_STREAM : SOCK_DGRAM);
	SockAddr peer = SockAddrOf("127.0.0.1", kUdp);
	// Listening on an unbound TCP socket and connecting an unbound UDP socket both make the kernel
	// pick a local port.
	int err = Errno(tcp ? listen(fd, 1) : connect(fd, peer.p(), peer.len));
	close(fd);
	// The old range is written back whatever the outcome.
	Write(range, old);
	return err;
}

// The dynamic loader running @prog: EPERM when it could not open it.
int ViaLoader(const std::string &prog)
{
	// Only empty output or the loader's "Operation not permitted" passes the check; any other
	// output fails it and counts as EPERM.
	const std::string out = ShOut("/lib64/ld-linux-x86-64.so.2 " + prog);
	EXPECT_TRUE(out.empty() || out.find("Operation not permitted") != std::string::npos) << out;
	return out.empty() ? 0 : EPERM;
}

// A 64 KiB datagram: @first, then questions up to the size limit.
std::string BigQuery(const std::string &first)
{
	std::string q = Query({ first });
	// 65507 is the largest UDP payload over IPv4 (65535 less 20 IP and 8 UDP header bytes). Each
	// 5-byte piece adds one question with an empty name and type and class 1.
	while (q.size() + 5 <= 65507)
		q += std::string("\0\0\1\0\1", 5);
	// Bytes 4 and 5, the question count, become 65535 so the header claims every appended
	// question.
	q[4] = q[5] = char(0xff);
	return q;
}

// The way round, aimed at a listed target and at an unlisted one.
struct Way {
	const char *what;
	// The strict value set before this way runs.
	int strict;
	// listed must end with err, and unlisted with 0.
	std::function<int()> listed, unlisted;
	uint32_t type, kind;
	int err = EPERM;	// what the listed one fails with (a UDP autobind: EAGAIN)
};

// Each way aimed at a listed target fails with EPERM and one event of its
// rule's type and kind; aimed at an unlisted one it works, without an
// event. The loader and its C library come from the host (net.sh installs
// them), the interpreter list from the real mk_usr_interp_name_list.
TEST_F(Net, WaysRoundTheRules)
{
	// Every line the script writes becomes an interp_prog entry, and the copy named interp is
	// added after them.
	ASSERT_EQ(system(("sh /data/mk_usr_interp_name_list " + kW + "interp.txt").c_str()), 0);
	for (const auto &i : Lines(ReadText(kW + "interp.txt")))
		ASSERT_EQ(Cmd("interp_prog", "ADD " + i), 0) << i;
	ASSERT_EQ(Cmd("interp_prog", "ADD " + kW + "interp"), 0);
	// listed and script are listed by full path, evshort by its short name alone.
	for (const std::string &p : { kW + "listed", std::string("evshort"), kW + "script" })
		ASSERT_EQ(Cmd("block_prog", "ADD " + p), 0) << p;
	// sha1sum prints the 40-hex-digit digest first, so bydigest is listed by digest rather than
	// path.
	ASSERT_EQ(Cmd("block_hash", "ADD " + ShOut("sha1sum " + kW + "bydigest").substr(0, 40)), 0);
	ASSERT_EQ(Cmd("block_ipv4", "ADD 127.0.0.2"), 0);
	ASSERT_EQ(Cmd("block_ipv6", "ADD fd00::2"), 0);
	// 7199 is for the AF_UNSPEC bind; 7210 and 7211 are the two ports Unbound allows in its listed
	// case.
	for (const char *p : { "7199", "7210", "7211" })
		ASSERT_EQ(Cmd("block_port", std::string("ADD ") + p), 0);
	// The domain list at its capacity: a question costs one probe all the same.
	ASSERT_EQ(Cmd("block_url", "ADD example.com"), 0);
	// Together with example.com this makes 10000 names, d1.test through d9999.test. The big
	// queries lead with d9999.test (listed) and d10000.test (not listed).
	for (int i = 1; i < 10000; i++)
		ASSERT_EQ(Cmd("block_url", "ADD d" + std::to_string(i) + ".test"), 0);

	const std::string port = std::to_string(kTcp4), q = Query({ "example.com" }),
			  other = Query({ "other.test" });
	// Puts kW before the program name and returns a closure that runs the copied argv.
	auto run = [=](std::vector<std::string> argv) {
		argv[0] = kW + argv[0];
		return [=] { return RunProg(argv); };
	};
	// early(0) is evshort and early(1) plain, the children spawned before the module loaded; what
	// Finish gives is compared with the way's errno.
	auto early = [](int i) { return [i] { return Finish(early_[i]); }; };
	// The query claims two questions: @tld, then the label example followed by pointer 0xc00c to
	// offset 12, where the first name starts. The second name therefore reads example.com or
	// example.org.
	auto ptr = [](const char *tld) {
		return Query({ tld }, 2) + "\7example\xc0\x0c" + std::string("\0\1\0\1", 4);
	};
	// The corked row's listed case sends other.test to port 53 and its unlisted case the same to
	// 5353. So the table expects a corked query to port 53 to be refused whatever its name.
	const Way ways[] = {
		{ "1: the loader runs a listed program", 1, [] { return ViaLoader(kW + "listed"); },
		  [] { return ViaLoader(kW + "free"); }, ZT_TYPE_PROG, ZT_KIND_EXECING },
		{ "2: sendto AF_UNSPEC", 0, [] { return Unspec(false, "127.0.0.2", kUdp); },
		  [] { return Unspec(false, "127.0.0.1", kUdp); }, ZT_TYPE_SEND, ZT_KIND_SENDMSGING },
		{ "2: DNS query to AF_UNSPEC", 0, [=] { return Unspec(false, "127.0.0.1", 53, q); },
		  [=] { return Unspec(false, "127.0.0.1", 53, other); }, ZT_TYPE_DNS, ZT_KIND_DNSLOOKUPING },
		{ "2: a stream sends to its peer, whatever the name", 0,
		  [] { return AcceptedSend("127.0.0.2"); }, [] { return AcceptedSend("127.0.0.1"); },
		  ZT_TYPE_SEND, ZT_KIND_SENDMSGING },
		{ "3: bind AF_UNSPEC", 0, [] { return Unspec(true, "0.0.0.0", 7199); },
		  [] { return Unspec(true, "0.0.0.0", 7198); }, ZT_TYPE_BIND, ZT_KIND_BINDING },
		{ "4: query in pages not faulted in", 0, [=] { return SendShaped(q, kMapped); },
		  [=] { return SendShaped(other, kMapped); }, ZT_TYPE_DNS, ZT_KIND_DNSLOOKUPING },
		{ "4: query in two buffers", 0, [=] { return SendShaped(q, kTwoBuffers); },
		  [=] { return SendShaped(other, kTwoBuffers); }, ZT_TYPE_DNS, ZT_KIND_DNSLOOKUPING },
		{ "4: query corked in two sends", 0, [=] { return SendShaped(other, kCorked); },
		  [=] { return SendShaped(other, kCorked, 5353); }, ZT_TYPE_DNS, ZT_KIND_DNSLOOKUPING },
		{ "4: name through a compression pointer", 0,
		  [=] { return SendTo("127.0.0.1", 53, ptr("com")); },
		  [=] { return SendTo("127.0.0.1", 53, ptr("org")); }, ZT_TYPE_DNS, ZT_KIND_DNSLOOKUPING },
		{ "5: child of a program listed by short name", 0, run({ "evshort", "fork", "connect", port }),
		  run({ "plain", "fork", "connect", port }), ZT_TYPE_PROG, ZT_KIND_CONNECTING },
		{ "5: child of a program listed by digest", 0, run({ "bydigest", "fork", "connect", port }),
		  run({ "plain", "fork", "connect", port }), ZT_TYPE_PROG, ZT_KIND_CONNECTING },
		{ "5: after a failed exec", 0, run({ "evshort", "tryexec", kW + "empty", "connect", port }),
		  run({ "plain", "tryexec", kW + "empty", "connect", port }), ZT_TYPE_PROG, ZT_KIND_CONNECTING },
		{ "5: started before the module", 0, early(0), early(1), ZT_TYPE_PROG, ZT_KIND_CONNECTING },
		{ "5: an interpreter's child, after the blocked script", 0,
		  run({ "interp", "read", kW + "script", "fork", "connect", port }),
		  run({ "interp", "read", kW + "notes", "fork", "connect", port }), ZT_TYPE_PROG,
		  ZT_KIND_CONNECTING },
		{ "6: IPv6 receive", 0, [] { return Received("::1", "fd00::2"); },
		  [] { return Received("::1", "::1"); }, ZT_TYPE_RECV, ZT_KIND_RECVMSGING },
		{ "6: dual-stack receive from IPv4", 0, [] { return Received("127.0.0.1", "127.0.0.2"); },
		  [] { return Received("127.0.0.1", "127.0.0.1"); }, ZT_TYPE_RECV, ZT_KIND_RECVMSGING },
		{ "8: UDP receive delivers nothing", 0, [] { return Received("127.0.0.1", "127.0.0.2"); },
		  [] { return Received("127.0.0.1", "127.0.0.1"); }, ZT_TYPE_RECV, ZT_KIND_RECVMSGING },
		{ "8: TCP receive delivers nothing", 0, [] { return TcpReceived("127.0.0.2"); },
		  [] { return TcpReceived("127.0.0.1"); }, ZT_TYPE_RECV, ZT_KIND_RECVMSGING },
		{ "8: io_uring receive", 0, [] { return Received("127.0.0.1", "127.0.0.2", kUring); },
		  [] { return Received("127.0.0.1", "127.0.0.1", kUring); }, ZT_TYPE_RECV, ZT_KIND_RECVMSGING },
		{ "8: io_uring receive on a worker", 0,
		  [] { return TcpReceived("127.0.0.2", kUringAsync); },
		  [] { return TcpReceived("127.0.0.1", kUringAsync); }, ZT_TYPE_RECV, ZT_KIND_RECVMSGING },
		{ "SCTP peers in control messages", 0, [] { return SctpPeer("127.0.0.2"); },
		  [] { return SctpPeer("127.0.0.3"); }, ZT_TYPE_SEND, ZT_KIND_SENDMSGING },
		{ "9: listen without a bind", 0, [] { return Unbound(true, 7210); },
		  [] { return Unbound(true, 7220); }, ZT_TYPE_BIND, ZT_KIND_BINDING },
		{ "9: UDP connect without a bind", 0, [] { return Unbound(false, 7210); },
		  [] { return Unbound(false, 7220); }, ZT_TYPE_BIND, ZT_KIND_BINDING, EAGAIN },
		{ "7: 64 KiB of questions, 10,000 domains listed", 0,
		  [] { return SendTo("127.0.0.1", 53, BigQuery("d9999.test")); },
		  [] { return SendTo("127.0.0.1", 53, BigQuery("d10000.test")); }, ZT_TYPE_DNS,
		  ZT_KIND_DNSLOOKUPING },
	};
	// Answers the queries that get through, for the whole loop.
	Responder dns;
	for (const Way &w : ways) {
		SCOPED_TRACE(w.what);
		// Only the loader way runs with strict 1.
		ASSERT_EQ(Cmd("strict", std::to_string(w.strict)), 0);
		EXPECT_EQ(w.listed(), w.err);
		// Exactly one event must follow the listed attempt; its type and kind are compared only
		// when it came.
		auto ev = sock_->NextEvent();
		EXPECT_TRUE(ev.has_value()) << "no event";
		if (ev) {
			EXPECT_EQ(ev->type, w.type);
			EXPECT_EQ(ev->kind, w.kind);
		}
		EXPECT_TRUE(NoEvent()) << "a second event";
		EXPECT_EQ(w.unlisted(), 0) << "unlisted";
		EXPECT_TRUE(NoEvent()) << "an event for the unlisted target";
	}
}

} // namespace
