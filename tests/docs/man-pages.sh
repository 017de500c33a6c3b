#!/usr/bin/env bash
# The man pages as the package installs them: groff finds nothing to warn
# about in them (what lintian's check runs), each has the sections of a
# page, and each tells every option that its program's --help lists.
#   tests/docs/man-pages.sh SOURCE-DIR PAGE.1.gz=PROGRAM...
set -euo pipefail
source_dir=$1
shift
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
for pair in "$@"; do
  page=${pair%%=*}
  program=${pair#*=}
  name=$(basename "$page" .1.gz)
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "$name: groff warns: $warnings"
  text=$(zcat "$page")
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -qx "\.SH $section" <<<"$text" || fail "$name: no section $section"
  done
  grep -qE "^$name (\\\\)?- " <<<"$text" || fail "$name: its NAME line is not 'name - what it does'"
  # Every option of --help, in the page's Markdown (where -- is written \--).
  markdown=$(sed 's/\\--/--/g' "$source_dir/docs/man/$name.1.md")
  help=$(NO_AT_BRIDGE=1 DISPLAY= WAYLAND_DISPLAY= "$program" --help 2>&1 || true)
  options=$(grep -oE '(^|[ ,])--?[A-Za-z][-A-Za-z]*' <<<"$help" | sed 's/^[ ,]//' | sort -u)
  [[ -n $options ]] || fail "$name: its --help lists no option"
  for option in $options; do
    grep -qE -- "(^|[^-A-Za-z])$option([^-A-Za-z]|$)" <<<"$markdown" ||
      fail "$name: the page does not tell $option"
  done
  echo "$name: $(wc -w <<<"$options") options told"
done
exit $failed
