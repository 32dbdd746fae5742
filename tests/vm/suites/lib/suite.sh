# What the suite scripts share, sourced as /lib/zt/suite.sh: load a
# module, run a guest program, unload and check that nothing of the module
# is left. Failures are reported as "<suite>: ..." and collected in zt_rc;
# zt_exit ends the suite with them.
zt_rc=0
zt_suite=${ZT_SUITE:-suite}

zt_fail() {
	echo "$zt_suite: $*"
	zt_rc=1
}

# insmod, or the suite ends here.
zt_load() {
	insmod "$1" && return 0
	echo "$zt_suite: insmod $1 failed"
	exit 1
}

# A GoogleTest program; its failure fails the suite.
zt_run() {
	"$@" --gtest_color=no || zt_rc=1
}

# A module the tests should have removed themselves: still loaded, it is
# removed and fails the suite.
zt_leftover() {
	grep -q "^$1 " /proc/modules || return 0
	zt_fail "$1 still loaded after the tests"
	rmmod "$1" || echo "$zt_suite: rmmod $1 failed"
}

# Removes module $1; it and each path after it must be gone afterwards.
zt_unload() {
	zt_mod=$1
	shift
	rmmod "$zt_mod" || zt_fail "rmmod $zt_mod failed"
	grep -q "^$zt_mod " /proc/modules && zt_fail "$zt_mod still loaded after rmmod"
	for zt_path in "$@"; do
		[ -e "$zt_path" ] && zt_fail "$zt_path still exists after rmmod"
	done
	return 0
}

# Ends the suite; $1, when given, is said when nothing failed.
zt_exit() {
	[ "$zt_rc" = 0 ] && [ -n "${1:-}" ] && echo "$zt_suite: $1"
	exit "$zt_rc"
}
