#!/usr/bin/env bash
# Builds ZovCP for x64 and x86, prepares a fresh Wine prefix under Xvfb and runs every test under Wine.
# Exits non-zero when anything fails. Usage: scripts/test.sh [ctest -R regex]
source "$(dirname "$0")/env.sh"
start_session

filter=()
[ $# -gt 0 ] && filter=(-R "$1")
total_pass=0; total_fail=0; status=0
for arch in x64 x86; do
  if [ $arch = x86 ] && ! have_wine32; then log "no 32-bit Wine runtime: skipping x86 tests"; continue; fi
  log "running $arch tests"
  out="$BUILD/ctest-$arch.log"
  set +e
  (cd "$BUILD/$arch" && ctest --output-on-failure --no-tests=error "${filter[@]}") 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
  set -e
  [ $rc -eq 0 ] || status=1
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$out" | tail -1 || true)
  if [ -n "$line" ]; then
    failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    all=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    total_pass=$((total_pass + all - failed)); total_fail=$((total_fail + failed))
  else
    status=1
  fi
done
echo "$total_pass passed, $total_fail failed"
exit $status
