// SPDX-License-Identifier: GPL-2.0
/*
 * The connection filter's hooks: connect, bind, send and receive of IPv4
 * and IPv6 sockets, and what each operation names. An address is judged
 * as the kernel will use it, and only when its length covers it; events
 * carry at most the bytes the caller gave, in a zeroed field.
 */
#include <linux/kernel.h>
#include <linux/net.h>
#include <linux/socket.h>
#include <linux/in.h>
#include <linux/in6.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/rcupdate.h>
#include <linux/slab.h>
#include <linux/uio.h>
#include <linux/udp.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/tcp_states.h>
#include <net/inet_common.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <linux/sctp.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/skbuff.h>

#include <linux/security.h>

#include "compat.h"
#include "dns.h"
#include "rule_lists.h"
#include "net_verdict.h"
#include "net.h"

FH_REAL_DEFINE(real_security_socket_connect, security_socket_connect);
FH_REAL_DEFINE(real_security_socket_sendmsg, security_socket_sendmsg);
FH_REAL_DEFINE(real_inet_recvmsg, inet_recvmsg);
FH_REAL_DEFINE(real_inet6_recvmsg, inet6_recvmsg);
FH_REAL_DEFINE(real_security_socket_bind, security_socket_bind);
FH_REAL_DEFINE(real___skb_recv_udp, __skb_recv_udp);
FH_REAL_DEFINE(real_skb_recv_datagram, skb_recv_datagram);
FH_REAL_DEFINE(real_inet_csk_get_port, inet_csk_get_port);
FH_REAL_DEFINE(real_udp_lib_get_port, udp_lib_get_port);

static bool net_addr_set(struct net_addr *a, const void *addr, int len)
{
	memset(a->raw, 0, sizeof(a->raw));
	a->len = clamp(len, 0, ZT_ADDR_SIZE);
	if (addr)
		memcpy(a->raw, addr, a->len);
	return !net_target_of(a->raw, a->len, &a->t);
}

static u16 sa_family_of(const void *addr, int len)
{
	u16 family = AF_MAX;

	if (addr && len >= (int)sizeof(family))
		memcpy(&family, addr, sizeof(family));
	return family;
}

/*
 * The address a datagram send or a bind on @sock uses. An AF_INET socket
 * takes AF_UNSPEC as AF_INET: UDP, raw and L2TP sends, and binds to
 * INADDR_ANY. The copy then says AF_INET, as the event will.
 */
static bool net_addr_as_used(struct net_addr *a, const struct socket *sock,
			     const void *addr, int len, bool bind)
{
	const struct sockaddr_in *sin = addr;
	u16 inet = AF_INET;

	if (net_addr_set(a, addr, len))
		return true;
	if (sock->sk->sk_family != AF_INET ||
	    sa_family_of(addr, len) != AF_UNSPEC ||
	    len < (int)sizeof(*sin))
		return false;
	if (bind ? sin->sin_addr.s_addr != htonl(INADDR_ANY) :
		   sock->sk->sk_type == SOCK_STREAM)
		return false;
	memcpy(a->raw, &inet, sizeof(inet));
	return !net_target_of(a->raw, a->len, &a->t);
}

static bool inet_sock(const struct socket *sock)
{
	return sock->sk && (sock->sk->sk_family == AF_INET ||
			    sock->sk->sk_family == AF_INET6);
}

/* An IPv4 or IPv6 address (@ip, 4 or 16 bytes) and port as a socket address. */
static bool net_addr_inet(struct net_addr *a, u16 family, __be16 port,
			  const void *ip)
{
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)a->raw;
	struct sockaddr_in *sin = (struct sockaddr_in *)a->raw;

	memset(a->raw, 0, sizeof(a->raw));
	if (family == AF_INET) {
		sin->sin_family = AF_INET;
		sin->sin_port = port;
		memcpy(&sin->sin_addr, ip, sizeof(sin->sin_addr));
		a->len = sizeof(*sin);
	} else {
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = port;
		memcpy(&sin6->sin6_addr, ip, sizeof(sin6->sin6_addr));
		a->len = sizeof(*sin6);
	}
	return !net_target_of(a->raw, a->len, &a->t);
}

/*
 * The peer (@peer) or the local address of an inet socket, read from the
 * socket itself (not through getpeername(), which sleeps on the socket
 * lock in newer kernels and which BPF may rewrite); false without a port.
 */
static bool net_addr_of_sock(struct net_addr *a, const struct sock *sk,
			     bool peer)
{
	const struct inet_sock *inet = inet_sk(sk);
	__be16 port = peer ? READ_ONCE(inet->inet_dport) : htons(inet->inet_num);
	__be32 v4 = peer ? READ_ONCE(inet->inet_daddr) : inet->inet_rcv_saddr;

	if (!port)
		return false;
	if (sk->sk_family == AF_INET)
		return net_addr_inet(a, AF_INET, port, &v4);
#if IS_ENABLED(CONFIG_IPV6)
	return net_addr_inet(a, AF_INET6, port,
			     peer ? &sk->sk_v6_daddr : &sk->sk_v6_rcv_saddr);
#else
	return false;
#endif
}

static bool net_addr_peer(struct net_addr *a, const struct socket *sock)
{
	return net_addr_of_sock(a, sock->sk, true);
}

/* ---- DNS queries ---- */

static bool dns_candidate(const struct socket *sock, const struct net_addr *a)
{
	int proto = sock->sk->sk_protocol;

	return (proto == IPPROTO_UDP || proto == IPPROTO_TCP) &&
	       a->t.port == htons(DNS_PORT) &&
	       zt_list_count(&zt_block_url) > 0;
}

/* A UDP_SEGMENT control message: the send leaves as several datagrams. */
static bool udp_segmented(const struct sock *sk, const struct msghdr *msg)
{
	struct cmsghdr *cmsg;

	if (READ_ONCE(udp_sk(sk)->gso_size))
		return true;
	if (msg->msg_control_is_user)
		return false;
	for_each_cmsghdr(cmsg, (struct msghdr *)msg) {
		if (cmsg->cmsg_level == SOL_UDP && cmsg->cmsg_type == UDP_SEGMENT)
			return true;
	}
	return false;
}

/* Whether this send alone makes the datagram, from its first byte on. */
static bool udp_send_whole(const struct sock *sk, const struct msghdr *msg)
{
	return !(msg->msg_flags & MSG_MORE) && !zt_udp_corked(sk) &&
	       !READ_ONCE(udp_sk(sk)->pending) && !udp_segmented(sk, msg);
}

/*
 * Reads the start of the query from a copy of the message's iterator,
 * faulting pages in as the kernel's own copy would, and before any lock is
 * taken: a query that cannot be read is refused (-EFAULT), not passed.
 * Whatever the sender's buffers, only the part the walk can look at is
 * copied. TCP puts a 2-byte length in front of each message.
 */
static int dns_query_read(struct dns_query *q, const struct socket *sock,
			  const struct msghdr *msg)
{
	struct iov_iter it = msg->msg_iter;
	bool tcp = sock->sk->sk_protocol == IPPROTO_TCP;
	size_t want;

	if (tcp)
		iov_iter_advance(&it, 2);
	want = min_t(size_t, iov_iter_count(&it), DNS_SCAN_MAX);
	if (want < DNS_HDR_LEN)
		return 0;
	q->buf = kmalloc(want, GFP_KERNEL | __GFP_NOWARN);
	if (!q->buf)
		return -ENOMEM;
	if (copy_from_iter(q->buf, want, &it) != want) {
		kfree(q->buf);
		q->buf = NULL;
		return -EFAULT;
	}
	q->len = want;
	q->whole = tcp || udp_send_whole(sock->sk, msg);
	return 0;
}

/* ---- hooks ---- */

static int judge_address(struct socket *sock, struct sockaddr *address,
			 int addrlen, int kind)
{
	struct net_addr a;
	bool ok;

	if (!inet_sock(sock) || !net_rules_apply(kind))
		return 0;
	/* A connect to AF_UNSPEC disconnects: nothing to judge. */
	ok = kind == ZT_KIND_BINDING ?
	     net_addr_as_used(&a, sock, address, addrlen, true) :
	     net_addr_set(&a, address, addrlen);
	if (!ok)
		return 0;	/* not IPv4/IPv6, or short: the kernel's business */
	return net_judge(&a, NULL, kind);
}

/* Connect and bind: the caller's address, before the kernel's function. */
static int fh_security_socket_connect(struct socket *sock,
				      struct sockaddr *address, int addrlen)
{
	return FH_GUARD(real_security_socket_connect,
			judge_address(sock, address, addrlen,
				      ZT_KIND_CONNECTING),
			sock, address, addrlen);
}

static int fh_security_socket_bind(struct socket *sock,
				   struct sockaddr *address, int addrlen)
{
	return FH_GUARD(real_security_socket_bind,
			judge_address(sock, address, addrlen, ZT_KIND_BINDING),
			sock, address, addrlen);
}

/*
 * Where a send goes, as the protocol takes it. A connected stream goes to
 * its peer whatever name comes with it; a datagram to the name given, else
 * to its peer. An AF_INET6 datagram socket drops an AF_UNSPEC name and
 * sends to its peer.
 */
static bool send_target(struct net_addr *a, const struct socket *sock,
			const struct msghdr *msg)
{
	const void *name = msg->msg_name;
	int len = msg->msg_namelen;

	if (sock->sk->sk_type == SOCK_STREAM && net_addr_peer(a, sock))
		return true;
	if (!name)
		return net_addr_peer(a, sock);
	if (net_addr_as_used(a, sock, name, len, false))
		return true;
	return sock->sk->sk_family == AF_INET6 &&
	       sa_family_of(name, len) == AF_UNSPEC && net_addr_peer(a, sock);
}

/*
 * The address of an SCTP_DSTADDRV4/V6 control message, with the port of
 * the send's destination; false for any other message.
 */
static bool sctp_peer_of(struct net_addr *a, const struct cmsghdr *cmsg,
			 __be16 port)
{
	if (cmsg->cmsg_level != IPPROTO_SCTP)
		return false;
	if (cmsg->cmsg_type == SCTP_DSTADDRV4 &&
	    cmsg->cmsg_len == CMSG_LEN(sizeof(struct in_addr)))
		return net_addr_inet(a, AF_INET, port, CMSG_DATA(cmsg));
	if (cmsg->cmsg_type == SCTP_DSTADDRV6 &&
	    cmsg->cmsg_len == CMSG_LEN(sizeof(struct in6_addr)))
		return net_addr_inet(a, AF_INET6, port, CMSG_DATA(cmsg));
	return false;
}

/*
 * SCTP adds the addresses of these control messages to the association a
 * send starts as further peers, where no connect check sees them: each is
 * judged as a destination of the send. The control messages of a send
 * are in kernel memory by now.
 */
static int judge_sctp_peers(const struct socket *sock, struct msghdr *msg,
			    const struct net_addr *dst)
{
	struct cmsghdr *cmsg;
	struct net_addr a;
	int ret;

	if (sock->sk->sk_protocol != IPPROTO_SCTP || msg->msg_control_is_user)
		return 0;
	for_each_cmsghdr(cmsg, msg) {
		if (!sctp_peer_of(&a, cmsg, dst->t.port))
			continue;
		ret = net_judge(&a, NULL, ZT_KIND_SENDMSGING);
		if (ret)
			return ret;
	}
	return 0;
}

static int judge_send(struct socket *sock, struct msghdr *msg, int size)
{
	struct dns_query q = {};
	struct net_addr a;
	int ret;

	if (!inet_sock(sock) || !net_rules_apply(ZT_KIND_SENDMSGING) ||
	    !send_target(&a, sock, msg))
		return 0;
	ret = judge_sctp_peers(sock, msg, &a);
	if (ret)
		return ret;
	if (size > 0 && dns_candidate(sock, &a)) {
		ret = dns_query_read(&q, sock, msg);
		if (ret)
			return ret;
	}
	ret = net_judge(&a, q.buf ? &q : NULL, ZT_KIND_SENDMSGING);
	kfree(q.buf);
	return ret;
}

static int fh_security_socket_sendmsg(struct socket *sock, struct msghdr *msg,
				      int size)
{
	return FH_GUARD(real_security_socket_sendmsg,
			judge_send(sock, msg, size), sock, msg, size);
}

/*
 * Receive. A connected socket receives from its peer alone: the peer is
 * judged before anything is taken off the socket. Any other receives the
 * datagram at the head of its queue, judged as the protocol takes it off
 * (below), before a byte of it is copied.
 */
static int judge_peer_recv(struct socket *sock)
{
	struct net_addr a;

	if (!READ_ONCE(inet_sk(sock->sk)->inet_dport) ||
	    !net_rules_apply(ZT_KIND_RECVMSGING) || !net_addr_peer(&a, sock))
		return 0;
	return net_judge(&a, NULL, ZT_KIND_RECVMSGING);
}

static int fh_inet_recvmsg(struct socket *sock, struct msghdr *msg,
			   size_t size, int flags)
{
	return FH_GUARD(real_inet_recvmsg, judge_peer_recv(sock),
			sock, msg, size, flags);
}

static int fh_inet6_recvmsg(struct socket *sock, struct msghdr *msg,
			    size_t size, int flags)
{
	return FH_GUARD(real_inet6_recvmsg, judge_peer_recv(sock),
			sock, msg, size, flags);
}

/* Where a datagram came from: its network header is still there. */
static bool net_addr_source(struct net_addr *a, const struct sock *sk,
			    const struct sk_buff *skb)
{
	__be16 port = 0;

	if (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_UDPLITE)
		port = udp_hdr(skb)->source;
	if (skb->protocol == htons(ETH_P_IP))
		return net_addr_inet(a, AF_INET, port, &ip_hdr(skb)->saddr);
	if (skb->protocol == htons(ETH_P_IPV6))
		return net_addr_inet(a, AF_INET6, port, &ipv6_hdr(skb)->saddr);
	return false;
}

/*
 * A datagram just taken off (or, peeking, looked at on) an unconnected
 * inet socket's queue, not yet copied: a refused one is dropped (a peeked
 * one stays queued) and the receive fails with EPERM.
 */
static struct sk_buff *judge_dequeued(struct sock *sk, struct sk_buff *skb,
				      int *err)
{
	struct net_addr a;

	if (!skb || (sk->sk_family != AF_INET && sk->sk_family != AF_INET6) ||
	    READ_ONCE(inet_sk(sk)->inet_dport) ||
	    !net_rules_apply(ZT_KIND_RECVMSGING) ||
	    !net_addr_source(&a, sk, skb) ||
	    !net_judge(&a, NULL, ZT_KIND_RECVMSGING))
		return skb;
	kfree_skb(skb);
	*err = -EPERM;
	return NULL;
}

static struct sk_buff *fh___skb_recv_udp(struct sock *sk, unsigned int flags,
					 int *off, int *err)
{
	struct fh_frame frame;
	bool user = fh_enter(&frame, &STATIC_CALL_KEY(real___skb_recv_udp));
	struct sk_buff *skb = static_call(real___skb_recv_udp)(sk, flags, off, err);

	if (user)
		skb = judge_dequeued(sk, skb, err);
	fh_leave(&frame);
	return skb;
}

/* Raw and ping sockets. */
static struct sk_buff *fh_skb_recv_datagram(struct sock *sk, unsigned int flags,
					    int *err)
{
	struct fh_frame frame;
	bool user = fh_enter(&frame, &STATIC_CALL_KEY(real_skb_recv_datagram));
	struct sk_buff *skb = static_call(real_skb_recv_datagram)(sk, flags, err);

	if (user)
		skb = judge_dequeued(sk, skb, err);
	fh_leave(&frame);
	return skb;
}

/*
 * A port the kernel picks (listen or connect without a bind, a bind to
 * port 0) is judged as a bind of it would be, where the protocol picks
 * it: a refused one is given back at once and the pick fails (a listen
 * with EPERM, an implicit bind as when no port is free).
 */
static bool picked_port_refused(const struct sock *sk)
{
	struct net_addr a;

	if ((sk->sk_family != AF_INET && sk->sk_family != AF_INET6) ||
	    !net_rules_apply(ZT_KIND_BINDING) || !net_addr_of_sock(&a, sk, false))
		return false;
	return net_judge(&a, NULL, ZT_KIND_BINDING);
}

#define GET_PORT_HOOK(real, sk, snum, give_back, ...)			\
({									\
	struct fh_frame __frame;					\
	bool __judge = fh_enter(&__frame, &STATIC_CALL_KEY(real));	\
	int __ret = static_call(real)(sk, snum, ##__VA_ARGS__);		\
									\
	if (__judge && !__ret && !(snum) && picked_port_refused(sk)) {	\
		give_back(sk);						\
		__ret = -EPERM;						\
	}								\
	fh_leave(&__frame);						\
	__ret;								\
})

/* TCP. */
static int fh_inet_csk_get_port(struct sock *sk, unsigned short snum)
{
	return GET_PORT_HOOK(real_inet_csk_get_port, sk, snum, inet_put_port);
}

/* UDP and UDP-Lite, IPv4 and IPv6. */
static int fh_udp_lib_get_port(struct sock *sk, unsigned short snum,
			       unsigned int hash2_nulladdr)
{
	return GET_PORT_HOOK(real_udp_lib_get_port, sk, snum, udp_lib_unhash,
			     hash2_nulladdr);
}

FH_CHECK(fh_security_socket_connect, security_socket_connect);
FH_CHECK(fh_security_socket_sendmsg, security_socket_sendmsg);
FH_CHECK(fh_inet_recvmsg, inet_recvmsg);
FH_CHECK(fh_inet6_recvmsg, inet6_recvmsg);
FH_CHECK(fh_security_socket_bind, security_socket_bind);
FH_CHECK(fh___skb_recv_udp, __skb_recv_udp);
FH_CHECK(fh_skb_recv_datagram, skb_recv_datagram);
FH_CHECK(fh_inet_csk_get_port, inet_csk_get_port);
FH_CHECK(fh_udp_lib_get_port, udp_lib_get_port);

const struct ftrace_hook net_hooks[NET_HOOKS] __initconst = {
	HOOK(ZT_CONNECT_SYMBOL, fh_security_socket_connect,
	     real_security_socket_connect),
	HOOK("security_socket_sendmsg", fh_security_socket_sendmsg,
	     real_security_socket_sendmsg),
	HOOK("inet_recvmsg", fh_inet_recvmsg, real_inet_recvmsg),
	HOOK("security_socket_bind", fh_security_socket_bind,
	     real_security_socket_bind),
	HOOK("inet6_recvmsg", fh_inet6_recvmsg, real_inet6_recvmsg),
	HOOK("__skb_recv_udp", fh___skb_recv_udp, real___skb_recv_udp),
	HOOK("skb_recv_datagram", fh_skb_recv_datagram, real_skb_recv_datagram),
	HOOK("inet_csk_get_port", fh_inet_csk_get_port, real_inet_csk_get_port),
	HOOK("udp_lib_get_port", fh_udp_lib_get_port, real_udp_lib_get_port),
};
