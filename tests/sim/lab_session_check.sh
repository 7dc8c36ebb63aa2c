#!/bin/bash
# scripts/lab.sh as QA uses it, each case a lab session of its own (its own folder, lane and display):
#   shell    - commands typed into the session's shell: a failed command is reported and the session goes on;
#              a press with the default configuration opens the stand-in's Windows dialog in the host, which
#              goes on watching; on exit the session has ended what it started (its shell's job, the host,
#              the service stand-in, its wineserver and Xvfb) and nothing else (a process and a Wine program
#              of this case's own lane, the lane's wineserver and Xvfb still run).
#   scenario - a scenario file is checked whole first: one with an unknown command runs none of its lines;
#              one that checks stops at its first failing line, names it, and runs nothing after it.
#   readme   - the walk-through of tools/sim/README.md, pasted into the shell line by line as written: a
#              whole recovery that ends with both devices matched.
#   evidence - every session's evidence in a time-stamped folder of its own, the last N kept, latest the
#              newest.
#   host     - a host that ends ends `host` at once with its own error and stop-host returns its exit code;
#              wait-trace takes only lines written since the step before it (--since-last-wait: the old way).
#   collect  - the package installed with its trace file on, a recovery in the LogonUI stand-in, then
#              zovcp-setup collect: every part the bundle lists is in the zip and holds what it says.
#
#   lab_session_check.sh MODE SOURCE_DIR BUILD_DIR
set -u
mode=$1; root=$2; build=$(cd "$3" && pwd)
work=$(mktemp -d)
bystanders=()
cleanup() {
  local pid
  for pid in "${bystanders[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- the session's output:"; cat "$work/out.txt" 2>/dev/null; exit 1; }

export ZOVCP_BUILD=$build ZOVCP_LAB=$work/lab
lab() { "$root/scripts/lab.sh" --no-build "$@" >"$work/out.txt" 2>&1; }

# A process that runs, not a zombie waiting to be reaped (orphans are reaped late on some machines).
alive() { local s; s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1; s=${s##*) }; [ "${s%% *}" != Z ]; }

# The wineserver of a prefix: its working folder is server-<device>-<inode> of the prefix, in hex.
wineserver_of() {
  local prefix=$1 p dir
  dir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$prefix"))
  for p in $(pgrep -x wineserver64; pgrep -x wineserver); do
    case $(readlink "/proc/$p/cwd") in */"$dir") echo "$p"; return 0 ;; esac
  done
  return 1
}

case $mode in
shell)
  # What runs beside the session and must outlive it: a process of this script and a Wine program in this
  # case's lane (tests/harness/wine-run.sh picks the lane CTest gave the case).
  sleep 300 & bystanders+=($!); bystander=$!
  "$root/tests/harness/wine-run.sh" "$build/x64/bin/zovcp-host.exe" load --seconds 120 </dev/null >/dev/null 2>&1 &
  bystanders+=($!); wine_bystander=$!
  lane_xvfb="" lane_server=""
  if [ -n "${CTEST_RESOURCE_GROUP_0_LANES:-}" ]; then
    lane=${CTEST_RESOURCE_GROUP_0_LANES#id:}; lane=${lane%%,*}
    lane_xvfb=$(cat "$ZOVCP_LANES_DIR/$lane/xvfb.pid")
    # The program above has started the lane's wineserver if nothing else had.
    for _ in $(seq 1 100); do lane_server=$(wineserver_of "$ZOVCP_LANES_DIR/$lane/prefix") && break; sleep 0.1; done
    [ -n "$lane_server" ] || fail "no wineserver in this case's lane"
  fi
  export WORK=$work
  lab <<'EOF'
sim delay abc
echo "went on after the failure"
sim plug
sim status
false
sleep 300 &
echo $! >$WORK/job
host button
sim press
wait-trace "Detected dongle button press" 20
calls() { wine64 reg query 'HKCU\Software\ZovCPTest\BthpropsStandin' /v Calls 2>/dev/null | grep -qF "$1"; }
wait-calls() { for _ in $(seq 1 200); do calls "$1" && return 0; sleep 0.1; done; echo "no calls $1"; return 1; }
wait-calls "Select;Free;"
sim press
wait-calls "Select;Free;Select;Free;"
wine64 reg query 'HKCU\Software\ZovCPTest\BthpropsStandin' /v Calls
echo "$LAB_HOST_PID $LAB_HOST_HOLDER $LAB_SERVICE_PID" >$WORK/started
d=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX")); for p in $(pgrep -x wineserver64); do case $(readlink /proc/$p/cwd) in */$d) echo $p >$WORK/server ;; esac; done
cat "$LAB_LANE/xvfb.pid" >$WORK/xvfb
echo "$WINEPREFIX" >$WORK/prefix
EOF
  rc=$?
  [ $rc -eq 0 ] || fail "the session ended with exit $rc"
  out=$(cat "$work/out.txt")
  grep -qF "zovcp-sim: delay: MS must be a number from 0 to 60000, not 'abc'" <<<"$out" || fail "no line about the wrong delay"
  grep -qF "lab: that command failed (exit 2); the session goes on" <<<"$out" || fail "the failed sim command was not reported"
  grep -qF "went on after the failure" <<<"$out" || fail "the session did not go on after the failure"
  grep -qE "^plugged 1 started 1 " <<<"$out" || fail "sim status after the failure did not run"
  grep -qF "lab: that command failed (exit 1); the session goes on" <<<"$out" || fail "'false' was not reported"
  grep -qF "lab: host button started" <<<"$out" || fail "the host did not start"
  # The default configuration: the press opens the Windows Bluetooth dialog, played by the stand-in that the
  # lane has for zovcp-host, and the module watches the dongle again afterwards.
  grep -qE "Calls +REG_SZ +Select;" <<<"$out" || fail "the press did not reach the stand-in's BluetoothSelectDevices"
  # The monitor is armed again before the dialog's result is freed: a press right after it opens the dialog again.
  grep -qE "Calls +REG_SZ +Select;Free;Select;Free;" <<<"$out" || fail "a press after the dialog closed did not open it again"
  [ "$(grep -c "that command failed" <<<"$out")" -eq 2 ] || fail "a step after the two failures failed"
  grep -qF "session ended" <<<"$out" || fail "the session did not say it ended"
  for f in job started server xvfb prefix; do [ -s "$work/$f" ] || fail "the session did not record its $f"; done
  # Ended: everything the session started.
  for pid in $(cat "$work/job" "$work/started" "$work/server" "$work/xvfb"); do
    if alive "$pid"; then fail "process $pid that the session started still runs: $(tr '\0' ' ' </proc/$pid/cmdline)"; fi
  done
  [ ! -d "$(cat "$work/prefix")" ] || fail "the session's prefix is still there"
  # Still running: what the session did not start.
  alive "$bystander" || fail "a process the session did not start was ended"
  alive "$wine_bystander" || fail "a Wine program of this case's lane was ended"
  if [ -n "$lane_xvfb" ]; then
    alive "$lane_xvfb" || fail "the lane's Xvfb was ended"
    alive "$lane_server" || fail "the lane's wineserver was ended"
  fi
  echo "PASS: a failed command is reported, the session goes on and ends only what it started"
  ;;
scenario)
  # Checked whole: the unknown command on line 4 keeps line 2 from running too.
  cat >"$work/unknown.lab" <<EOF
# a scenario with a command that does not exist
touch $work/before
sim plug
frobnicate the dongle
wait-trace "Watching dongle" x
EOF
  lab "$work/unknown.lab"
  rc=$?
  [ $rc -eq 2 ] || fail "a scenario with an unknown command: exit $rc, not 2"
  grep -qF "$work/unknown.lab:4: unknown command 'frobnicate'" "$work/out.txt" || fail "the unknown command was not named"
  grep -qF "$work/unknown.lab:5: wait-trace: SECONDS must be a whole number, not 'x'" "$work/out.txt" \
    || fail "the wrong argument of line 5 was not named"
  [ ! -e "$work/before" ] || fail "a line of a scenario that did not check ran"
  ! grep -qF "lab> " "$work/out.txt" || fail "a step ran"
  cat >"$work/steps.lab" <<EOF
# a scenario whose second step is wrong
sim plug
sim delay abc
touch $work/after
EOF
  lab "$work/steps.lab"
  rc=$?
  [ $rc -eq 1 ] || fail "exit $rc, not 1"
  grep -qF "lab> sim plug" "$work/out.txt" || fail "the first step was not shown"
  grep -qF "$work/steps.lab:3: failed (exit 2): sim delay abc" "$work/out.txt" || fail "the failing line was not named"
  [ ! -e "$work/after" ] || fail "a step after the failing one ran"
  grep -qF "session ended" "$work/out.txt" || fail "the session did not end itself"
  echo "PASS: the scenario stopped at its failing line and named it"
  ;;
readme)
  # Everything after "lab> " in the README, as a user pastes it.
  sed -n 's/^    lab> //p' "$root/tools/sim/README.md" >"$work/walk.txt"
  [ -s "$work/walk.txt" ] || fail "no walk-through in tools/sim/README.md"
  grep -qx 'exit' "$work/walk.txt" || fail "the walk-through does not end the session"
  lab <"$work/walk.txt"
  rc=$?
  [ $rc -eq 0 ] || fail "the session ended with exit $rc"
  ! grep -qF "that command failed" "$work/out.txt" || fail "a step of the walk-through failed"
  session="$ZOVCP_LAB/latest"
  trace=$(ls "$session"/host-*.txt 2>/dev/null | head -1)
  [ -n "$trace" ] || fail "no host trace"
  grep -qF "KB bda match: 00:1a:7d:da:71:14" "$trace" || fail "the keyboard was not matched"
  grep -qF "Mouse bda match: 00:1a:7d:da:71:13" "$trace" || fail "the mouse was not matched"
  grep -qF "Filtered SPACE key message" "$trace" || fail "SPACE did not confirm the keyboard"
  grep -qE '^1 183 ' "$session/service.txt" && grep -qE '^2 185 ' "$session/service.txt" \
    || fail "the service stand-in did not get the stop and the go: $(cat "$session/service.txt" 2>/dev/null)"
  for shot in mouse-connected installing done; do
    [ -s "$session/$shot.png" ] || fail "no screenshot $shot.png"
  done
  echo "PASS: the README walk-through recovered a mouse and a keyboard"
  ;;
evidence)
  # Three sessions in one lab folder, the last two kept: each one's screenshot in a folder of its own.
  for i in 1 2 3; do
    printf 'shot session-%s\n' "$i" >"$work/s$i.lab"
    "$root/scripts/lab.sh" --no-build --keep 2 "$work/s$i.lab" >"$work/out.txt" 2>&1 || fail "session $i failed"
    grep -qF "this session's evidence goes to $ZOVCP_LAB/" "$work/out.txt" || fail "session $i did not name its folder"
  done
  mapfile -t kept < <(cd "$ZOVCP_LAB" && ls -d -- * | grep -E '^[0-9]{8}-[0-9]{6}(-[0-9]+)?$' | sort -V)
  [ ${#kept[@]} -eq 2 ] || fail "${#kept[@]} session folders kept, not 2: ${kept[*]}"
  [ -s "$ZOVCP_LAB/${kept[0]}/session-2.png" ] && [ ! -e "$ZOVCP_LAB/${kept[0]}/session-3.png" ] \
    || fail "the second session's folder does not hold its own screenshot only"
  [ -s "$ZOVCP_LAB/${kept[1]}/session-3.png" ] && [ ! -e "$ZOVCP_LAB/${kept[1]}/session-2.png" ] \
    || fail "the third session's folder does not hold its own screenshot only"
  ! ls "$ZOVCP_LAB"/*/session-1.png >/dev/null 2>&1 || fail "the oldest session was kept beyond --keep 2"
  [ "$(readlink "$ZOVCP_LAB/latest")" = "${kept[1]}" ] || fail "latest does not name the newest session"
  echo "PASS: each session's evidence is in a folder of its own and the last two are kept"
  ;;
host)
  lab <<'EOF'
started=$(date +%s%N)
host provider
echo "host returned after $(( ($(date +%s%N) - started) / 1000000 )) ms"
stop-host
echo "stop-host returned $?"
sim plug
host button
sim status
# An absence check: the watching line came before the step before this wait, so none comes within 3 s.
wait-trace "Watching dongle" 3
echo "step two: the fresh wait"
wait-trace --since-last-wait "Watching dongle" 3
echo "step three: the old way took it"
sim unplug
wait-trace "Dongle removed, waiting for it" 20
sim replug
wait-trace "Watching dongle" 20
echo "step four: the new line after the replug"
stop-host
echo "stop-host returned $? at last"
EOF
  rc=$?
  [ $rc -eq 0 ] || fail "the session ended with exit $rc"
  out=$(cat "$work/out.txt")
  # The provider is not registered: the host's own error, at once, not after the 20 s wait for the dongle.
  grep -qF "lab: host: zovcp-host ended with exit 3 before the module looked for the dongle: zovcp-host: CoCreateInstance failed: 0x80040154" <<<"$out" \
    || fail "host did not end with the host's own error"
  ms=$(sed -nE 's/^host returned after ([0-9]+) ms$/\1/p' <<<"$out")
  [ -n "$ms" ] && [ "$ms" -lt 15000 ] || fail "host waited ${ms:-?} ms for a host that had ended"
  grep -qx "stop-host returned 3" <<<"$out" || fail "stop-host did not return the host's exit code 3"
  # The watching line came before the step before the wait: not taken; the old way takes it.
  grep -qF "lab: wait-trace: no trace line with 'Watching dongle' within 3 s" <<<"$out" \
    || fail "the fresh wait took a line from before its step"
  grep -A2 -F "step two: the fresh wait" <<<"$out" | grep -qF "ZovCP: Watching dongle:" \
    || fail "wait-trace --since-last-wait did not take the earlier line"
  grep -B3 -F "step four: the new line after the replug" <<<"$out" | grep -qF "ZovCP: Watching dongle:" \
    || fail "the wait after the replug did not print the new watching line"
  [ "$(grep -c "that command failed" <<<"$out")" -eq 3 ] || fail "not exactly the three expected failures"
  grep -qx "stop-host returned 0 at last" <<<"$out" || fail "the second host did not end with exit 0"
  trace=$(ls "$ZOVCP_LAB"/latest/host-2.txt 2>/dev/null)
  [ "$(grep -c 'ZovCP: Watching dongle:' "$trace")" -ge 2 ] || fail "the second watching line is not in the trace"
  echo "PASS: host ends with the host's own error, stop-host returns its code, wait-trace takes new lines only"
  ;;
collect)
  # Everything after "lab> " in the README, as in the readme case, run in the LogonUI stand-in with the
  # package's module, after the package went in with the trace file switched on.
  package="$build/packages/ZovCP-$(sed -nE 's/^project\(ZovCP VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")-x64.msi"
  [ -f "$package" ] || fail "no $package"
  {
    echo "wine64 msiexec /i 'Z:${package//\//\\}' TRACEFILE=1 /qn"
    sed -n 's/^    lab> //p' "$root/tools/sim/README.md" | sed 's/^host button /host provider /; s/^host button$/host provider/' | grep -vx 'exit'
    echo 'setup collect --output "Z:${LAB//\//\\}\\bundle.zip"'
    echo 'exit'
  } >"$work/walk.txt"
  grep -q "^host provider" "$work/walk.txt" || fail "no host in the walk-through"
  lab <"$work/walk.txt"
  rc=$?
  [ $rc -eq 0 ] || fail "the session ended with exit $rc"
  ! grep -qF "that command failed" "$work/out.txt" || fail "a step failed"
  bundle="$ZOVCP_LAB/latest/bundle.zip"
  [ -s "$bundle" ] || fail "no bundle at $bundle"
  grep -qF 'bundle.zip' "$work/out.txt" || fail "collect did not print the bundle's path"
  # Once the module writes trace files (its switch, ZovCPTraceFile, is in its sources), the bundle holds them.
  trace_file=
  if grep -rqF 'ZovCPTraceFile' "$root/module"; then trace_file=--trace-file; fi
  perl "$root/tests/sim/bundle_check.pl" "$bundle" $trace_file >"$work/check.txt" 2>&1 \
    || { cat "$work/check.txt"; fail "the bundle"; }
  cat "$work/check.txt"
  echo "PASS: the bundle after a recovery holds every part it lists"
  ;;
*) echo "usage: lab_session_check.sh shell|scenario|readme|evidence|host|collect SOURCE_DIR BUILD_DIR" >&2; exit 2 ;;
esac
