#!/bin/bash
# Sourced by steps.sh, run in boot 2: a package whose carried builds miss
# the running kernel, with no module and then with the one DKMS would have
# built (this kernel's VM-tier build, put where DKMS puts it); then a later
# kernel without headers. Tools write to files: their warnings must not
# reach the console log.

kernel_update() {
	local rel dkms_dir deb later out rc
	rel=$(uname -r)
	dkms_dir=/lib/modules/$rel/updates/dkms
	deb=$(ls /zt/zentrope-without-"$rel"_*_amd64.deb)

	# Stopped first, so no module is left loaded for the new daemon.
	systemctl stop zentroped
	if ! dpkg -i "$deb" >/zt/dpkg.log 2>&1; then
		fail "no carried build" "dpkg -i $deb: $(tail -n 20 /zt/dpkg.log)"
		return 1
	fi
	if wait_for "journal | grep -qF 'install linux-headers-$rel and zentrope-dkms'" 60 &&
		! active && ! loaded; then
		ok "with no module for $rel the daemon fails, naming what to install"
	else
		fail "no module" "$(systemctl is-active zentroped), $(journal | tail -n 5)"
	fi

	# Another build than the carried one (its build ID changed), as a
	# DKMS build of other sources would be: the swap below replaces it.
	mkdir -p "$dkms_dir"
	perl -0777 -pe 's/(\x04\0\0\0\x14\0\0\0\x03\0\0\0GNU\0).{20}/$1 . ("\xa5" x 20)/se' \
		/zt/zentrope.ko >"$dkms_dir/zentrope.ko"
	depmod -a "$rel" >/zt/depmod.log 2>&1 || fail "depmod" "$(cat /zt/depmod.log)"
	systemctl reset-failed zentroped
	systemctl restart zentroped
	if wait_for active 60 && wait_for '[ "$(connect 127.0.0.9 80)" = refused ]' 30 &&
		journal | grep -qF "Module: $dkms_dir/zentrope.ko, built on this host for kernel $rel"; then
		ok "a package with no build for $rel runs on the module built on the host"
	else
		fail "host module" "$(systemctl is-active zentroped), $(journal | tail -n 10)"
	fi

	# A kernel installed later, without its headers.
	later=6.99.0-1-amd64
	mkdir -p "/lib/modules/$later"
	: >"/boot/vmlinuz-$later"
	out=$(/usr/sbin/zentroped -t 2>&1)
	if echo "$out" | grep -q "kernel $later .*install linux-headers-$later"; then
		ok "zentroped -t reports a later kernel without headers"
	else
		fail "zentroped -t" "no line for $later in: $out"
	fi
	out=$(/etc/kernel/postinst.d/zz-zentrope "$later" "/boot/vmlinuz-$later" 2>&1)
	rc=$?
	if [ "$rc" = 0 ] && echo "$out" | grep -q "install linux-headers-$later"; then
		ok "the kernel hook reports it and lets the installation go on"
	else
		fail "kernel hook" "exit $rc: $out"
	fi
	rm -rf "/lib/modules/$later" "/boot/vmlinuz-$later"

	# Back to the package that carries this kernel's build, under the
	# probe: the upgrade's restart swaps the module, as short as it can.
	local pid
	pid=$(main_pid)
	start_probe
	DEBIAN_FRONTEND=noninteractive dpkg -i /zt/zentrope_*_amd64.deb >/zt/dpkg.log 2>&1
	wait_for '[ "$(main_pid)" != "$pid" ] && active' 60
	stop_probe
	local swapped
	swapped=$(journal | grep -o "module swapped: rules absent for [0-9.]* ms" | tail -n 1)
	if [ -n "$swapped" ] && [ "$(connect 127.0.0.9 80)" = refused ]; then
		ok "an upgrade that changes the module swaps it: $swapped; $probe"
	else
		fail "swap" "$probe; $(tail -n 5 /zt/dpkg.log); $(journal | tail -n 10)"
	fi
}
