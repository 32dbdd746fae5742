#!/bin/sh
# Allocation failures swept through every operation of the module
# (tests/vm/guest/faults_test.cc), on a kernel with fault injection: the
# debug kernel. Injected failures print nothing (verbose 0), so any report
# in the log is a real one; the init script's kmemleak scan follows. The
# daemon, for its reloads, is laid out as the daemon suite lays it out.
set -u
. /lib/zt/suite.sh

mkdir -p /opt/zentrope/config /var/run /var/log || exit 1
for f in zentroped mk_usr_interp_name_list; do
	cp /data/$f /opt/zentrope/ && chmod 0755 /opt/zentrope/$f || exit 1
done
cp /data/*.txt /opt/zentrope/config/ || exit 1
printf 'NAME="Debian GNU/Linux"\nVERSION_ID="12"\nID=debian\n' >/etc/os-release

dbg=/sys/kernel/debug
[ -d $dbg/failslab ] || mount -t debugfs none $dbg 2>/dev/null
if [ ! -d $dbg/failslab ] || [ ! -e /proc/thread-self/fail-nth ]; then
	echo "faults: this kernel has no fault injection"
	exit 1
fi
for f in failslab fail_page_alloc; do
	echo N >$dbg/$f/ignore-gfp-wait
	echo 0 >$dbg/$f/verbose
done

ko=${ZT_MODULE_DIR:-/lib/zentrope}/zentrope.ko
zt_load "$ko"
ZT_FAULTS_KO=$ko zt_run zt_guest_faults
zt_unload zentrope /proc/sys/kernel/zentrope /proc/zentrope
zt_exit "every fault point of every operation swept"
