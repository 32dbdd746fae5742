#!/bin/bash
# Host test of the bash completions: each completes a table of command
# lines as listed, and zentropectl's offers exactly the commands of its
# --help.
#
#   check-completion.sh dist/bash-completion path/to/zentropectl
# Exit 0 when every line completes as listed, 1 when not.
set -u
export LC_ALL=C
dir=$1 program=$2
rc=0

. "$dir/zentroped"
. "$dir/zentropectl"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
touch "$tmp/config.txt" "$tmp/other.ini"

# What the completion offers for the words of $1, the last one being
# completed, sorted onto one line.
complete_line() {
	local -a COMP_WORDS COMPREPLY=()
	read -ra COMP_WORDS <<<"$1"
	[[ $1 == *" " ]] && COMP_WORDS+=("")
	local COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	"_${COMP_WORDS[0]}"
	printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' '
}

commands=$("$program" --help |
	awk '/^[A-Z]/ { s = $1 } s == "Commands:" && /^  [a-z]/ { print $1 }' | sort | paste -sd' ')
lists='block_hash block_ip block_port block_prog block_url interp'
# Each line: the command line (a final space: a new word), then what it
# completes to.
while IFS='|' read -r line want; do
	got=$(complete_line "$line")
	[ "$got" = "$want" ] || { echo "'$line' completes to '$got', wanted '$want'"; rc=1; }
done <<EOF
zentroped |--config --help --reload --test --version -f -h -t -v
zentroped --re|--reload
zentroped -f $tmp/con|$tmp/config.txt
zentropectl |$commands
zentropectl test|test test-addr test-name
zentropectl test $tmp/oth|$tmp/other.ini
zentropectl --|--config --help --version
zentropectl -f $tmp/config.txt st|status
zentropectl lists |$lists
zentropectl --config x lists block_p|block_port block_prog
zentropectl lists interp |
zentropectl test-addr |
EOF
[ "$rc" -eq 0 ] && echo "check-completion.sh: every line completes as listed"
exit "$rc"
