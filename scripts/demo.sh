#!/usr/bin/env bash
# The main job as a demonstration, in a fresh Wine prefix under Xvfb, with tracing on:
#  1. installs ZovCP from its x64 package (msiexec /i ... /qn) and runs the LogonUI stand-in (zovcp-host
#     provider): the installed provider is advised and unadvised;
#  2. runs a whole recovery with the installed module on the simulated dongle in the desktop host
#     (zovcp-host button): the dongle's button is pressed, a mouse and a keyboard are found and connect with
#     their names; the mouse is confirmed from the keyboard; while another program keeps the foreground,
#     SPACE typed there confirms the keyboard through the keyboard hook; the installing view comes up as
#     Windows installs them, each arrival is matched by its Bluetooth address, and the window goes away once
#     both are there;
#  3. a connection failure: the dongle reports that the mouse failed to connect, the prompt names it (the
#     name registered for its address) with the Bluetooth icon and counts twenty seconds down, and the
#     recovery window follows by itself.
# It prints the trace lines and leaves screenshots of each state and the traces in build/demo/.
#
#   scripts/demo.sh              (ZOVCP_BUILD=DIR: build and run in DIR; ZOVCP_JOBS=N: build with N jobs)
#   scripts/demo.sh --help
# Exit codes: 0 the demo ran; 1 the build, the set-up or a scene failed; 2 wrong arguments (nothing runs).
case ${1:-} in
  '') ;;
  -h|--help) [ $# -eq 1 ] || { echo "scripts/demo.sh: --help takes nothing after it" >&2; exit 2; }
     sed -nE '2,/^# Exit codes/{s/^# ?//;p}' "$0"; exit 0 ;;
  *) echo "scripts/demo.sh: takes no arguments, not '$1' (scripts/demo.sh --help)" >&2; exit 2 ;;
esac
source "$(dirname "$0")/env.sh"
start_session

BIN="$BUILD/x64/bin"
OUT="$BUILD/demo"
mkdir -p "$OUT"
wine64=/usr/lib/wine/wine64
# One line per scene: what it does, and what a user would see.
scene() { printf '\n== Scene %s; a user sees %s\n' "$1" "$2" >&2; }
# A line of the trace that looks like a fault but is what the design does, and why.
expected() { printf '   (expected: %s)\n' "$*" >&2; }
log "turning tracing on (HKLM\\Software\\Kestlor\\BtConfig\\Debug ZovCPTraceFlag = 1)"
$wine64 reg add 'HKLM\Software\Kestlor\BtConfig\Debug' /v ZovCPTraceFlag /t REG_DWORD /d 1 /f >/dev/null 2>&1
# Installed as an administrator deploys it: the x64 package, silently; zovcp-setup only reports.
version=$(sed -nE 's/^project\(ZovCP VERSION ([0-9.]+).*/\1/p' "$ROOT/CMakeLists.txt")
package="$BUILD/packages/ZovCP-$version-x64.msi"
scene "1 of 3: the x64 package installed silently, then the LogonUI stand-in (zovcp-host provider) loads the provider for 4 seconds" \
  "nothing new on the logon screen: the provider offers no tiles and only watches for the dongle's connect button"
log "installing the provider from $(basename "$package")"
started=$(date +%s%N)
$wine64 msiexec /i "Z:${package//\//\\}" /qn </dev/null || { log "msiexec failed ($?)"; exit 1; }
log "installed in $(( ($(date +%s%N) - started) / 1000000 )) ms"
$wine64 "$BIN/zovcp-setup.exe" status </dev/null || true
INSTALLED='C:\Program Files\ZovCP\ZovCP.dll'

log "running the LogonUI stand-in for 4 seconds"
$wine64 "$BIN/zovcp-trace.exe" "$BIN/zovcp-host.exe" provider --seconds 4 </dev/null >"$OUT/trace.txt" 2>&1 &
host=$!
sleep 2
import -window root "$OUT/desktop.png" 2>/dev/null || log "no screenshot (ImageMagick's import failed)"
wait $host || true
log "provider trace and host output"
cat "$OUT/trace.txt"
expected "\"Advise = 0x80004001\" and \"UnAdvise = 0x80004001\" are E_NOTIMPL (not implemented), the provider's answer by design: it offers no tiles and keeps no events; the button processor runs from Advise to UnAdvise all the same"
expected "\"No compatible dongles found\": no dongle is plugged yet (scene 2 plugs it); a running module keeps watching and takes a dongle when one arrives"

# --- 2. A whole recovery on the simulated dongle ------------------------------------------------------------
sim() { $wine64 "$BIN/zovcp-sim.exe" "$@" </dev/null; }
shot() { sleep "${2:-0}"; import -window root "$OUT/$1.png" 2>/dev/null && log "screenshot $1.png"; }
if [ ! -f "$BIN/zovcp-sim.exe" ]; then log "no simulator built: skipping the recovery"; exit 0; fi
scene "2 of 3: a whole recovery on the simulated dongle in the desktop host (zovcp-host button), from the button press to both devices installed" \
  "the recovery window searching, the mouse and the keyboard by name, each confirmed (the keyboard by SPACE while another program keeps the foreground), \"Installing Bluetooth devices\", then the window going away"
log "plugging the simulated dongle"
sim plug standard >/dev/null
# The dongle's button opens the recovery window rather than the Windows Bluetooth dialog.
$wine64 reg add 'HKCU\Software\KESTLOR\BTConfig\General' /v RecoveryButtonProcessing /t REG_DWORD /d 0 /f >/dev/null 2>&1
$wine64 "$BIN/zovcp-trace.exe" "$BIN/zovcp-host.exe" button --seconds 40 --dll "$INSTALLED" </dev/null >"$OUT/recovery-trace.txt" 2>&1 &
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
# The recovery window has the foreground and its mouse box the focus: SPACE confirms the mouse.
win=$(xdotool search --name "Bluetooth Recovery" 2>/dev/null | head -1 || true)
[ -n "$win" ] && xdotool windowfocus "$win" 2>/dev/null || true
xdotool key space
sim wait-search keyboard 15000 >/dev/null
sim find keyboard >/dev/null
shot 4-keyboard-found 2.5
sim connect keyboard "Contoso Wireless Keyboard" 00:1a:7d:da:71:14 >/dev/null
sleep 2.5
# Another program takes the foreground and keeps it (as the logon desktop or a busy application may), so
# the recovery window cannot come forward for the keyboard: the module hooks the keyboard instead.
$wine64 "$BIN/zovcp-fgowner.exe" --guard --seconds 6 </dev/null >"$OUT/fgowner.txt" 2>&1 &
owner=$!
sleep 1.5
# Windows starts installing the keyboard: its interface arrives and brings the keyboard's line forward.
sim plug-bt keyboard '8&2A3B4C5D&0&001A7DDA7114_C00000000' >/dev/null
shot 5-keyboard-connected 1.5
# SPACE on the new keyboard, typed into the other program's window, confirms it through the hook.
fg=$(xdotool search --name "ZovCP foreground owner" 2>/dev/null | head -1 || true)
[ -n "$fg" ] && xdotool windowfocus "$fg" 2>/dev/null || true
xdotool key space
shot 6-keyboard-confirmed-by-hook 1
wait $owner 2>/dev/null || true
log "the other program: $(cat "$OUT/fgowner.txt")"
shot 7-both-confirmed-installing 1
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

# --- 3. A connection failure: the prompt, its countdown and the recovery that follows -----------------------
scene "3 of 3: the dongle reports that the mouse failed to connect, and nobody cancels the prompt" \
  "a prompt with the Bluetooth icon that names the mouse by its registered name and counts 20 seconds down on screen, then the recovery window by itself"
# The name the product's own programs registered for the mouse's address (8-bit text with its terminator).
name="Contoso Arc Mouse"
hex=$(printf '%s' "$name" | od -An -tx1 | tr -d ' \n')00
$wine64 reg add 'HKLM\Software\KESTLOR\BTConfig\Devices\00:1a:7d:da:71:13' /v Name /t REG_BINARY /d "$hex" /f >/dev/null 2>&1
# The prompt's icon comes from the Windows Bluetooth control-panel library; Wine's own has none, so the
# host has the test stand-in, which carries it (scripts/prepare-prefix.sh installed it for zovcp-host).
$wine64 "$BIN/zovcp-trace.exe" "$BIN/zovcp-host.exe" button --seconds 36 </dev/null >"$OUT/prompt-trace.txt" 2>&1 &
host=$!
sleep 2
log "the dongle reports that the mouse failed to connect"
sim fail 1 >/dev/null
shot 9-prompt 1.5
shot 10-prompt-counting 10
log "waiting for the countdown to end"
shot 11-recovery-after-prompt 11
sim wait-search mouse 10000 >/dev/null && shot 12-recovery-searching 0.5
wait $host 2>/dev/null || true
log "prompt trace"
cat "$OUT/prompt-trace.txt"
log "screenshots and traces in $OUT"
if [ $matched -eq 1 ] && [ $gone -eq 1 ]; then
  log "the recovery ended: both arrivals matched, the window is gone"
else
  log "the recovery did not end: arrivals matched=$matched, window gone=$gone"
  exit 1
fi
