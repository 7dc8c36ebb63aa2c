#!/usr/bin/env bash
# The soak outside the suite: builds both architectures, starts a Wine session with one lane per architecture
# (prefix, display, wineserver, the simulator and the stand-ins installed) and runs zovcp-soak of each
# architecture in its own lane, side by side. Each one's output goes to build/soak/<arch>.log and its report
# is printed at the end. Exit code: 0 when every soak found no violation, else the first one's (1 a
# violation, 2 wrong arguments, 3 no set-up).
#
#   tools/soak/run-soak.sh [--arch x64|x86|both] [--scratch NAME] [zovcp-soak arguments]
#
# Without zovcp-soak arguments it runs the long form: --minutes 60 --seed new. The arguments are handed to
# every architecture's soak as written (zovcp-soak --help lists them), e.g.
#   tools/soak/run-soak.sh --minutes 30 --seed 12345
#   tools/soak/run-soak.sh --arch x86 --seed 12345 --episode 7 --shrink
# --scratch NAME builds the module once more from a copy of the sources with the scratch fault
# tools/soak/scratch-faults/NAME.patch applied (build/soak/scratch-NAME/, never the shipped build) and soaks
# that module: the demonstration that the soak catches the fault (tools/soak/README.md).
# Uses the build folder of scripts/test.sh unless ZOVCP_BUILD says otherwise: do not run both at once there.
source "$(dirname "$0")/../../scripts/env.sh"

usage() {
  sed -n '2,/^# Uses the build/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

archs=(x64 x86)
scratch=""
soak_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --arch)
      [ $# -ge 2 ] || { log "--arch needs x64, x86 or both"; exit 2; }
      case $2 in x64|x86) archs=("$2") ;; both) archs=(x64 x86) ;; *) log "--arch needs x64, x86 or both, not '$2'"; exit 2 ;; esac
      shift 2 ;;
    --scratch)
      [ $# -ge 2 ] || { log "--scratch needs the name of a file in tools/soak/scratch-faults (without .patch)"; exit 2; }
      scratch=$2
      [ -f "$ROOT/tools/soak/scratch-faults/$scratch.patch" ] || {
        log "no scratch fault '$scratch': $(cd "$ROOT/tools/soak/scratch-faults" && ls *.patch | sed 's/\.patch$//' | paste -sd' ')"
        exit 2; }
      shift 2 ;;
    --help|-h) usage ;;
    *) soak_args+=("$1"); shift ;;
  esac
done
[ ${#soak_args[@]} -gt 0 ] || soak_args=(--minutes 60 --seed new)
if [[ " ${archs[*]} " == *" x86 "* ]] && ! have_wine32; then
  log "no 32-bit Wine runtime: skipping x86"
  archs=(${archs[@]/x86})
fi

start_session "${#archs[@]}"
out="$BUILD/soak"
mkdir -p "$out"

# A scratch build of the module: the sources as committed plus the fault, built without the tests.
scratch_dll() {
  local arch=$1 dir="$out/scratch-$scratch"
  local src="$dir/src" tree="$dir/$arch"
  if [ ! -d "$src" ]; then
    mkdir -p "$src"
    (cd "$ROOT" && git ls-files -z | xargs -0 tar -cf - --) | tar -xf - -C "$src"
    patch -d "$src" -p1 <"$ROOT/tools/soak/scratch-faults/$scratch.patch" >"$dir/patch.log" \
      || { cat "$dir/patch.log" >&2; return 1; }
  fi
  cmake -S "$src" -B "$tree" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-$arch.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DZOVCP_TESTS=OFF >"$dir/cmake-$arch.log" 2>&1 || { cat "$dir/cmake-$arch.log" >&2; return 1; }
  cmake --build "$tree" -j"$JOBS" --target ZovCP Pamlux >"$dir/build-$arch.log" 2>&1 \
    || { tail -40 "$dir/build-$arch.log" >&2; return 1; }
  echo "Z:${tree//\//\\}\\bin\\ZovCP.dll"
}

pids=()
for i in "${!archs[@]}"; do
  arch=${archs[$i]}
  extra=()
  if [ -n "$scratch" ]; then
    log "building the scratch fault '$scratch' ($arch)"
    dll=$(scratch_dll "$arch") || { log "the scratch fault '$scratch' could not be built"; exit 3; }
    extra=(--dll "$dll")
  fi
  loader=/usr/lib/wine/wine64; [ "$arch" = x86 ] && loader=/usr/lib/wine/wine
  log "zovcp-soak ($arch) in lane $i: ${soak_args[*]} ${extra[*]}"
  rm -f "$out/$arch-steps.log"
  (
    export WINEPREFIX="$LANES/$i/prefix"
    DISPLAY=$(cat "$LANES/$i/display"); export DISPLAY
    cd "$BUILD/$arch/bin" && "$loader" ./zovcp-soak.exe --quiet "${soak_args[@]}" "${extra[@]}" \
      --log "Z:${out//\//\\}\\$arch-steps.log"
  ) >"$out/$arch.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!archs[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  log "zovcp-soak (${archs[$i]}) ended with $rc; its output: $out/${archs[$i]}.log"
  sed -n '/^zovcp-soak: new seed/p; /^VIOLATION\|^zovcp-soak report/,$p' "$out/${archs[$i]}.log" >&2
  if [ $rc -ne 0 ] && [ $status -eq 0 ]; then status=$rc; fi
done
exit $status
