#!/bin/sh
# Host test of the zentrope-dkms source, installed from the build tree as
# scripts/package.sh installs it: DKMS, with trees of this test's own,
# builds it against every kernel's headers here into a zentrope.ko whose
# vermagic names that kernel. Exit 0, 1, or 77 (skipped) without dkms or
# headers, or when DKMS will not run with private trees.
#   check-dkms.sh BUILD_DIR VERSION
set -u
build=$1 version=$2
command -v dkms >/dev/null || { echo "check-dkms.sh: no dkms; skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DESTDIR=$tmp/root cmake --install "$build" --component zentrope-dkms >"$tmp/log" ||
	{ cat "$tmp/log"; exit 1; }
mkdir -p "$tmp/dkms" "$tmp/lib"
set -- --sourcetree "$tmp/root/usr/src" --dkmstree "$tmp/dkms" --installtree "$tmp/lib"
# Else DKMS makes a signing key in /var/lib/dkms.
export sign_file=/nonexistent
if ! dkms add -m zentrope -v "$version" "$@" >"$tmp/log" 2>&1; then
	cat "$tmp/log"
	grep -q "must be root\|No write access" "$tmp/log" && exit 77
	exit 1
fi
rc=0 kernels=0
for kdir in /lib/modules/*/build; do
	[ -e "$kdir/include" ] || continue
	k=${kdir#/lib/modules/} && k=${k%/build} && kernels=$((kernels + 1))
	if ! dkms build -m zentrope -v "$version" -k "$k" --kernelsourcedir "$kdir" "$@" >"$tmp/log" 2>&1; then
		cat "$tmp/log" "$tmp/dkms/zentrope/$version/build/make.log"
		rc=1
		continue
	fi
	ko=$(find "$tmp/dkms/zentrope/$version/$k" -name 'zentrope.ko*' | head -n 1)
	vermagic=$(modinfo -F vermagic "$ko" 2>/dev/null)
	case $vermagic in
	"$k "*) echo "ok: ${ko#"$tmp"/}" ;;
	*) echo "$k: ${ko:-no zentrope.ko} has vermagic '$vermagic'" && rc=1 ;;
	esac
done
[ "$kernels" -gt 0 ] || { echo "check-dkms.sh: no kernel headers; skipped"; exit 77; }
exit $rc
