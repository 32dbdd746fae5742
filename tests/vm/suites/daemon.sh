#!/bin/sh
# The real daemon (tests/vm/guest/daemon_test.cc), installed under
# /opt/zentrope as an administrator would: the bundled program, the
# interpreter-list tool and the default configuration.
set -u
. /lib/zt/suite.sh

mkdir -p /opt/zentrope/config /var/run /var/log || exit 1
for f in zentroped zentroped-kylin mk_usr_interp_name_list; do
	cp /data/$f /opt/zentrope/ && chmod 0755 /opt/zentrope/$f || exit 1
done
cp /data/*.txt /opt/zentrope/config/ || exit 1
printf 'NAME="Debian GNU/Linux"\nVERSION_ID="12"\nID=debian\n' >/etc/os-release

zt_run zt_guest_daemon
zt_leftover zentrope
zt_exit
