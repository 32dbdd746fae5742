/*
 * The smallest program that uses the network: a TCP connect to
 * 127.0.0.1:0, exiting with its errno (111, ECONNREFUSED, when the
 * network is there; 1, EPERM, when the connect is refused). No C library,
 * so it runs the same as a program, a #! interpreter or an ELF
 * interpreter, whatever the program it stands in for.
 *
 * Built with ZT_PROBE_FAULTS (zt_fault_probe), it first says whether the
 * fault armed before its exec (fail-nth) was injected by now, adding 128
 * to its exit status then; otherwise it disarms it, so that the count ends
 * with the exec, not in the probe.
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

#ifdef ZT_PROBE_FAULTS
static long faulted(void)
{
	char buf[16];
	long fd = sys3(__NR_open, (long)"/proc/thread-self/fail-nth", 2 /* O_RDWR */, 0);
	long n = fd < 0 ? fd : sys3(__NR_read, fd, (long)buf, sizeof(buf));

	if (n <= 0 || buf[0] == '0')
		return 128;
	sys3(__NR_write, fd, (long)"0", 1);
	return 0;
}
#else
static long faulted(void)
{
	return 0;
}
#endif

__attribute__((force_align_arg_pointer)) void _start(void)
{
	long injected = faulted();
	struct sockaddr_in sa = {
		.sin_family = ZT_AF_INET,
		.sin_addr.s_addr = __builtin_bswap32(0x7f000001),
	};
	long fd = sys3(__NR_socket, ZT_AF_INET, ZT_SOCK_STREAM, 0);
	long ret = fd < 0 ? fd : sys3(__NR_connect, fd, (long)&sa, sizeof(sa));

	sys3(__NR_exit_group, (ret < 0 ? -ret : 0) | injected, 0, 0);
	for (;;)
		;
}
