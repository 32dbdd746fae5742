# Sourced by the man-page checks: a page that does not render without a
# warning sets rc=1; without groff the check is skipped (exit 77).
#   render_clean <check name> <page>
render_clean() {
	if ! command -v groff >/dev/null; then
		echo "$1: groff is not installed; skipped"
		exit 77
	fi
	warnings=$(groff -man -ww -z "$2" 2>&1)
	if [ -n "$warnings" ]; then
		printf 'groff warns about %s:\n%s\n' "$2" "$warnings"
		rc=1
	fi
}
