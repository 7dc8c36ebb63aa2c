#!/bin/bash
# The project's scripts as tools: --help prints the usage and exit codes and runs nothing (exit 0); a wrong
# argument is refused with one line on the standard error and exit 2, and runs nothing either. "Nothing
# runs" is seen in the build folder each is pointed at: it is never made.
#   scripts_check.sh SOURCE_DIR
set -u
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
export ZOVCP_BUILD="$work/build" ZOVCP_LAB="$work/lab" WINEPREFIX="$work/prefix"

# script, a wrong argument, the error line's beginning
cases=(
  "scripts/test.sh|--frobnicate|scripts/test.sh: unknown option '--frobnicate'"
  "scripts/test.sh|a b|scripts/test.sh: one REGEX only, not also 'b'"
  "scripts/demo.sh|now|scripts/demo.sh: takes no arguments, not 'now'"
  "scripts/lab.sh|--frobnicate|lab: unknown option '--frobnicate'"
  "scripts/lab.sh|--keep 0|lab: --keep takes 1 to 1000 sessions, not '0'"
  "scripts/lab.sh|no-such-scenario.lab|lab: SCENARIO 'no-such-scenario.lab' is not a readable file"
  "scripts/prepare-prefix.sh|now|scripts/prepare-prefix.sh: takes no arguments, not 'now'"
  "packaging/build.sh|--frobnicate|packaging/build.sh: unknown argument '--frobnicate'"
)
for c in "${cases[@]}"; do
  IFS='|' read -r script wrong line <<<"$c"
  for help in --help -h; do
    out=$(cd "$work" && bash "$root/$script" $help 2>"$work/err")
    rc=$?
    [ $rc -eq 0 ] || fail "$script $help: exit $rc, not 0: $(cat "$work/err")"
    [ ! -s "$work/err" ] || fail "$script $help wrote to the standard error: $(cat "$work/err")"
    grep -qiE '^ *usage:|^ *scripts/|^ *packaging/' <<<"$out" || fail "$script $help: no usage: $out"
    grep -qF 'Exit codes' <<<"$out" || fail "$script $help does not give its exit codes: $out"
  done
  # shellcheck disable=SC2086
  out=$(cd "$work" && bash "$root/$script" $wrong 2>"$work/err")
  rc=$?
  [ $rc -eq 2 ] || fail "$script $wrong: exit $rc, not 2"
  [ -z "$out" ] || fail "$script $wrong printed on the standard output: $out"
  [ "$(wc -l <"$work/err")" -eq 1 ] || fail "$script $wrong: not one line: $(cat "$work/err")"
  grep -qF "$line" "$work/err" || fail "$script $wrong: expected '$line', got: $(cat "$work/err")"
  for made in build lab prefix; do
    [ ! -e "$work/$made" ] || fail "$script ran something: $work/$made was made"
  done
done
echo "PASS: every script's --help runs nothing and exits 0; a wrong argument exits 2 with one line"
