#!/bin/sh
# The control entries under /proc/sys/kernel/zentrope/ through the real
# files: loads the module, runs the guest test program, unloads it and
# checks that nothing of the module is left behind.
set -u

. /lib/zt/suite.sh
zt_load "${ZT_MODULE_DIR:-/lib/zentrope}/zentrope.ko"
zt_run zt_guest_ctl_files
zt_unload zentrope /proc/sys/kernel/zentrope /proc/zentrope
zt_exit "module unloaded cleanly"
