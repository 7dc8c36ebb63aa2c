#!/usr/bin/env bash
# Installs the test stand-ins into a Wine prefix that scripts/env.sh has just created (once per prefix: every
# lane has its own). Runs with WINEPREFIX and DISPLAY set and the prefix's persistent wineserver running. One
# section per stand-in; logs go beside the prefix, since lanes are prepared side by side.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${ZOVCP_BUILD:-$ROOT/build}
: "${WINEPREFIX:?WINEPREFIX must name the prefix to prepare}"
LOGS=$(dirname "$WINEPREFIX")
WINE64=${ZOVCP_WINE64:-/usr/lib/wine/wine64}

log() { printf '== prepare-prefix: %s\n' "$*" >&2; }

# --- Simulated dongle --------------------------------------------------------------------------------------
# The bus driver and the HID minidriver are 64-bit kernel-mode images from the x64 tree; zovcp-sim installs
# them through SetupAPI (System-class root device, minidriver .inf registered). Output goes to a file, not
# to our pipes: the driver host started here lives as long as the wineserver.
sim="$BUILD/x64/bin/zovcp-sim.exe"
if [ -f "$sim" ]; then
  out="$LOGS/prepare-sim.log"
  if "$WINE64" "$sim" install </dev/null >"$out" 2>&1; then
    log "simulated dongle installed"
  else
    cat "$out" >&2
    log "installing the simulated dongle failed"
    exit 1
  fi
else
  log "no $sim: simulated dongle not installed"
fi
