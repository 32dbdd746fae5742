#!/bin/sh
# Allocation failures swept through every operation of the module
# (tests/vm/guest/faults_test.cc), on a kernel with fault injection: the
# debug kernel. Injected failures print nothing (verbose 0), so any report
# in the log is a real one; the init script's kmemleak scan follows.
set -u
. /lib/zt/suite.sh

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
