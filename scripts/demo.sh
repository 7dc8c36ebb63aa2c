#!/usr/bin/env bash
# The main job as a demonstration: builds ZovCP, registers it as a credential provider in a fresh Wine
# prefix, runs the LogonUI stand-in (zovcp-host provider) for a few seconds with tracing on, prints the
# module's trace lines and leaves a screenshot of the desktop in build/demo/.
source "$(dirname "$0")/env.sh"
install_packages
build_all
start_display
trap stop_session EXIT
make_prefix
start_wineserver
if [ -x "$ROOT/scripts/prepare-prefix.sh" ]; then "$ROOT/scripts/prepare-prefix.sh"; fi

BIN="$BUILD/x64/bin"
OUT="$BUILD/demo"
mkdir -p "$OUT"
wine64=/usr/lib/wine/wine64
log "turning tracing on (HKLM\\Software\\Kestlor\\BtConfig\\Debug ZovCPTraceFlag = 1)"
$wine64 reg add 'HKLM\Software\Kestlor\BtConfig\Debug' /v ZovCPTraceFlag /t REG_DWORD /d 1 /f >/dev/null 2>&1
log "registering the provider"
$wine64 "$BIN/zovcp-setup.exe" install </dev/null
$wine64 "$BIN/zovcp-setup.exe" status </dev/null || true

log "running the LogonUI stand-in for 4 seconds"
$wine64 "$BIN/zovcp-trace.exe" "$BIN/zovcp-host.exe" provider --seconds 4 </dev/null >"$OUT/trace.txt" 2>&1 &
host=$!
sleep 2
import -window root "$OUT/desktop.png" 2>/dev/null || log "no screenshot (ImageMagick's import failed)"
wait $host || true
log "trace and host output"
cat "$OUT/trace.txt"
log "screenshot: $OUT/desktop.png"
