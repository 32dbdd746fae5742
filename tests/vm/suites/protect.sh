#!/bin/sh
# The module's file marks out of user space's reach
# (tests/vm/guest/protect_test.cc), on the initramfs's tmpfs and on an ext4
# image from /data/ mounted from a loop device.
set -u
. /lib/zt/suite.sh

fail() {
	echo "protect: $*"
	exit 1
}

modprobe loop || fail "modprobe loop failed"
modprobe ext4 || fail "modprobe ext4 failed"
mkdir -p /mnt/ext4 /tmp/protect
dev=$(losetup -f) || fail "no free loop device"
losetup "$dev" /data/ext4-b4096-i256.img || fail "losetup failed"
mount -t ext4 "$dev" /mnt/ext4 || fail "mount failed"

ZT_PROTECT_DIRS="/tmp/protect /mnt/ext4" zt_run zt_guest_protect
zt_leftover zentrope
umount /mnt/ext4 || zt_fail "umount /mnt/ext4 failed"
losetup -d "$dev"
dmesg | grep -E 'EXT4-fs (error|warning)' && zt_fail "ext4 reported errors (above)"
zt_exit
