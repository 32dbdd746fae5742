#!/usr/bin/env bash
# The module's files in layers, lowest first: a file may include its own
# header and the headers of lower layers only, and its object may call
# into lower layers only (a call declared in a lower header still reaches
# up), so no code reaches up.
#
#   kmod_layers.sh KMOD_DIR [OBJECT...]
set -euo pipefail
kmod=${1:?usage: kmod_layers.sh KMOD_DIR [OBJECT...]}
shift

layers=(
	"compat stats utils zentrope_event zentrope_ctl mark_codec keyed_set"
	"dns ftrace_hook block_hash rule_lists proc_lists event_fmt xattr_mark"
	"fileid decide ima_crypto"
	"file_verdict exec_record msg zentrope_cmd"
	"net_verdict"
	"exec tasks net protect"
	"hooks zentrope_sysctl zentrope_proc"
	"test_knobs"
	"zentrope_main"
)
declare -A layer
for i in "${!layers[@]}"; do
	for stem in ${layers[$i]}; do layer[$stem]=$i; done
done

bad=0
for f in "$kmod"/*.[ch]; do
	stem=$(basename "${f%.[ch]}")
	if [[ -z ${layer[$stem]:-} ]]; then
		echo "$f: in no layer; place it in $0" >&2
		bad=1
		continue
	fi
	while read -r inc; do
		to=${inc%.h}
		[[ $to == "$stem" ]] && continue
		if [[ -z ${layer[$to]:-} || ${layer[$to]} -ge ${layer[$stem]} ]]; then
			echo "$f includes $inc: not of a lower layer" >&2
			bad=1
		fi
	done < <(grep -oP '^#include "\K[^"]+' "$f")
done
# The stem of an object: kmod/x.c.o, or the shim's stand-in x_host.c.o.
stem_of() {
	local s=${1##*/}
	s=${s%%.*}
	echo "${s%_host}"
}
declare -A defined_in
for o in "$@"; do
	while read -r sym; do
		defined_in[$sym]=$(stem_of "$o")
	done < <(nm --defined-only -g "$o" | awk '$2 ~ /[TDBR]/ { print $3 }')
done
for o in "$@"; do
	stem=$(stem_of "$o")
	[[ -n ${layer[$stem]:-} ]] || continue
	while read -r sym; do
		to=${defined_in[$sym]:-}
		[[ -z $to || $to == "$stem" || -z ${layer[$to]:-} ]] && continue
		if ((layer[$to] >= layer[$stem])); then
			echo "$stem calls $sym of $to: not of a lower layer" >&2
			bad=1
		fi
	done < <(nm -u "$o" | awk '{ print $2 }')
done
exit $bad
