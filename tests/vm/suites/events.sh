#!/bin/sh
# The block-event channel through the test-only driver zt_evtest.ko (built
# with ZT_TEST=1); zentrope.ko itself is not loaded. The guest program ends
# by unloading the driver (the listener must get acknowledgement 32), so
# here only a leftover is removed and reported.
set -u

. /lib/zt/suite.sh
zt_load "${ZT_MODULE_DIR:-/lib/zentrope}/zt_evtest.ko"
zt_run zt_guest_listener
zt_leftover zt_evtest
[ -e /sys/kernel/debug/zt_evtest ] && zt_fail "debugfs directory left behind"
zt_exit "driver unloaded cleanly"
