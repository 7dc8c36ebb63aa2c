#!/usr/bin/env bash
# Builds both architectures, starts a fresh Wine session and prints, for each architecture, how long UnAdvise
# and ProcessDeviceButton(0) take with a debug-output reader that takes no text, against none
# (zovcp-trace-reader-bench). Arguments go to the benchmark (e.g. --runs 20).
# Uses the build folder of scripts/test.sh unless ZOVCP_BUILD says otherwise: do not run both at once there.
source "$(dirname "$0")/../../scripts/env.sh"
start_session
for arch in x64 x86; do
  if [ $arch = x86 ] && ! have_wine32; then log "no 32-bit Wine runtime: skipping x86"; continue; fi
  loader=/usr/lib/wine/wine64; [ $arch = x86 ] && loader=/usr/lib/wine/wine
  log "zovcp-trace-reader-bench ($arch)"
  (cd "$BUILD/$arch/bin" && "$loader" ./zovcp-trace-reader-bench.exe "$@")
done
