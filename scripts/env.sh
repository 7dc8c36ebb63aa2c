# Shared set-up for scripts/test.sh, scripts/demo.sh and scripts/lab.sh (sourced, not run).
# Installs what is missing, builds both architectures, prepares a Wine prefix and an X display.
# A script stops at its first failing command; an interactive shell that sources this file keeps its own
# options, so that a failed command does not end it (scripts/lab.sh is the way to a shell in a lane).
case $- in *i*) ;; *) set -euo pipefail ;; esac

# Debian's Wine has no preloader, so nothing reserves the shared user data's fixed address before the C
# library sets a process up; with address-space randomisation the heap now and then lies there, and the
# program ends at once with exit code 1 and, with WINEDEBUG=-all, no word ("failed to map the shared user
# data": about one start in 5000 here, none in 15000 without randomisation). A script that sources this file
# therefore runs again, once, without randomisation; every Wine process it starts inherits that. (An
# interactive shell that sources this file is left as it is.)
if [ "${ZOVCP_FIXED_LAYOUT:-}" != 1 ] && [ "${BASH_SOURCE[1]:-}" = "$0" ] &&
   setarch "$(uname -m)" -R true 2>/dev/null; then
  export ZOVCP_FIXED_LAYOUT=1
  exec setarch "$(uname -m)" -R "$BASH" "$0" "$@"
fi
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${ZOVCP_BUILD:-$ROOT/build}
JOBS=${ZOVCP_JOBS:-$(nproc 2>/dev/null || echo 2)}

log() { printf '== %s\n' "$*" >&2; }

install_packages() {
  local need=()
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix)
  command -v i686-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix)
  command -v x86_64-w64-mingw32-windres >/dev/null || need+=(binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 mingw-w64-tools)
  command -v cmake >/dev/null || need+=(cmake)
  command -v c++ >/dev/null || need+=(g++)
  command -v make >/dev/null || need+=(make)
  [ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
  command -v Xvfb >/dev/null || need+=(xvfb xauth)
  command -v xdpyinfo >/dev/null || need+=(x11-utils)
  command -v xdotool >/dev/null || need+=(xdotool)
  command -v wixl >/dev/null || need+=(wixl)
  command -v msibuild >/dev/null || need+=(msitools)
  command -v convert >/dev/null && convert -version 2>/dev/null | grep -q ImageMagick || need+=(imagemagick)
  [ -x /usr/lib/wine/wine64 ] || need+=(wine wine64 fonts-wine)
  # Japanese glyphs for the Japanese recovery window: Wine finds the font through fontconfig, but lists it
  # only in prefixes booted after it is installed, so a template made before the font goes too.
  local new_font=0
  [ -f /usr/share/fonts/opentype/ipafont-gothic/ipag.ttf ] || { need+=(fonts-ipafont-gothic); new_font=1; }
  local want32=0
  [ -x /usr/lib/wine/wine ] || want32=1
  if [ ${#need[@]} -eq 0 ] && [ $want32 -eq 0 ]; then return 0; fi
  log "installing: ${need[*]} $([ $want32 -eq 1 ] && echo wine32:i386)"
  local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  if [ $want32 -eq 1 ]; then $sudo dpkg --add-architecture i386; fi
  $sudo apt-get update -q >/dev/null
  $sudo apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
  if [ $new_font -eq 1 ]; then rm -rf "$BUILD/wine/template"; fi
  if [ $want32 -eq 1 ]; then
    # The 32-bit Wine runtime; where it cannot be installed the x86 tests are skipped and say so.
    $sudo apt-get install -y -q --no-install-recommends wine32:i386 >/dev/null \
      || log "wine32:i386 could not be installed: x86 tests will not run"
  fi
}

# Every configure rewrites each test program's discovery script, and CTest then lists the cases of every
# program again before the first case runs (20 s here). A script whose content stayed the same gets its old
# time stamp back, so only rebuilt programs are listed again.
keep_discovery_stamps() {
  local tree=$1 saved=$2
  mkdir -p "$saved"
  (cd "$tree" && find . -name '*_include.cmake' -exec cp -p --parents {} "$saved/" \;) 2>/dev/null || true
}

restore_discovery_stamps() {
  local tree=$1 saved=$2 f
  while IFS= read -r -d '' f; do
    if cmp -s "$saved/$f" "$tree/$f"; then touch -r "$saved/$f" "$tree/$f"; fi
  done < <(cd "$saved" && find . -name '*_include.cmake' -print0)
  rm -rf "$saved"
}

build_arch() {
  local arch=$1
  local saved="$BUILD/.discovery-$arch"
  mkdir -p "$BUILD"
  rm -rf "$saved"; keep_discovery_stamps "$BUILD/$arch" "$saved"
  cmake -S "$ROOT" -B "$BUILD/$arch" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-$arch.cmake" \
        -DCMAKE_BUILD_TYPE=Release >"$BUILD/cmake-$arch.log" 2>&1 || { cat "$BUILD/cmake-$arch.log"; return 1; }
  restore_discovery_stamps "$BUILD/$arch" "$saved"
  cmake --build "$BUILD/$arch" -j"$JOBS" >"$BUILD/build-$arch.log" 2>&1 || { tail -60 "$BUILD/build-$arch.log"; return 1; }
}

build_all() {
  mkdir -p "$BUILD"
  log "building x64"; build_arch x64
  log "building x86"; build_arch x86
  log "building the packages"; "$ROOT/packaging/build.sh" >"$BUILD/packages.log" 2>&1 || { cat "$BUILD/packages.log"; return 1; }
}

have_wine32() { [ -x /usr/lib/wine/wine ]; }

export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# Starts an Xvfb on a display number that the server picks itself (-displayfd), so that concurrent runs and
# lanes never race for one; prints ":N" once the server accepts clients. The server's pid goes to file $1.
open_display() {
  local pidfile=$1 numfile
  numfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$numfile" >/dev/null 2>&1 &
  echo $! >"$pidfile"
  local n=""
  for _ in $(seq 1 100); do
    n=$(tr -dc 0-9 <"$numfile")
    [ -n "$n" ] && break
    sleep 0.1
  done
  rm -f "$numfile"
  if [ -z "$n" ] || ! DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then log "Xvfb did not start"; return 1; fi
  echo ":$n"
}

start_display() {
  local pidfile
  pidfile=$(mktemp)
  DISPLAY=$(open_display "$pidfile") || { rm -f "$pidfile"; return 1; }
  export DISPLAY
  XVFB_PID=$(cat "$pidfile"); rm -f "$pidfile"
}

# A fresh prefix per run: one template is booted, then copied (seconds instead of a full boot).
make_template() {
  local template="$BUILD/wine/template"
  [ -f "$template/.zovcp-ready" ] && return 0
  log "creating the Wine prefix template"
  rm -rf "$template"; mkdir -p "$BUILD/wine"
  WINEPREFIX="$template" WINEARCH=win64 wineboot -i </dev/null >/dev/null 2>&1 || true
  WINEPREFIX="$template" wineserver -w
  # No window manager: without Managed=N every hide of a top-level window waits 2 s. A crash ends the
  # process (exit 5) instead of opening the debugger.
  WINEPREFIX="$template" /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  WINEPREFIX="$template" /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\DllOverrides' /v winedbg.exe /d '' /f >/dev/null 2>&1
  WINEPREFIX="$template" wineserver -w
  touch "$template/.zovcp-ready"
}

make_prefix() {
  local prefix="$BUILD/wine/prefix"
  make_template
  rm -rf "$prefix"
  cp -a "$BUILD/wine/template" "$prefix"
  export WINEPREFIX="$prefix"
}

start_wineserver() {
  wineserver -p </dev/null >/dev/null 2>&1
  /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# --- Lanes -------------------------------------------------------------------------------------------------
# A lane is everything one running test case shares with no other: its own copy of the template prefix, its
# own X display (focus, foreground and typed keys stay inside it) and its own persistent wineserver with the
# test stand-ins installed (named objects, the debug output buffer and the simulated devices belong to one
# wineserver). Lane i lives in $LANES/i: prefix/, display (":N"), xvfb.pid, setup.log.
LANES="$BUILD/wine/lanes"

# How many lanes: ZOVCP_LANES, else one per core this process may use (taskset counts), at most 8.
lane_count() {
  local n=${ZOVCP_LANES:-}
  if [ -z "$n" ]; then
    n=$(nproc 2>/dev/null || echo 1)
    [ "$n" -le 8 ] || n=8
  fi
  case $n in ''|*[!0-9]*|0) log "ZOVCP_LANES must be a number from 1 to 32, not '$n'"; return 1 ;; esac
  [ "$n" -le 32 ] || { log "ZOVCP_LANES must be a number from 1 to 32, not '$n'"; return 1; }
  echo "$n"
}

start_lane() {
  local dir=$1 display
  mkdir -p "$dir"
  cp -a "$BUILD/wine/template" "$dir/prefix"
  display=$(open_display "$dir/xvfb.pid")
  echo "$display" >"$dir/display"
  (
    export WINEPREFIX="$dir/prefix" DISPLAY="$display"
    start_wineserver
    if [ -x "$ROOT/scripts/prepare-prefix.sh" ]; then "$ROOT/scripts/prepare-prefix.sh"; fi
  )
}

stop_lane() {
  local dir=$1
  if [ -d "$dir/prefix" ]; then WINEPREFIX="$dir/prefix" wineserver -k >/dev/null 2>&1 || true; fi
  # The pid file may be left from a run that was killed: end the process only if it still is that Xvfb.
  local pid
  pid=$(cat "$dir/xvfb.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = Xvfb ]; then kill "$pid" 2>/dev/null || true; fi
  rm -f "$dir/xvfb.pid"
}

stop_lanes() {
  local dir
  for dir in "$LANES"/*/; do
    if [ -d "$dir" ]; then stop_lane "${dir%/}"; fi
  done
  return 0
}

# Starts lanes 0..K-1 side by side from the one template; a lane that fails shows its set-up log.
start_lanes() {
  local k=$1 i failed=0 pids=() started=$SECONDS
  stop_lanes   # lanes of an earlier run that was killed before it could end them
  rm -rf "$LANES"; mkdir -p "$LANES"
  OWN_LANES=1
  make_template
  for i in $(seq 0 $((k - 1))); do
    mkdir -p "$LANES/$i"
    start_lane "$LANES/$i" >"$LANES/$i/setup.log" 2>&1 &
    pids+=($!)
  done
  for i in $(seq 0 $((k - 1))); do
    if ! wait "${pids[$i]}"; then
      log "lane $i could not be set up:"; cat "$LANES/$i/setup.log" >&2; failed=1
    fi
  done
  [ $failed -ne 0 ] || log "$k lane(s) ready in $((SECONDS - started)) s"
  return $failed
}

stop_session() {
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k >/dev/null 2>&1 || true; fi
  if [ -n "${XVFB_PID:-}" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
  if [ -n "${OWN_LANES:-}" ]; then stop_lanes; fi
}

# Everything before the first Wine program of a run: packages, both builds, then K lanes (default 1), each a
# fresh prefix with its own display, persistent wineserver and the test stand-ins. Lane 0's prefix and display
# are exported for the commands the script itself runs. The session is ended when the script exits.
start_session() {
  local k=${1:-1}
  install_packages
  build_all
  trap stop_session EXIT
  start_lanes "$k"
  export WINEPREFIX="$LANES/0/prefix"
  DISPLAY=$(cat "$LANES/0/display"); export DISPLAY
}
