#!/bin/sh
# File hashing and file marks through the test-only driver zt_hashtest.ko
# (built with ZT_TEST=1); zentrope.ko itself is not loaded. The tests run on
# every file system mounted at ZT_HASH_DIRS (space separated; hashing_ext4.sh
# mounts its ext4 images there), else on a tmpfs of their own. Then checks
# that the driver unloads and leaves no store cache behind, and that the
# file systems come out of all this without an error recorded.
set -u
. /lib/zt/suite.sh

if [ -z "${ZT_HASH_DIRS:-}" ]; then
	mkdir -p /mnt/tmpfs
	if ! mount -t tmpfs -o size=256m tmpfs /mnt/tmpfs; then
		echo "hashing: mount tmpfs failed"
		exit 1
	fi
	ZT_HASH_DIRS=/mnt/tmpfs
fi
export ZT_HASH_DIRS

zt_load "${ZT_MODULE_DIR:-/lib/zentrope}/zt_hashtest.ko"

# The overlay case is skipped when the kernel has no overlay file system.
modprobe overlay 2>/dev/null

# zt_known_faults=1 on the kernel command line (run-vm.sh --append) also
# runs the tests of faults not fixed yet, which are disabled otherwise.
extra=""
grep -qw 'zt_known_faults=1' /proc/cmdline && extra=--gtest_also_run_disabled_tests

zt_run zt_guest_hashing $extra
zt_unload zt_hashtest /sys/kernel/debug/zt_hashtest
grep -q '^hash_sha1_node_cache ' /proc/slabinfo &&
	zt_fail "hash_sha1_node_cache still exists after rmmod"

for dir in $ZT_HASH_DIRS; do
	dev=$(awk -v d="$dir" '$2 == d { print $1 }' /proc/mounts)
	umount "$dir" || zt_fail "umount $dir failed"
	case $dev in /dev/loop*) losetup -d "$dev" ;; esac
done
dmesg | grep -E 'EXT4-fs (error|warning)|JBD2: .*error' && zt_fail "ext4 reported errors (above)"
zt_exit "driver unloaded cleanly, file systems clean"
