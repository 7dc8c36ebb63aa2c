#!/usr/bin/env bash
# Installs the test stand-ins into a Wine prefix that scripts/env.sh has just created (once per prefix: every
# lane has its own). Runs with WINEPREFIX and DISPLAY set and the prefix's persistent wineserver running. One
# section per stand-in; logs go beside the prefix, since lanes are prepared side by side.
# Usage: scripts/prepare-prefix.sh (no arguments) | --help. Exit codes: 0 prepared; 1 a stand-in could not be
# installed; 2 wrong arguments.
set -euo pipefail
case ${1:-} in
  '') ;;
  -h|--help) sed -nE '2,/^set -euo/{/^set -euo/d;s/^# ?//;p}' "$0"; exit 0 ;;
  *) echo "scripts/prepare-prefix.sh: takes no arguments, not '$1'" >&2; exit 2 ;;
esac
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

# --- Configuration manager ---------------------------------------------------------------------------------
# Wine only stubs CM_Get_Parent: our cfgmgr32.dll answers it and forwards the rest to setupapi.dll. One per
# architecture into its system folder; the DllOverrides key selects it for every process of the prefix.
for pair in "x64:system32" "x86:syswow64"; do
  arch=${pair%%:*}; dir=${pair#*:}
  dll="$BUILD/$arch/bin/cfgmgr32.dll"
  if [ -f "$dll" ] && [ -d "$WINEPREFIX/drive_c/windows/$dir" ]; then
    cp "$dll" "$WINEPREFIX/drive_c/windows/$dir/cfgmgr32.dll"
  else
    log "no $dll: $arch processes keep Wine's cfgmgr32"
  fi
done
"$WINE64" reg add 'HKCU\Software\Wine\DllOverrides' /v cfgmgr32 /d native,builtin /f </dev/null >/dev/null 2>&1
log "stand-in cfgmgr32.dll installed"

# --- Windows Bluetooth control-panel library ---------------------------------------------------------------
# Wine's own bthprops.cpl ends the process when its Bluetooth functions are called, and it has no icon for the
# failure prompt. The stand-in goes into both system folders; the desktop host (zovcp-host, the demo's and the
# lab's) is given it by a per-program override. Other programs keep Wine's own unless a test selects the
# stand-in for itself (the tests that need Wine's own library look for it).
for pair in "x64:system32" "x86:syswow64"; do
  arch=${pair%%:*}; dir=${pair#*:}
  cpl="$BUILD/$arch/bin/bthprops.cpl"
  if [ -f "$cpl" ] && [ -d "$WINEPREFIX/drive_c/windows/$dir" ]; then
    cp "$cpl" "$WINEPREFIX/drive_c/windows/$dir/bthprops.cpl"
  else
    log "no $cpl: $arch processes keep Wine's bthprops.cpl"
  fi
done
"$WINE64" reg add 'HKCU\Software\Wine\AppDefaults\zovcp-host.exe\DllOverrides' /v bthprops.cpl /d native /f \
  </dev/null >/dev/null 2>&1
log "stand-in bthprops.cpl installed (selected for zovcp-host.exe)"
