#!/bin/sh
# The connection filter and DNS inspection (tests/vm/guest/net_test.cc) on
# the guest's loopback; the guest program loads and removes the module.
set -u
. /lib/zt/suite.sh

. /data/loader.sh
modprobe sctp 2>/dev/null

zt_run zt_guest_net
zt_leftover zentrope
zt_exit
