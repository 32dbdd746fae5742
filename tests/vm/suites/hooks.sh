#!/bin/sh
# The diverted kernel functions behave as without the module
# (tests/vm/guest/hooks_test.cc). With the hooks build in the guest
# (/lib/zentrope/hooks/zentrope.ko, suite hooks_counted) that build is
# tested and its call counters are checked too; otherwise the shipped module.
set -u
. /lib/zt/suite.sh

if [ -f /lib/zentrope/hooks/zentrope.ko ]; then
	set -- --ko /lib/zentrope/hooks/zentrope.ko --counters
else
	set -- --ko /lib/zentrope/zentrope.ko
fi
echo "hooks: testing $2"

zt_run zt_guest_hooks "$@"
zt_leftover zentrope
zt_exit
