#!/usr/bin/env bash
# QA's lab: one Wine lane of its own with every test stand-in installed (the simulated dongle, the
# stand-in bthprops.cpl and cfgmgr32.dll), the service stand-in answering, the module's trace on, and
# either a shell for trying scenarios by hand or a scenario file run from top to bottom.
# tools/sim/README.md walks through a recovery.
#
#   scripts/lab.sh [--no-build] [--keep N] [SCENARIO]     (scripts/lab.sh --help says more)
#
# The lab lives in build/lab (ZOVCP_LAB=DIR puts it elsewhere): each session writes its evidence (traces,
# screenshots, the service's requests) into a time-stamped folder of its own there, build/lab/latest names
# the newest, and the last N sessions' folders are kept (--keep, default 10). The lane's 1.3 GB prefix is
# removed at the end. On exit the session ends what it started and nothing else: the jobs of its shell, the
# Wine processes of its own prefix, its own Xvfb.

# --- The lab's commands, defined in the session's shell and for a scenario file ------------------------------
# They print "lab: ..." lines of their own and return 0 when done, 1 when what they did or waited for did not
# happen, 2 for a wrong argument (stop-host: the host's own exit code). With LAB_CHECK_ONLY=1 they only check
# their arguments (a scenario is checked whole that way before its first line runs).

lab_say() { printf 'lab: %s\n' "$*" >&2; }

sim() { [ -n "${LAB_CHECK_ONLY:-}" ] && return 0; "$LAB_WINE64" "$LAB_BIN/zovcp-sim.exe" "$@" </dev/null; }
sim32() { [ -n "${LAB_CHECK_ONLY:-}" ] && return 0; "$LAB_WINE32" "$LAB_BIN32/zovcp-sim.exe" "$@" </dev/null; }
setup() { [ -n "${LAB_CHECK_ONLY:-}" ] && return 0; "$LAB_WINE64" "$LAB_BIN/zovcp-setup.exe" "$@" </dev/null; }
wine64() { [ -n "${LAB_CHECK_ONLY:-}" ] && return 0; "$LAB_WINE64" "$@"; }   # Debian puts the 64-bit loader outside PATH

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

# The host's run, with its exit code into a file beside its trace once it has ended (the host is no child
# of the session's shell, so the shell cannot wait for it).
lab_host_run() {
  local rcfile=$1
  shift
  "$@"
  echo $? >"$rcfile"
}

# The host's own lines (zovcp-host's, not the module's trace), for a host that ended: its error says why.
lab_host_said() { grep -a 'zovcp-host: ' "$LAB_TRACE" 2>/dev/null | tail -n 3 | sed 's/\r$//' | paste -sd'|' -; }

# A host that has ended: says so with its own words and its exit code, and returns 1.
lab_host_ended() {
  local what=$1 rc
  rc=$(cat "$LAB_HOST_RC" 2>/dev/null || echo '?')
  lab_say "host: zovcp-host ended with exit $rc $what: $(lab_host_said)"
  return 1
}

# host [--x86] button|provider|load [zovcp-host options]: the module in zovcp-host under zovcp-trace, in the
# background; its output and trace lines go to $LAB/host-N.txt. Returns once the module has looked for the
# dongle (or said there is none), so that a press right after it is seen; at once, with the host's own
# error, when the host ends before.
host() {
  local loader=$LAB_WINE64 bin=$LAB_BIN
  if [ "${1:-}" = --x86 ]; then loader=$LAB_WINE32; bin=$LAB_BIN32; shift; fi
  case ${1:-} in
    button|provider|load) ;;
    *) lab_say "host: expected button, provider or load (then zovcp-host's options), not '${1:-}'"; return 2 ;;
  esac
  [ -n "${LAB_CHECK_ONLY:-}" ] && return 0
  if [ ! -f "$bin/zovcp-host.exe" ]; then lab_say "host: no $bin/zovcp-host.exe"; return 1; fi
  if lab_host_running; then lab_say "host: one is running already (pid $LAB_HOST_PID): stop-host ends it"; return 1; fi
  LAB_HOSTS=$((${LAB_HOSTS:-0} + 1))
  LAB_TRACE="$LAB/host-$LAB_HOSTS.txt"
  LAB_HOST_RC="$LAB/host-$LAB_HOSTS.rc"
  LAB_TRACE_SEEN=0 LAB_TRACE_MARK=0
  # zovcp-host without --seconds runs until its standard input ends: a holder process keeps a pipe to it
  # open, and stop-host ends the holder, so the module is stopped the way a host stops it. (The shell itself
  # holds no end of the pipe, or every job it starts later would keep the host's input open.)
  rm -f "$LAB/host.in" "$LAB_HOST_RC"; mkfifo "$LAB/host.in"
  lab_spawn /dev/null "$LAB/host.in" sleep infinity
  LAB_HOST_HOLDER=$LAB_SPAWNED
  lab_spawn "$LAB/host.in" "$LAB_TRACE" lab_host_run "$LAB_HOST_RC" "$loader" "$bin/zovcp-trace.exe" "$bin/zovcp-host.exe" "$@"
  LAB_HOST_PID=$LAB_SPAWNED
  lab_say "host $* started (pid $LAB_HOST_PID), trace in $LAB_TRACE"
  if [ "$1" = button ] || [ "$1" = provider ]; then
    # A press before the monitor has opened the dongle is lost: wait until the module says it watches one,
    # or that there is none.
    local deadline=$((SECONDS + 20)) found=
    while [ $SECONDS -lt $deadline ]; do
      found=$(grep -a -o -F -m1 -e 'ZovCP: Watching dongle:' -e 'ZovCP: No compatible dongles found' "$LAB_TRACE" \
                2>/dev/null || true)
      [ -z "$found" ] || break
      lab_host_running || { lab_host_ended "before the module looked for the dongle"; return 1; }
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

# stop-host: closes the host's input (the module is stopped as a host stops it), waits for it to end and
# returns its exit code (also for a host that had ended by itself).
stop-host() {
  if [ $# -gt 0 ]; then lab_say "stop-host: takes no arguments"; return 2; fi
  [ -n "${LAB_CHECK_ONLY:-}" ] && return 0
  if [ -z "${LAB_HOST_PID:-}" ]; then lab_say "stop-host: no host was started"; return 1; fi
  kill "$LAB_HOST_HOLDER" 2>/dev/null
  local waited=0 rc
  while lab_alive "$LAB_HOST_PID" && [ $waited -lt 150 ]; do sleep 0.1; waited=$((waited + 1)); done
  if lab_alive "$LAB_HOST_PID"; then
    lab_say "stop-host: the host did not end within 15 s after its input closed; ending it"
    kill "$LAB_HOST_PID" 2>/dev/null
    LAB_HOST_PID=
    return 1
  fi
  LAB_HOST_PID=
  rc=$(cat "$LAB_HOST_RC" 2>/dev/null || echo 1)
  case $rc in ''|*[!0-9]*) rc=1 ;; esac
  if [ "$rc" -eq 0 ]; then
    lab_say "host ended: $(tail -n 1 "$LAB_TRACE" | sed 's/\r$//')"
  else
    lab_say "host ended with exit $rc: $(lab_host_said)"
  fi
  return "$rc"
}

# trace [-f]: the current host's output and trace so far (-f: and what follows, until Ctrl+C).
trace() {
  case ${1:-} in ''|-f) [ $# -le 1 ] || { lab_say "trace: expected [-f]"; return 2; } ;; *) lab_say "trace: expected [-f], not '$1'"; return 2 ;; esac
  [ -n "${LAB_CHECK_ONLY:-}" ] && return 0
  if [ -z "${LAB_TRACE:-}" ]; then lab_say "trace: no host was started"; return 1; fi
  if [ "${1:-}" = -f ]; then tail -n +1 -f "$LAB_TRACE"; else cat "$LAB_TRACE"; fi
}

# Complete lines of the current trace so far.
lab_trace_lines() { if [ -n "${LAB_TRACE:-}" ] && [ -f "$LAB_TRACE" ]; then wc -l <"$LAB_TRACE"; else echo 0; fi; }

# Before every step but a wait: where the trace stands, so that a wait after the step takes only lines
# written since the step began (the session's shell runs it from its DEBUG trap, a scenario before each line).
lab_mark_step() {
  case $1 in
    wait-trace|wait-trace\ *|lab_*|trap\ *|'') ;;
    *) LAB_TRACE_MARK=$(lab_trace_lines) ;;
  esac
}

# The first trace line after line FROM that holds TEXT (a plain string), within SECONDS; LAB_TRACE_SEEN
# becomes its number. Gives up at once when the host has ended and its last lines are read.
lab_wait_trace() {
  local text=$1 seconds=$2 from=$3 deadline line n ended=
  deadline=$((SECONDS + seconds))
  while :; do
    line=$(tail -n +"$((from + 1))" "$LAB_TRACE" 2>/dev/null | grep -a -n -F -m1 -- "$text" || true)
    if [ -n "$line" ]; then
      n=${line%%:*}
      LAB_TRACE_SEEN=$((from + n))
      printf '%s\n' "${line#*:}" | sed 's/\r$//'
      return 0
    fi
    [ -z "$ended" ] || return 1
    [ $SECONDS -lt $deadline ] || return 1
    # One more look after the host ended: its last lines were written before it went.
    lab_host_running || ended=1
    [ -n "$ended" ] || sleep 0.1
  done
}

# wait-trace [--since-last-wait] TEXT [SECONDS]: waits at most SECONDS (default 30) for a line of the host's
# trace holding TEXT and prints it. It takes only lines written since the step before it began (a line an
# earlier step left is never taken for the new one); --since-last-wait takes any line after the one the last
# wait-trace found, as the lab did before.
wait-trace() {
  local from_seen=
  if [ "${1:-}" = --since-last-wait ]; then from_seen=1; shift; fi
  if [ $# -lt 1 ] || [ $# -gt 2 ]; then lab_say "wait-trace: expected [--since-last-wait] TEXT [SECONDS]"; return 2; fi
  case ${2:-30} in ''|*[!0-9]*) lab_say "wait-trace: SECONDS must be a whole number, not '$2'"; return 2 ;; esac
  [ -n "${LAB_CHECK_ONLY:-}" ] && return 0
  if [ -z "${LAB_TRACE:-}" ]; then lab_say "wait-trace: no host was started"; return 1; fi
  local from=${LAB_TRACE_MARK:-0}
  [ -z "$from_seen" ] || from=${LAB_TRACE_SEEN:-0}
  lab_wait_trace "$1" "${2:-30}" "$from" && return 0
  if ! lab_host_running; then lab_host_ended "with no trace line holding '$1'"; return 1; fi
  lab_say "wait-trace: no trace line with '$1' within ${2:-30} s"
  return 1
}

# shot NAME: a screenshot of the lane's display into $LAB/NAME.png.
shot() {
  case ${1:-} in ''|*/*) lab_say "shot: expected a NAME without slashes"; return 2 ;; esac
  [ $# -eq 1 ] || { lab_say "shot: expected one NAME"; return 2; }
  [ -n "${LAB_CHECK_ONLY:-}" ] && return 0
  import -display "$DISPLAY" -window root "$LAB/$1.png" && lab_say "screenshot $LAB/$1.png"
}

# key KEY...: types keys (xdotool names: space, Tab, Return, ...) into the recovery window, which is
# brought forward first; when the window is not shown, into whatever window has the focus.
key() {
  if [ $# -eq 0 ]; then lab_say "key: expected one or more keys, like space or Tab"; return 2; fi
  [ -n "${LAB_CHECK_ONLY:-}" ] && return 0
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
  [ -n "${LAB_CHECK_ONLY:-}" ] && return 0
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
  [ -n "${LAB_CHECK_ONLY:-}" ] && return 0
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
                         be registered first, setup install); returns once it looked for the dongle, or at
                         once with the host's own error when the host ends
  stop-host              ends the host as a host stops the module; returns the host's exit code
  trace [-f]             the host's output and trace lines so far (-f: following them)
  wait-trace [--since-last-wait] TEXT [S]
                         waits for a trace line holding TEXT written since the step before it began
                         (default 30 s); --since-last-wait: any line after the last one a wait found
  button-opens recovery|dialog
                         what the dongle's button opens (default: the Windows dialog, played by a stand-in)
  key KEY...             types keys into the recovery window (space, Tab, Return, ...)
  shot NAME              a screenshot into \$LAB/NAME.png
  service [MODE [MS]]    the service stand-in in another mode (answer, late MS, silent, junk, busy [MS],
                         absent); its requests go to \$LAB/service.txt
  setup ARGS...          zovcp-setup (64-bit)
  lab-help               this text
Also: wine64, wine, xdotool, with WINEPREFIX=$WINEPREFIX and DISPLAY=$DISPLAY;
\$BIN and \$BIN32 are the two build trees' bin folders, \$LAB this session's folder ($LAB).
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
  # Every typed step marks where the trace stands, for the wait-trace after it.
  trap 'lab_mark_step "$BASH_COMMAND"' DEBUG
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
usage: scripts/lab.sh [--no-build] [--keep N] [SCENARIO]
       scripts/lab.sh --help
  Builds both trees if anything changed (--no-build: uses them as they are), starts one Wine lane of the
  session's own with every test stand-in installed (simulated dongle, bthprops.cpl, cfgmgr32.dll), the
  service stand-in answering and the module's trace on, then
  - without SCENARIO: opens a shell with the lab's commands (lab-help lists them); a command that fails is
    reported and the session goes on until you leave it (exit, Ctrl+D);
  - with SCENARIO: checks the whole file first (each line's command known, the lab commands' arguments
    right; nothing runs when a line is wrong), then runs it, one lab command a line (# comments), each
    shown as it runs, and stops at the first that fails, naming its line.
  Each session's traces, screenshots and the service's requests go into a folder of its own,
  build/lab/YYYYMMDD-HHMMSS (build/lab/latest names the newest); the last N sessions' folders are kept
  (--keep N, 1 to 1000, default 10). ZOVCP_LAB=DIR: another place, for a second session at the same time.
  On exit the session ends what it started (its shell's jobs, the Wine processes of its prefix, its Xvfb)
  and removes its prefix.
Exit codes: 0 done; 1 the set-up or a step of SCENARIO failed; 2 a wrong argument, or a SCENARIO whose
check failed.
EOF
}

# The lab's own commands, whose arguments a scenario's check looks at.
lab_commands=" sim sim32 setup wine64 host stop-host trace wait-trace shot key service button-opens lab-help "

# Checks the scenario whole before its first line runs: each line complete by itself (the lines run one by
# one), its command known (a lab command, a shell builtin or keyword, a function an earlier line defines, a
# program in PATH), and a lab command's arguments as the command itself checks them. Lines whose command
# word is an expansion or a quote are left to run time. Prints "FILE:N: why" for every fault.
check_scenario() {
  local file=$1 number=0 line command word faults=0 defined=" " why
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    command=${line#"${line%%[![:space:]]*}"}
    case $command in
      ''|'#'*) continue ;;
      exit|'exit '*|'exit#'*) break ;;   # the session ends there; nothing after it runs
    esac
    if ! why=$(bash -n <<<"$command" 2>&1); then
      echo "$file:$number: not a command complete on its line: ${why##*: }"
      faults=1
      continue
    fi
    word=${command%%[[:space:]]*}
    if [[ $command =~ ^([A-Za-z_][A-Za-z0-9_-]*)[[:space:]]*\(\) ]]; then
      defined+="${BASH_REMATCH[1]} "
      continue
    fi
    [[ $word =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] && continue   # an assignment
    [[ $word =~ ^[A-Za-z0-9_./+-]+$ ]] || continue
    [[ $defined == *" $word "* ]] && continue
    if [ -z "$(type -t -- "$word")" ]; then
      echo "$file:$number: unknown command '$word' (lab-help lists the lab's commands)"
      faults=1
      continue
    fi
    # A lab command's own check, for a line of plain words and quotes (nothing there can run anything).
    if [[ $lab_commands == *" $word "* ]] && ! [[ $command =~ [\$\`\(\)\;\&\|\<\>] ]]; then
      if ! why=$(set -f; LAB_CHECK_ONLY=1; eval "$command" 2>&1); then
        echo "$file:$number: ${why#lab: }"
        faults=1
      fi
    fi
  done <"$file"
  return $faults
}

# First, so that the session runs as every script of this project runs (see env.sh), with its arguments.
source "$(dirname "$0")/env.sh"

build=1
scenario=
keep=10
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --no-build) build=0 ;;
    --keep)
      case ${2:-} in ''|*[!0-9]*) echo "lab: --keep needs a number of sessions from 1 to 1000" >&2; exit 2 ;; esac
      if [ "$2" -lt 1 ] || [ "$2" -gt 1000 ]; then echo "lab: --keep takes 1 to 1000 sessions, not '$2'" >&2; exit 2; fi
      keep=$2
      shift ;;
    -*) echo "lab: unknown option '$1' (scripts/lab.sh --help)" >&2; exit 2 ;;
    *)
      if [ -n "$scenario" ]; then echo "lab: one SCENARIO only, not also '$1'" >&2; exit 2; fi
      if [ ! -f "$1" ] || [ ! -r "$1" ]; then echo "lab: SCENARIO '$1' is not a readable file" >&2; exit 2; fi
      scenario=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
      ;;
  esac
  shift
done
if [ -n "$scenario" ] && ! check_scenario "$scenario" >&2; then
  echo "lab: $scenario was not run: mend the lines above" >&2
  exit 2
fi

LAB_ROOT=${ZOVCP_LAB:-$BUILD/lab}
mkdir -p "$LAB_ROOT"
LAB_ROOT=$(cd "$LAB_ROOT" && pwd)
LANE="$LAB_ROOT/lane"

# One session per folder: the lane is the folder's. A session that was killed left its pid behind; it counts
# only while that very process (pid and start time) still runs.
read -r other other_started 2>/dev/null <"$LAB_ROOT/session.pid" || true
if [ -n "${other:-}" ] && [ "$(lab_start_time "$other")" = "${other_started:-}" ]; then
  log "another lab session uses $LAB_ROOT (pid $other); ZOVCP_LAB=DIR starts one in another folder"
  exit 1
fi
echo "$$ $(lab_start_time $$)" >"$LAB_ROOT/session.pid"

if [ $build -eq 1 ]; then
  install_packages
  log "building x64 and x86 (only what changed)"
  build_arch x64
  build_arch x86
fi
for tool in zovcp-sim zovcp-host zovcp-trace; do
  [ -f "$BUILD/x64/bin/$tool.exe" ] || { log "no $BUILD/x64/bin/$tool.exe: build first (scripts/lab.sh without --no-build)"; exit 1; }
done

# This session's folder; the older sessions' beyond the last N go (oldest first: the names sort by time).
stamp=$(date +%Y%m%d-%H%M%S)
LAB="$LAB_ROOT/$stamp"
n=1
while [ -e "$LAB" ]; do n=$((n + 1)); LAB="$LAB_ROOT/$stamp-$n"; done
mkdir -p "$LAB"
mapfile -t sessions < <(cd "$LAB_ROOT" && ls -d -- * 2>/dev/null | grep -E '^[0-9]{8}-[0-9]{6}(-[0-9]+)?$' | sort -V)
while [ ${#sessions[@]} -gt "$keep" ]; do
  rm -rf "${LAB_ROOT:?}/${sessions[0]}"
  sessions=("${sessions[@]:1}")
done
ln -sfn "$(basename "$LAB")" "$LAB_ROOT/latest"
log "this session's evidence goes to $LAB"

end_session() {
  local rc=$?
  trap - EXIT
  lab_end_started   # also when the shell was killed before it could end them
  if [ -d "$LANE" ]; then
    stop_lane "$LANE"
    rm -rf "$LANE/prefix"
  fi
  rm -f "$LAB_ROOT/session.pid" "$LAB/host.in" "$LAB/spawned.pid"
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
export WINEPREFIX DISPLAY LAB LAB_ROOT
export LAB_LANE=$LANE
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
  lab_mark_step "$command"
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
