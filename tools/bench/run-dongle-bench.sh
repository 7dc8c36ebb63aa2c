#!/usr/bin/env bash
# Builds both architectures, starts a fresh Wine session (display, prefix, simulator) and prints the figures
# of zovcp-dongle-bench for each architecture. Arguments go to the benchmark ([runs] [match]).
# Uses the build folder of scripts/test.sh unless ZOVCP_BUILD says otherwise: do not run both at once there.
source "$(dirname "$0")/../../scripts/env.sh"
start_session
for arch in x64 x86; do
  if [ $arch = x86 ] && ! have_wine32; then log "no 32-bit Wine runtime: skipping x86"; continue; fi
  loader=/usr/lib/wine/wine64; [ $arch = x86 ] && loader=/usr/lib/wine/wine
  log "zovcp-dongle-bench ($arch)"
  (cd "$BUILD/$arch/bin" && "$loader" ./zovcp-dongle-bench.exe "$@")
done
