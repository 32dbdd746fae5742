#!/bin/sh
# Module start-up and removal (tests/vm/guest/lifecycle_test.cc): repeated
# loads, a load failing at the fifth hook, the parameters, the one-shot
# hook removal and an unload waiting for a task inside a hooked call.
# Needs the shipped module and the badhook and hooks builds.
set -u
. /lib/zt/suite.sh

for ko in zentrope.ko badhook/zentrope.ko hooks/zentrope.ko; do
	if [ ! -f "/lib/zentrope/$ko" ]; then
		echo "lifecycle: /lib/zentrope/$ko missing"
		exit 1
	fi
done

zt_run zt_guest_lifecycle
zt_leftover zentrope
zt_exit
