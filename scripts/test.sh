#!/usr/bin/env bash
# Builds ZovCP for x64 and x86, prepares fresh Wine lanes under Xvfb and runs every test under Wine.
# Exits non-zero when anything fails. Usage: scripts/test.sh [ctest -R regex]
# ZOVCP_LANES=K runs K cases at a time, each in a lane of its own (default: one per core, at most 8).
source "$(dirname "$0")/env.sh"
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
set +e
# A case that fails gets one more try (ZOVCP_ATTEMPTS=1: none): a few real-time cases still fail now and then
# on a loaded machine for reasons outside the module (see docs/wine-notes.md, "Cases that fail now and then").
# A case that fails twice fails the run; one that needed its second try is named below, never hidden.
attempts=${ZOVCP_ATTEMPTS:-2}
(cd "$BUILD" && ctest --output-on-failure --no-tests=error -j "$lanes" --resource-spec-file "$lanes_file" \
   --repeat "until-pass:$attempts" "${filter[@]}") 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
set -e
retried=$(grep -E 'Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$out" \
            | sed -E 's/.*Test +#[0-9]+: ([^ ]+).*/\1/' | sort -u || true)
if [ -n "$retried" ]; then
  log "cases that failed an attempt (each line below passed on its next try unless listed as failed above):"
  printf '   %s\n' $retried >&2
fi
total_pass=0; total_fail=0; status=0
[ $rc -eq 0 ] || status=1
line=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$out" | tail -1 || true)
if [ -n "$line" ]; then
  failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  all=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  total_pass=$((all - failed)); total_fail=$failed
else
  status=1
fi
# A lane's prefix is 1.3 GB: after a green run only the lanes' logs stay; after a failure everything stays
# for a look (the next run removes it).
stop_session
if [ $status -eq 0 ]; then rm -rf "$LANES"/*/prefix; else log "lanes kept for a look: $LANES"; fi
echo "$total_pass passed, $total_fail failed"
exit $status
