#!/usr/bin/env bash
# Builds the Debian packages <build>/zentrope_<version>_amd64.deb and
# <build>/zentrope-dkms_<version>_all.deb: builds the bundled daemon,
# zentropectl and the man pages when needed, installs them with `cmake --install` into staging
# directories (component zentrope, and zentrope-dkms for the module's
# source), adds the control files and the maintainer scripts of
# dist/debian/ and dist/dkms/, and runs dpkg-deb. The version is the CMake
# project version, checked against what the daemon prints for -v.
#
#   scripts/package.sh                  build tree build/ (or $ZT_BUILD_DIR)
#   scripts/package.sh --build-dir DIR  that build tree
#   scripts/package.sh --no-build       package what the tree holds (the
#                                       zt_deb target runs it so)
#   scripts/package.sh --leave-out KVER only <build>/zentrope-without-KVER_
#                                       <version>_amd64.deb, whose daemon
#                                       carries no build for kernel KVER
#                                       (tests of the host-built module)
#
# The daemon carries the module built for every kernel of the build host
# that has headers; on other kernels it takes the one that DKMS built from
# zentrope-dkms on the host itself.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZT_BUILD_DIR:-$repo/build}
do_build=1
leave_out=

die() {
	echo "package.sh: $*" >&2
	exit 1
}

while [ $# -gt 0 ]; do
	case $1 in
	--build-dir) build=${2:?--build-dir needs a directory}; shift 2 ;;
	--no-build) do_build=0; shift ;;
	--leave-out) leave_out=${2:?--leave-out needs a kernel release}; shift 2 ;;
	-h | --help) sed -n '2,22p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
	*) die "unknown argument $1 (see --help)" ;;
	esac
done
build=$(mkdir -p "$build" && cd "$build" && pwd)
umask 022

if [ "$do_build" = 1 ]; then
	if [ ! -f "$build/CMakeCache.txt" ]; then
		"$repo/scripts/configure.sh" "$build"
	fi
	cmake --build "$build" --target zt_zentroped zentropectl zt_manpage
fi

cache() { sed -n "s/^$1=//p" "$build/CMakeCache.txt" 2>/dev/null; }
version=$(cache ZT_VERSION:INTERNAL)
[ -n "$version" ] || die "no ZT_VERSION in $build/CMakeCache.txt: not a configured zentrope tree"
[ -x "$build/zentroped" ] || die "no $build/zentroped: build the tree first (or drop --no-build)"

# Stages component $1 of the installation in $2, emptied first.
stage_component() {
	rm -rf "$2"
	mkdir -p "$2/DEBIAN"
	DESTDIR=$2 cmake --install "$build" --component "$1" >"$build/package-install.log" ||
		{ cat "$build/package-install.log" >&2; die "cmake --install --component $1 failed"; }
}

# The checksums, and the package $2 of the staged tree $1 (control written).
make_deb() {
	(cd "$1" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
		xargs -0 md5sum) >"$1/DEBIAN/md5sums"
	chmod 0644 "$1/DEBIAN/md5sums" "$1/DEBIAN/control"
	dpkg-deb --root-owner-group -Zxz --build "$1" "$2.tmp" >/dev/null
	mv -f "$2.tmp" "$2"
	if command -v lintian >/dev/null; then
		lintian "$2" || echo "package.sh: lintian reported the above (not fatal)" >&2
	fi
	echo "package.sh: $2"
}

# Writes to $1 the daemon bundled with every kernel's build of the tree
# but $leave_out's, as tests/vm/CMakeLists.txt bundles them.
daemon_without() {
	local k kernels root platform
	local -a args=()
	kernels=$(cache ZT_VM_KERNEL_LIST:INTERNAL | tr ';' ' ')
	root=$(cache ZT_KERNEL_ROOT:PATH)
	platform=$(cache ZT_BUNDLE_PLATFORM:STRING)
	case " $kernels " in
	*" $leave_out "*) ;;
	*) die "--leave-out $leave_out: the tree builds for no such kernel (${kernels:-none})" ;;
	esac
	for k in $kernels; do
		[ "$k" = "$leave_out" ] && continue
		args+=(--module "$build/kmod/$k/zentrope-bundle.ko" --kernel-build "$root/lib/modules/$k/build")
		if [ -n "$platform" ]; then args+=(--platform "$platform"); fi
	done
	"$build/tools/zt_bundle" -o "$1" "$build/daemon/zentroped-bare" "${args[@]}" >/dev/null ||
		die "zt_bundle failed"
}

stage=$build/package-root
deb=$build/zentrope_${version}_amd64.deb
if [ -n "$leave_out" ]; then
	stage=$build/package-root-without-$leave_out
	deb=$build/zentrope-without-${leave_out}_${version}_amd64.deb
fi
stage_component zentrope "$stage"
if [ -n "$leave_out" ]; then
	daemon_without "$stage/opt/zentrope/zentroped"
fi

# The version the program itself reports. -v needs root (the privilege
# check comes first): as root, or as root of a user namespace.
daemon=$stage/opt/zentrope/zentroped
if [ "$(id -u)" = 0 ]; then
	reported=$("$daemon" -v || true)
else
	reported=$(unshare -r "$daemon" -v 2>/dev/null || true)
fi
if [ -z "$reported" ]; then
	echo "package.sh: cannot run zentroped -v here; checking the version string in the program" >&2
	grep -qaF "$version" "$daemon" && reported=$version
fi
[ "$reported" = "$version" ] ||
	die "zentroped -v says '${reported}' but the CMake project version is $version"

for f in postinst prerm postrm; do
	install -m 0755 "$repo/dist/debian/$f" "$stage/DEBIAN/$f"
done
# Every list file and the configuration, and the kernel hook in /etc: an
# administrator's edits survive upgrades.
(cd "$stage" && { find opt/zentrope/config -type f -name '*.txt'; find etc -type f; } |
	LC_ALL=C sort | sed 's|^|/|') >"$stage/DEBIAN/conffiles"
grep -q '^/opt/zentrope/config/.*\.txt$' "$stage/DEBIAN/conffiles" ||
	die "no configuration files were installed"
chmod 0644 "$stage/DEBIAN/conffiles"

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
# No Depends: the daemon is static. The unit's ExecReload runs /bin/kill,
# which procps provides; zentrope-dkms builds the module for kernels that
# no carried build fits.
cat >"$stage/DEBIAN/control" <<EOF
Package: zentrope
Version: $version
Architecture: amd64
Maintainer: The zentrope developers <zentrope-support@localhost>
Installed-Size: $size
Recommends: procps, zentrope-dkms (= $version)
Section: admin
Priority: optional
Description: application-blocking system (kernel module and daemon)
 The kernel module zentrope refuses what an administrator lists: programs
 (by path, short name or SHA-1 digest), script interpreters, domain names,
 IPv4 and IPv6 addresses and ports, and it reports every refusal.
 .
 The root daemon zentroped, one static program carrying the module builds,
 installs the module, pushes the rules of /opt/zentrope/config and writes
 the block log. It runs as the systemd service zentroped.service, which is
 ready before the network comes up and logs to the journal. zentropectl
 tells whether it runs and with which rules, and whether an address or a
 domain name would be refused.
EOF
make_deb "$stage" "$deb"
[ -z "$leave_out" ] || exit 0

# The module's source for DKMS, with the maintainer scripts that hand it
# to DKMS and take it back.
stage=$build/package-root-dkms
stage_component zentrope-dkms "$stage"
[ -f "$stage/usr/src/zentrope-$version/dkms.conf" ] || die "no dkms.conf was installed"
for f in postinst prerm; do
	sed "s/@PROJECT_VERSION@/$version/g" "$repo/dist/dkms/$f" >"$stage/DEBIAN/$f"
	chmod 0755 "$stage/DEBIAN/$f"
done
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<EOF
Package: zentrope-dkms
Version: $version
Architecture: all
Maintainer: The zentrope developers <zentrope-support@localhost>
Installed-Size: $size
Depends: dkms
Recommends: linux-headers-amd64 | linux-headers-generic | linux-headers
Section: kernel
Priority: optional
Description: application-blocking system (kernel module source for DKMS)
 The source of the zentrope kernel module, which DKMS builds for every
 installed kernel that has its headers, at this installation and whenever
 a kernel is installed. zentroped, of package zentrope, inserts it when
 none of the module builds it carries fits the running kernel.
EOF
make_deb "$stage" "$build/zentrope-dkms_${version}_all.deb"
