/*
 * Connects to a listed address over and over until SIGTERM, then prints
 * how many connects the rules did not refuse and the longest time they
 * were absent (from the last refused connect before to the first after):
 *   gap_probe ADDR PORT
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop;

static void on_term(int sig)
{
	(void)sig;
	stop = 1;
}

static double now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int main(int argc, char **argv)
{
	struct sockaddr_in sa = { .sin_family = AF_INET };
	const struct timespec pause = { 0, 1000000 };
	unsigned long tries = 0, missed = 0;
	double last_refused, longest = 0;
	int in_gap = 0;

	if (argc != 3 || inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1) {
		fprintf(stderr, "usage: gap_probe ADDR PORT\n");
		return 2;
	}
	sa.sin_port = htons((unsigned short)atoi(argv[2]));
	signal(SIGTERM, on_term);
	last_refused = now_ms();
	while (!stop) {
		int fd = socket(AF_INET, SOCK_STREAM, 0);
		int r = connect(fd, (struct sockaddr *)&sa, sizeof(sa));
		int refused = r < 0 && errno == EPERM;
		double t = now_ms();

		close(fd);
		tries++;
		if (!refused) {
			missed++;
			in_gap = 1;
		} else {
			if (in_gap && t - last_refused > longest)
				longest = t - last_refused;
			in_gap = 0;
			last_refused = t;
		}
		nanosleep(&pause, NULL);
	}
	if (in_gap)
		longest = -1; /* never refused again */
	printf("probe: %lu connects, %lu not refused, rules absent at most %.1f ms\n",
	       tries, missed, longest);
	return 0;
}
