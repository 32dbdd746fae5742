#!/bin/sh
# Host test of zentropectl(8): it renders without a warning, and its
# COMMANDS, OPTIONS and EXIT STATUS sections document exactly the commands,
# long options and exit statuses that the program's --help names.
#
#   check-ctl-manpage.sh zentropectl.8 path/to/zentropectl
# Exit 0 when both hold, 1 when not, 77 (skipped) without groff.
set -u
export LC_ALL=C
page=$1 program=$2
rc=0

. "$(dirname "$0")/manpage-lib.sh"
render_clean check-ctl-manpage.sh "$page"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$program" --help >"$tmp/help" || { echo "$program --help failed"; exit 1; }
# The help: the first word of each entry of "Commands:", the long options
# of "Options:", the numbers of "Exit status:".
section() { awk -v want="$1" '/^[A-Z]/ { s = $1 } s == want' "$tmp/help"; }
section Commands: | awk '/^  [a-z]/ { print $1 }' | sort >"$tmp/help.commands"
section Options: | grep -o -- '--[a-z]*' | sort >"$tmp/help.options"
awk '/^Exit status:/ { on = 1 } on' "$tmp/help" | tr '\n' ' ' | grep -oE '(:|;) [0-9]+ ' |
	tr -dc '0-9\n' | sort >"$tmp/help.statuses"
# The page: the .TP headings of a section, without their macro.
headings() {
	awk -v want="$1" '/^\.SH / { on = ($2 " " $3 == want || $2 == want) }
		on && prev == ".TP" { sub(/^\.[A-Z]+ /, ""); print } { prev = $0 }' "$page" |
		sed 's/\\-/-/g; s/"//g'
}
headings COMMANDS | awk '{ print $1 }' | sort >"$tmp/man.commands"
headings OPTIONS | grep -o -- '--[a-z]*' | sort >"$tmp/man.options"
headings "EXIT STATUS" | sort >"$tmp/man.statuses"
for f in commands options statuses; do
	if ! diff -u "$tmp/help.$f" "$tmp/man.$f" >"$tmp/diff"; then
		echo "the man page's $f (+) differ from those of $program --help (-):"
		cat "$tmp/diff"
		rc=1
	fi
	[ -s "$tmp/help.$f" ] || { echo "no $f found in $program --help"; rc=1; }
done
[ "$rc" -eq 0 ] && echo "check-ctl-manpage.sh: every command, option and exit status documented, no warnings"
exit "$rc"
