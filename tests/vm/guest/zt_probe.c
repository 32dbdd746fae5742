/*
 * The smallest program that uses the network: a TCP connect to
 * 127.0.0.1:0, exiting with its errno (111, ECONNREFUSED, when the
 * network is there; 1, EPERM, when the connect is refused). No C library,
 * so it runs the same as a program, a #! interpreter or an ELF
 * interpreter, whatever the program it stands in for.
 */
#include <asm/unistd.h>
#include <linux/in.h>
#include <linux/socket.h>

#define ZT_AF_INET 2
#define ZT_SOCK_STREAM 1

static long sys3(long nr, long a, long b, long c)
{
	long ret;

	__asm__ volatile("syscall" : "=a"(ret) : "a"(nr), "D"(a), "S"(b), "d"(c)
			 : "rcx", "r11", "memory");
	return ret;
}

__attribute__((force_align_arg_pointer)) void _start(void)
{
	struct sockaddr_in sa = {
		.sin_family = ZT_AF_INET,
		.sin_addr.s_addr = __builtin_bswap32(0x7f000001),
	};
	long fd = sys3(__NR_socket, ZT_AF_INET, ZT_SOCK_STREAM, 0);
	long ret = fd < 0 ? fd : sys3(__NR_connect, fd, (long)&sa, sizeof(sa));

	sys3(__NR_exit_group, ret < 0 ? -ret : 0, 0, 0);
	for (;;)
		;
}
