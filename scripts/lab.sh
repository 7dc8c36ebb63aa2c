#!/usr/bin/env bash
# QA's lab: one Wine lane of its own with every test stand-in installed (the simulated dongle, the
# stand-in bthprops.cpl and cfgmgr32.dll), the service stand-in answering, the module's trace switched on,
# and either a shell for trying scenarios by hand or a scenario file run from top to bottom.
# tools/sim/README.md walks through a recovery.
#
#   scripts/lab.sh [--no-build] [SCENARIO]     (scripts/lab.sh --help says more)
#
# The lane lives in build/lab (ZOVCP_LAB=DIR puts it elsewhere); what the session writes (traces,
# screenshots) stays there, the lane's 1.3 GB prefix is removed at the end. On exit the session ends what
# it started and nothing else: the jobs of its shell, the Wine processes of its own prefix, its own Xvfb.

# --- The lab's commands, defined in the session's shell and for a scenario file ------------------------------
# They print "lab: ..." lines of their own and return 0 when done, 1 when what they did or waited for did not
# happen, 2 for a wrong argument.

lab_say() { printf 'lab: %s\n' "$*" >&2; }

sim() { "$LAB_WINE64" "$LAB_BIN/zovcp-sim.exe" "$@" </dev/null; }
sim32() { "$LAB_WINE32" "$LAB_BIN32/zovcp-sim.exe" "$@" </dev/null; }
setup() { "$LAB_WINE64" "$LAB_BIN/zovcp-setup.exe" "$@" </dev/null; }
wine64() { "$LAB_WINE64" "$@"; }   # Debian puts the 64-bit loader outside PATH

lab_host_running() { [ -n "${LAB_HOST_PID:-}" ] && lab_alive "$LAB_HOST_PID"; }

# What the session starts in the background is kept out of the shell's job table (no job notices) and
# written to $LAB/started as "pid start-time", so that the end of the session ends exactly these processes
# and never another that got the same pid later.
# Fields of /proc/PID/stat after the command name (which may hold blanks): state, ..., start time (20th).
lab_stat() { local s; s=$(cat "/proc/$1/stat" 2>/dev/null) && printf '%s\n' "${s##*) }"; }
lab_start_time() { lab_stat "$1" | cut -d' ' -f20; }
# Alive, and not only a zombie that nobody has reaped yet (the session's orphans may wait for that).
lab_alive() { local state; state=$(lab_stat "$1" | cut -d' ' -f1); [ -n "$state" ] && [ "$state" != Z ]; }
lab_track() { echo "$1 $(lab_start_time "$1")" >>"$LAB/started"; }
# lab_spawn IN OUT COMMAND...: COMMAND in the background, its input from IN and both outputs to OUT; its
# pid in LAB_SPAWNED. Started from a subshell, so that it is no job of the shell's.
lab_spawn() {
  local in=$1 out=$2
  shift 2
  ( "$@" <"$in" >"$out" 2>&1 & echo $! >"$LAB/spawned.pid" )
  read -r LAB_SPAWNED <"$LAB/spawned.pid"
  lab_track "$LAB_SPAWNED"
}
lab_end_started() {
  local pid started
  [ -f "$LAB/started" ] || return 0
  while read -r pid started; do
    if [ -n "$pid" ] && [ "$(lab_start_time "$pid")" = "$started" ]; then kill "$pid" 2>/dev/null; fi
  done <"$LAB/started"
  rm -f "$LAB/started"
}

# host [--x86] button|provider|load [zovcp-host options]: the module in zovcp-host under zovcp-trace, in the
# background; its output and trace lines go to $LAB/host-N.txt. Returns once the module has looked for the
# dongle (or said there is none), so that a press right after it is seen.
host() {
  local loader=$LAB_WINE64 bin=$LAB_BIN
  if [ "${1:-}" = --x86 ]; then loader=$LAB_WINE32; bin=$LAB_BIN32; shift; fi
  case ${1:-} in
    button|provider|load) ;;
    *) lab_say "host: expected button, provider or load (then zovcp-host's options), not '${1:-}'"; return 2 ;;
  esac
  if [ ! -f "$bin/zovcp-host.exe" ]; then lab_say "host: no $bin/zovcp-host.exe"; return 1; fi
  if lab_host_running; then lab_say "host: one is running already (pid $LAB_HOST_PID): stop-host ends it"; return 1; fi
  LAB_HOSTS=$((${LAB_HOSTS:-0} + 1))
  LAB_TRACE="$LAB/host-$LAB_HOSTS.txt"
  LAB_TRACE_SEEN=0
  # zovcp-host without --seconds runs until its standard input ends: a holder process keeps a pipe to it
  # open, and stop-host ends the holder, so the module is stopped the way a host stops it. (The shell itself
  # holds no end of the pipe, or every job it starts later would keep the host's input open.)
  rm -f "$LAB/host.in"; mkfifo "$LAB/host.in"
  lab_spawn /dev/null "$LAB/host.in" sleep infinity
  LAB_HOST_HOLDER=$LAB_SPAWNED
  lab_spawn "$LAB/host.in" "$LAB_TRACE" "$loader" "$bin/zovcp-trace.exe" "$bin/zovcp-host.exe" "$@"
  LAB_HOST_PID=$LAB_SPAWNED
  lab_say "host $* started (pid $LAB_HOST_PID), trace in $LAB_TRACE"
  if [ "$1" = button ] || [ "$1" = provider ]; then
    if ! lab_wait_trace 'ZovCP: Looking for dongle' 20 quiet; then
      lab_say "host: the module did not look for the dongle within 20 s (trace shows the host's output)"
      return 1
    fi
    # A press before the monitor has opened the dongle is lost: wait until it says it watches one, or that
    # there is none.
    local deadline=$((SECONDS + 20)) found=
    while [ $SECONDS -lt $deadline ]; do
      found=$(tail -n +"$((LAB_TRACE_SEEN + 1))" "$LAB_TRACE" 2>/dev/null \
                | grep -o -F -m1 -e 'ZovCP: Watching dongle:' -e 'ZovCP: No compatible dongles found' || true)
      [ -z "$found" ] || break
      sleep 0.1
    done
    case $found in
      'ZovCP: Watching dongle:') ;;
      'ZovCP: No compatible dongles found') lab_say "host: no dongle is plugged; the module watches for one (sim plug)" ;;
      *) lab_say "host: the module neither watched a dongle nor found none within 20 s (trace shows the host's output)"
         return 1 ;;
    esac
  fi
}

# stop-host: closes the host's input (the module is stopped as a host stops it) and waits for it to end.
stop-host() {
  if [ -z "${LAB_HOST_PID:-}" ]; then lab_say "stop-host: no host was started"; return 1; fi
  kill "$LAB_HOST_HOLDER" 2>/dev/null
  local waited=0
  while lab_alive "$LAB_HOST_PID" && [ $waited -lt 150 ]; do sleep 0.1; waited=$((waited + 1)); done
  if lab_alive "$LAB_HOST_PID"; then
    lab_say "stop-host: the host did not end within 15 s after its input closed; ending it"
    kill "$LAB_HOST_PID" 2>/dev/null
    LAB_HOST_PID=
    return 1
  fi
  LAB_HOST_PID=
  lab_say "host ended: $(tail -n 1 "$LAB_TRACE")"
}

# trace [-f]: the current host's output and trace so far (-f: and what follows, until Ctrl+C).
trace() {
  if [ -z "${LAB_TRACE:-}" ]; then lab_say "trace: no host was started"; return 1; fi
  if [ "${1:-}" = -f ]; then tail -n +1 -f "$LAB_TRACE"; else cat "$LAB_TRACE"; fi
}

# The next trace line after the last one a wait found that holds TEXT (a plain string), within SECONDS.
lab_wait_trace() {
  local text=$1 seconds=${2:-30} quiet=${3:-} deadline line n
  deadline=$((SECONDS + seconds))
  while :; do
    line=$(tail -n +"$((LAB_TRACE_SEEN + 1))" "$LAB_TRACE" 2>/dev/null | grep -n -F -m1 -- "$text" || true)
    if [ -n "$line" ]; then
      n=${line%%:*}
      LAB_TRACE_SEEN=$((LAB_TRACE_SEEN + n))
      [ -n "$quiet" ] || printf '%s\n' "${line#*:}"
      return 0
    fi
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# wait-trace TEXT [SECONDS]: waits for the host's next trace line holding TEXT (after the line the last
# wait-trace found), at most SECONDS (default 30), and prints it.
wait-trace() {
  if [ $# -lt 1 ] || [ $# -gt 2 ]; then lab_say "wait-trace: expected TEXT [SECONDS]"; return 2; fi
  case ${2:-30} in ''|*[!0-9]*) lab_say "wait-trace: SECONDS must be a whole number, not '$2'"; return 2 ;; esac
  if [ -z "${LAB_TRACE:-}" ]; then lab_say "wait-trace: no host was started"; return 1; fi
  lab_wait_trace "$1" "${2:-30}" && return 0
  lab_say "wait-trace: no trace line with '$1' within ${2:-30} s"
  return 1
}

# shot NAME: a screenshot of the lane's display into $LAB/NAME.png.
shot() {
  case ${1:-} in ''|*/*) lab_say "shot: expected a NAME without slashes"; return 2 ;; esac
  import -display "$DISPLAY" -window root "$LAB/$1.png" && lab_say "screenshot $LAB/$1.png"
}

# key KEY...: types keys (xdotool names: space, Tab, Return, ...) into the recovery window, which is
# brought forward first; when the window is not shown, into whatever window has the focus.
key() {
  if [ $# -eq 0 ]; then lab_say "key: expected one or more keys, like space or Tab"; return 2; fi
  local win
  win=$(xdotool search --onlyvisible --name 'Bluetooth Recovery' 2>/dev/null | head -1)
  if [ -n "$win" ]; then xdotool windowfocus "$win" 2>/dev/null; fi
  local k
  for k in "$@"; do xdotool key "$k" || return 1; done
}

# service [MODE [MS]]: restarts the service stand-in (nambrel-standin) in MODE: answer (the session starts it
# so), late MS, silent, junk, busy [MS] or absent; every request it gets is added to $LAB/service.txt.
service() {
  case ${1:-answer} in
    answer|silent|junk|absent) [ $# -le 1 ] || { lab_say "service: ${1} takes no MS"; return 2; } ;;
    late) case ${2:-} in ''|*[!0-9]*) lab_say "service: late needs MS, a whole number"; return 2 ;; esac ;;
    busy) case ${2:-0} in *[!0-9]*) lab_say "service: busy MS must be a whole number, not '$2'"; return 2 ;; esac ;;
    *) lab_say "service: MODE must be answer, late, silent, junk, busy or absent, not '$1'"; return 2 ;;
  esac
  if [ -n "${LAB_SERVICE_PID:-}" ] && lab_alive "$LAB_SERVICE_PID"; then
    kill "$LAB_SERVICE_PID" 2>/dev/null
    while lab_alive "$LAB_SERVICE_PID"; do sleep 0.05; done
  fi
  local log
  log="Z:$(printf '%s' "$LAB/service.txt" | tr / '\\')"
  # As the service "Nambrel" itself (the module sends to no other pipe server): it replaces a running one.
  lab_spawn /dev/null "$LAB/service.out" "$LAB_WINE64" "$LAB_BIN/nambrel-standin.exe" --as-service "${@:-answer}" --log "$log"
  LAB_SERVICE_PID=$LAB_SPAWNED
  lab_say "service stand-in: ${*:-answer} (its requests go to $LAB/service.txt)"
}

# button-opens recovery|dialog: what the dongle's button opens for the current user, the recovery window
# (RecoveryButtonProcessing 0) or the Windows Bluetooth dialog (1, the default; the stand-in plays it).
button-opens() {
  local value
  case ${1:-} in
    recovery) value=0 ;;
    dialog) value=1 ;;
    *) lab_say "button-opens: expected recovery or dialog, not '${1:-}'"; return 2 ;;
  esac
  "$LAB_WINE64" reg add 'HKCU\Software\KESTLOR\BTConfig\General' /v RecoveryButtonProcessing /t REG_DWORD \
    /d "$value" /f </dev/null >/dev/null 2>&1 || { lab_say "button-opens: the registry refused"; return 1; }
  lab_say "the dongle's button opens the $([ $value -eq 0 ] && echo 'recovery window' || echo 'Windows Bluetooth dialog')"
}

lab-help() {
  cat <<EOF
The lab's commands (a failed one says so; the session goes on until exit or Ctrl+D):
  sim ARGS...            zovcp-sim (64-bit); sim --help lists its commands, sim32 is the 32-bit one
  host [--x86] button|provider [OPTIONS]
                         the module in zovcp-host, in the background, trace on (provider: the module must
                         be registered first, setup install); returns once it looked for the dongle
  stop-host              ends the host as a host stops the module
  trace [-f]             the host's output and trace lines so far (-f: following them)
  wait-trace TEXT [S]    waits for the host's next trace line holding TEXT (default 30 s)
  button-opens recovery|dialog
                         what the dongle's button opens (default: the Windows dialog, played by a stand-in)
  key KEY...             types keys into the recovery window (space, Tab, Return, ...)
  shot NAME              a screenshot into \$LAB/NAME.png
  service [MODE [MS]]    the service stand-in in another mode (answer, late MS, silent, junk, busy [MS],
                         absent); its requests go to \$LAB/service.txt
  setup ARGS...          zovcp-setup (64-bit)
  lab-help               this text
Also: wine64, wine, xdotool, with WINEPREFIX=$WINEPREFIX and DISPLAY=$DISPLAY;
\$BIN and \$BIN32 are the two build trees' bin folders, \$LAB the session's folder ($LAB).
EOF
}

# --- The session's shell -------------------------------------------------------------------------------------
# scripts/lab.sh starts "bash --rcfile scripts/lab.sh -i" with ZOVCP_LAB_SHELL=1: the commands above, a
# prompt, a report of every command that failed, and its own background jobs ended when it exits.
if [ "${ZOVCP_LAB_SHELL:-}" = 1 ] && [[ $- == *i* ]]; then
  unset ZOVCP_LAB_SHELL   # a scripts/lab.sh run from this shell is a session of its own
  BIN=$LAB_BIN; BIN32=$LAB_BIN32
  PS1='lab> '
  trap 'lab_say "that command failed (exit $?); the session goes on (exit or Ctrl+D leaves it)"' ERR
  lab_end_jobs() {
    local pids
    pids=$(jobs -p)
    if [ -n "$pids" ]; then kill $pids 2>/dev/null; fi
    lab_end_started
  }
  trap lab_end_jobs EXIT
  lab_say "session ready: lab-help lists the commands; exit or Ctrl+D ends the session"
  return 0
fi

# --- The session -----------------------------------------------------------------------------------------------
usage() {
  cat <<'EOF'
usage: scripts/lab.sh [--no-build] [SCENARIO]
  Builds both trees if anything changed (--no-build: uses them as they are), starts one Wine lane of the
  session's own with every test stand-in installed (simulated dongle, bthprops.cpl, cfgmgr32.dll), the
  service stand-in answering and the module's trace on, then
  - without SCENARIO: opens a shell with the lab's commands (lab-help lists them); a command that fails is
    reported and the session goes on until you leave it (exit, Ctrl+D);
  - with SCENARIO: runs that file, one lab command a line (# comments), each shown as it runs, and stops at
    the first that fails, naming its line.
  On exit the session ends what it started (its shell's jobs, the Wine processes of its prefix, its Xvfb)
  and removes its prefix; traces and screenshots stay in the session's folder, build/lab, until the next
  session there (ZOVCP_LAB=DIR: another folder, for a second session at the same time).
Exit codes: 0 done; 1 the set-up or a step of SCENARIO failed; 2 a wrong argument.
EOF
}

# First, so that the session runs as every script of this project runs (see env.sh), with its arguments.
source "$(dirname "$0")/env.sh"

build=1
scenario=
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --no-build) build=0 ;;
    -*) echo "lab: unknown option '$1' (scripts/lab.sh --help)" >&2; exit 2 ;;
    *)
      if [ -n "$scenario" ]; then echo "lab: one SCENARIO only, not also '$1'" >&2; exit 2; fi
      if [ ! -f "$1" ] || [ ! -r "$1" ]; then echo "lab: SCENARIO '$1' is not a readable file" >&2; exit 2; fi
      scenario=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
      ;;
  esac
  shift
done

LAB=${ZOVCP_LAB:-$BUILD/lab}
mkdir -p "$LAB"
LAB=$(cd "$LAB" && pwd)
LANE="$LAB/lane"

# One session per folder: the lane and the traces are the folder's. A session that was killed left its pid
# behind; it counts only while that very process (pid and start time) still runs.
read -r other other_started 2>/dev/null <"$LAB/session.pid" || true
if [ -n "${other:-}" ] && [ "$(lab_start_time "$other")" = "${other_started:-}" ]; then
  log "another lab session uses $LAB (pid $other); ZOVCP_LAB=DIR starts one in another folder"
  exit 1
fi
echo "$$ $(lab_start_time $$)" >"$LAB/session.pid"

if [ $build -eq 1 ]; then
  install_packages
  log "building x64 and x86 (only what changed)"
  build_arch x64
  build_arch x86
fi
# The folder holds one session's output: the last one's goes now.
rm -f "$LAB/started" "$LAB"/host-*.txt "$LAB"/*.png "$LAB"/service.*
for tool in zovcp-sim zovcp-host zovcp-trace; do
  [ -f "$BUILD/x64/bin/$tool.exe" ] || { log "no $BUILD/x64/bin/$tool.exe: build first (scripts/lab.sh without --no-build)"; exit 1; }
done

end_session() {
  local rc=$?
  trap - EXIT
  lab_end_started   # also when the shell was killed before it could end them
  if [ -d "$LANE" ]; then
    stop_lane "$LANE"
    rm -rf "$LANE/prefix"
  fi
  rm -f "$LAB/session.pid" "$LAB/host.in" "$LAB/spawned.pid"
  log "session ended; its traces and screenshots are in $LAB"
  exit $rc
}
trap end_session EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# A lane left by a session that was killed before it could end it: only that session's own processes.
if [ -d "$LANE" ]; then
  stop_lane "$LANE"
  rm -rf "$LANE"
fi
make_template
log "starting the lab's lane in $LANE"
if ! start_lane "$LANE" >"$LAB/setup.log" 2>&1; then
  cat "$LAB/setup.log" >&2
  log "the lane could not be set up"
  exit 1
fi
WINEPREFIX="$LANE/prefix"
DISPLAY=$(cat "$LANE/display")
export WINEPREFIX DISPLAY LAB
export LAB_BIN="$BUILD/x64/bin" LAB_BIN32="$BUILD/x86/bin"
export LAB_WINE64=${ZOVCP_WINE64:-/usr/lib/wine/wine64} LAB_WINE32=${ZOVCP_WINE32:-wine}
# The module's trace lines, in both registry views (each build reads its own).
for view in 64 32; do
  "$LAB_WINE64" reg add 'HKLM\Software\Kestlor\BtConfig\Debug' /v ZovCPTraceFlag /t REG_DWORD /d 1 /f \
    /reg:$view </dev/null >/dev/null 2>&1
done
log "lane ready: WINEPREFIX=$WINEPREFIX DISPLAY=$DISPLAY, output in $LAB"
# The maker's service, as a stand-in that answers the module's stop and go.
service answer
export LAB_SERVICE_PID

if [ -z "$scenario" ]; then
  # Ctrl+C belongs to the command running in the session's shell, not to this script.
  trap - INT
  set +e
  ZOVCP_LAB_SHELL=1 bash --rcfile "$ROOT/scripts/lab.sh" -i
  exit 0
fi

# A scenario: one lab command a line, run in this shell in order; the first that fails ends the session.
set +euo pipefail
BIN=$LAB_BIN; BIN32=$LAB_BIN32
number=0
failed=0
while IFS= read -r line || [ -n "$line" ]; do
  number=$((number + 1))
  command=${line#"${line%%[![:space:]]*}"}
  case $command in
    ''|'#'*) continue ;;
    exit|'exit '*|'exit#'*) break ;;   # as in the shell: the session ends here
  esac
  printf 'lab> %s\n' "$command"
  eval "$command" </dev/null
  rc=$?
  if [ $rc -ne 0 ]; then
    log "$scenario:$number: failed (exit $rc): $command"
    failed=1
    break
  fi
done <"$scenario"
# What the scenario left running is the session's to end; a host is stopped as a host stops the module.
if lab_host_running; then stop-host || true; fi
pids=$(jobs -p)
[ -z "$pids" ] || kill $pids 2>/dev/null
lab_end_started
[ $failed -eq 0 ] && log "scenario done: $scenario"
exit $failed
