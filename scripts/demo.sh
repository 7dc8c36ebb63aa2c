#!/usr/bin/env bash
# The main job as a demonstration, in a fresh Wine prefix under Xvfb, with tracing on:
#  1. registers ZovCP as a credential provider and runs the LogonUI stand-in (zovcp-host provider): the
#     provider is advised and unadvised;
#  2. runs a whole recovery on the simulated dongle in the desktop host (zovcp-host button): the dongle's
#     button is pressed, a mouse and a keyboard are found and connect with their names, both are confirmed
#     with the keyboard, the installing view comes up as Windows installs them, each arrival is matched by
#     its Bluetooth address, and the window goes away once both are there.
# It prints the trace lines and leaves screenshots of each state and the traces in build/demo/.
source "$(dirname "$0")/env.sh"
start_session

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
log "provider trace and host output"
cat "$OUT/trace.txt"

# --- 2. A whole recovery on the simulated dongle ------------------------------------------------------------
sim() { $wine64 "$BIN/zovcp-sim.exe" "$@" </dev/null; }
shot() { sleep "${2:-0}"; import -window root "$OUT/$1.png" 2>/dev/null && log "screenshot $1.png"; }
if [ ! -f "$BIN/zovcp-sim.exe" ]; then log "no simulator built: skipping the recovery"; exit 0; fi
log "plugging the simulated dongle"
sim plug standard >/dev/null
# The dongle's button opens the recovery window rather than the Windows Bluetooth dialog.
$wine64 reg add 'HKCU\Software\KESTLOR\BTConfig\General' /v RecoveryButtonProcessing /t REG_DWORD /d 0 /f >/dev/null 2>&1
$wine64 "$BIN/zovcp-trace.exe" "$BIN/zovcp-host.exe" button --seconds 40 </dev/null >"$OUT/recovery-trace.txt" 2>&1 &
host=$!
sleep 2
log "pressing the dongle's connect button"
sim press >/dev/null
shot 1-searching 1
sim wait-search mouse 15000 >/dev/null
sim find mouse >/dev/null
shot 2-mouse-found 2.5
sim connect mouse "Contoso Arc Mouse" 00:1a:7d:da:71:13 >/dev/null
shot 3-mouse-connected 2.5
sim wait-search keyboard 15000 >/dev/null
sim find keyboard >/dev/null
shot 4-keyboard-found 2.5
sim connect keyboard "Contoso Wireless Keyboard" 00:1a:7d:da:71:14 >/dev/null
sleep 2.5
# Windows starts installing the keyboard: its interface arrives and brings the keyboard's line forward.
sim plug-bt keyboard '8&2A3B4C5D&0&001A7DDA7114_C00000000' >/dev/null
shot 5-keyboard-connected 1.5
# SPACE on the new keyboard confirms it; Tab and SPACE then confirm the mouse's box.
win=$(xdotool search --name "Bluetooth Recovery" 2>/dev/null | head -1 || true)
[ -n "$win" ] && xdotool windowfocus "$win" 2>/dev/null || true
xdotool key space; sleep 0.5; xdotool key Tab; sleep 0.3; xdotool key space
shot 6-both-confirmed-installing 1
shot 7-installing 0.5
sim plug-bt mouse '8&2A3B4C5D&0&001A7DDA7113_C00000000' >/dev/null
# Both devices matched: the window hides and the dongle is watched again.
matched=0
for _ in $(seq 1 50); do
  if grep -q "KB bda match" "$OUT/recovery-trace.txt" && grep -q "Mouse bda match" "$OUT/recovery-trace.txt"; then
    matched=1; break
  fi
  sleep 0.2
done
sleep 1
shot 8-done 0
gone=1
xdotool search --onlyvisible --name "Bluetooth Recovery" >/dev/null 2>&1 && gone=0

wait $host 2>/dev/null || true
log "recovery trace"
cat "$OUT/recovery-trace.txt"
log "screenshots and traces in $OUT"
if [ $matched -eq 1 ] && [ $gone -eq 1 ]; then
  log "the recovery ended: both arrivals matched, the window is gone"
else
  log "the recovery did not end: arrivals matched=$matched, window gone=$gone"
  exit 1
fi
