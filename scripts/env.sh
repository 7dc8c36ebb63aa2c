# Shared set-up for scripts/test.sh and scripts/demo.sh (sourced, not run).
# Installs what is missing, builds both architectures, prepares a Wine prefix and an X display.
set -euo pipefail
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
  command -v convert >/dev/null && convert -version 2>/dev/null | grep -q ImageMagick || need+=(imagemagick)
  [ -x /usr/lib/wine/wine64 ] || need+=(wine wine64 fonts-wine)
  local want32=0
  [ -x /usr/lib/wine/wine ] || want32=1
  if [ ${#need[@]} -eq 0 ] && [ $want32 -eq 0 ]; then return 0; fi
  log "installing: ${need[*]} $([ $want32 -eq 1 ] && echo wine32:i386)"
  local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  if [ $want32 -eq 1 ]; then $sudo dpkg --add-architecture i386; fi
  $sudo apt-get update -q >/dev/null
  $sudo apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
  if [ $want32 -eq 1 ]; then
    # The 32-bit Wine runtime; where it cannot be installed the x86 tests are skipped and say so.
    $sudo apt-get install -y -q --no-install-recommends wine32:i386 >/dev/null \
      || log "wine32:i386 could not be installed: x86 tests will not run"
  fi
}

build_arch() {
  local arch=$1
  mkdir -p "$BUILD"
  cmake -S "$ROOT" -B "$BUILD/$arch" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-$arch.cmake" \
        -DCMAKE_BUILD_TYPE=Release >"$BUILD/cmake-$arch.log" 2>&1 || { cat "$BUILD/cmake-$arch.log"; return 1; }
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

start_display() {
  local n
  for n in $(seq 90 130); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || break
  done
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  export DISPLAY=":$n"
  for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && return 0; sleep 0.1; done
  log "Xvfb did not start"; return 1
}

# A fresh prefix per run: one template is booted, then copied (seconds instead of a full boot).
make_prefix() {
  local template="$BUILD/wine/template" prefix="$BUILD/wine/prefix"
  if [ ! -f "$template/.zovcp-ready" ]; then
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
  fi
  rm -rf "$prefix"
  cp -a "$template" "$prefix"
  export WINEPREFIX="$prefix"
}

start_wineserver() {
  wineserver -p </dev/null >/dev/null 2>&1
  /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
}

stop_session() {
  [ -n "${WINEPREFIX:-}" ] && wineserver -k >/dev/null 2>&1 || true
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
}

# Everything before the first Wine program of a run: packages, both builds, the display, a fresh prefix, the
# persistent wineserver and the test stand-ins in the prefix. The session is ended when the script exits.
start_session() {
  install_packages
  build_all
  start_display
  trap stop_session EXIT
  make_prefix
  start_wineserver
  if [ -x "$ROOT/scripts/prepare-prefix.sh" ]; then "$ROOT/scripts/prepare-prefix.sh"; fi
}
