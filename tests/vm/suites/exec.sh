#!/bin/sh
# Program enforcement on real programs (tests/vm/guest/exec_test.cc): the
# guest program loads and removes the shipped module itself.
set -u
. /lib/zt/suite.sh

. /data/loader.sh
modprobe fuse 2>/dev/null

zt_run zt_guest_exec
zt_leftover zentrope
zt_exit
