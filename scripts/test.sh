#!/usr/bin/env bash
# Builds ZovCP for x64 and x86, prepares fresh Wine lanes under Xvfb and runs every test under Wine.
#
#   scripts/test.sh [REGEX]      only the cases whose names match REGEX (CTest's -R), e.g. 'SetupTool|Lab\.'
#   scripts/test.sh -- REGEX     for a REGEX that begins with -
#   scripts/test.sh --help
#
# ZOVCP_LANES=K runs K cases at a time, each in a lane of its own (default: one per core, at most 8);
# ZOVCP_JOBS=N builds with N jobs; ZOVCP_BUILD=DIR builds and runs in DIR (default build/).
# Every case runs once; only cases labelled wine-flaky (tests/CMakeLists.txt, causes in docs/wine-notes.md)
# get a second try when they fail, and the script names them. The last line is "N passed, N failed".
# Exit codes: 0 every case passed; 1 a case failed, or the build or set-up did; 2 wrong arguments (nothing
# is built or run).
usage() { sed -nE '2,/^# Exit codes/{s/^# ?//;p}' "$0"; sed -nE '/^# Exit codes/,/^[^#]/{/^#/!d;/^# Exit codes/d;s/^# ?//;p}' "$0"; }
regex=
case ${1:-} in
  -h|--help) [ $# -eq 1 ] || { echo "scripts/test.sh: --help takes nothing after it" >&2; exit 2; }; usage; exit 0 ;;
  --) shift; [ $# -eq 1 ] || { echo "scripts/test.sh: expected one REGEX after --" >&2; exit 2; }; regex=$1 ;;
  -*) echo "scripts/test.sh: unknown option '$1' (scripts/test.sh --help)" >&2; exit 2 ;;
  *) [ $# -le 1 ] || { echo "scripts/test.sh: one REGEX only, not also '$2' (join them with |)" >&2; exit 2; }
     regex=${1:-} ;;
esac
[ $# -gt 0 ] && [ -z "$regex" ] && { echo "scripts/test.sh: an empty REGEX matches every case: leave it out" >&2; exit 2; }
set -- ${regex:+"$regex"}
source "$(dirname "$0")/env.sh"
# One run per build folder: a second one builds and sets the lanes up again under the first one's running
# cases, which then end without any output.
mkdir -p "$BUILD"
run_mark="$BUILD/.test-run.pid"
if [ -s "$run_mark" ] && grep -qs 'test\.sh' "/proc/$(cat "$run_mark")/cmdline"; then
  log "another scripts/test.sh (pid $(cat "$run_mark")) uses $BUILD: wait for it, or give this run its own ZOVCP_BUILD"
  exit 1
fi
echo $$ >"$run_mark"
lanes=$(lane_count)
start_session "$lanes"

filter=()
[ $# -gt 0 ] && filter=(-R "$1")
archs=(x64)
if have_wine32; then archs+=(x86); else log "no 32-bit Wine runtime: skipping x86 tests"; fi

# One CTest run over both architectures, so that their cases share the lanes and neither waits for the
# other's slowest case. CTest hands each case a free lane (resource "lanes", one slot per lane).
{
  echo "# Written by scripts/test.sh: both architectures' tests as one project."
  for arch in "${archs[@]}"; do echo "subdirs(\"$arch\")"; done
} >"$BUILD/CTestTestfile.cmake"
lanes_file="$BUILD/lanes.json"
{
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"lanes": ['
  for i in $(seq 0 $((lanes - 1))); do
    [ "$i" -eq 0 ] || printf ', '
    printf '{"id": "%s", "slots": 1}' "$i"
  done
  printf ']}]}\n'
} >"$lanes_file"
export ZOVCP_LANES_DIR="$LANES"

log "running ${archs[*]} tests in $lanes lanes"
out="$BUILD/ctest.log"
retry_out="$BUILD/ctest-retry.log"
rm -f "$retry_out"
run_ctest() {
  (cd "$BUILD" && ctest --output-on-failure --no-tests=error -j "$lanes" --resource-spec-file "$lanes_file" "$@")
}
# "N% tests passed, F tests failed out of T" of a CTest log: prints "T F", or nothing without that line.
ctest_totals() {
  grep -E 'tests passed, [0-9]+ tests failed out of' "$1" | tail -1 \
    | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2 \1/' || true
}
# Names of the cases listed under "The following tests FAILED:" of a CTest log.
ctest_failed() {
  sed -n '/^The following tests FAILED:/,$p' "$1" | sed -nE 's/^[[:space:]]+[0-9]+ - ([^ ]+) \(.*/\1/p'
}
set +e
# Every case gets one try: a case that fails, fails the run. The only exception are cases labelled wine-flaky
# (tests/CMakeLists.txt), each of which fails now and then for a cause in Wine that docs/wine-notes.md names
# with its evidence ("Cases that fail now and then"): those alone get a second try, in a pass of their own.
run_ctest "${filter[@]}" 2>&1 | tee "$out"
set -e
status=0
read -r all failed <<<"$(ctest_totals "$out")"
if [ -z "${all:-}" ]; then
  status=1; all=0; failed=0
fi
total_pass=$((all - failed)); total_fail=$failed
if [ "$failed" -gt 0 ]; then
  flaky=$(cd "$BUILD" && ctest -N -L wine-flaky "${filter[@]}" 2>/dev/null \
            | sed -nE 's/^[[:space:]]*Test +#[0-9]+: ([^ ]+).*/\1/p' | sort -u || true)
  retry=$(comm -12 <(ctest_failed "$out" | sort -u) <(printf '%s\n' $flaky | sed '/^$/d' | sort -u))
  if [ -n "$retry" ]; then
    count=$(printf '%s\n' $retry | wc -l)
    log "second try for $count wine-flaky case(s) that failed (see docs/wine-notes.md):"
    printf '   %s\n' $retry >&2
    pattern=$(printf '%s\n' $retry | sed -E 's/[][\.^$*+?(){}|/]/\\&/g' | paste -sd'|')
    set +e
    run_ctest -R "^($pattern)\$" 2>&1 | tee "$retry_out"
    set -e
    read -r rall rfailed <<<"$(ctest_totals "$retry_out")"
    if [ -n "${rall:-}" ]; then
      total_pass=$((total_pass + rall - rfailed)); total_fail=$((total_fail - (rall - rfailed)))
    fi
    log "retried $count wine-flaky case(s); still failing: $( (ctest_failed "$retry_out" 2>/dev/null || true) | paste -sd' ')"
  fi
fi
[ "$total_fail" -eq 0 ] || status=1
# A lane's prefix is 1.3 GB: after a green run only the lanes' logs stay; after a failure everything stays
# for a look (the next run removes it).
stop_session
if [ $status -eq 0 ]; then rm -rf "$LANES"/*/prefix; else log "lanes kept for a look: $LANES"; fi
echo "$total_pass passed, $total_fail failed"
exit $status
