#!/bin/sh
# Runs a Windows test executable under Wine: the 64-bit loader for PE32+ images, the default one otherwise.
# The test script sets WINEDEBUG, and WINEPREFIX and DISPLAY for what runs outside a lane (test discovery).
# A case that CTest gave a lane (CTEST_RESOURCE_GROUP_0_LANES="id:3,slots:1") runs in that lane's prefix
# and display under $ZOVCP_LANES_DIR (scripts/env.sh sets the lanes up).
exe="$1"; shift
if [ -n "${CTEST_RESOURCE_GROUP_0_LANES:-}" ]; then
  lane=${CTEST_RESOURCE_GROUP_0_LANES#id:}
  lane=${lane%%,*}
  case $lane in
    ''|*[!0-9]*) echo "wine-run: unexpected lane allocation '$CTEST_RESOURCE_GROUP_0_LANES'" >&2; exit 2 ;;
  esac
  dir="${ZOVCP_LANES_DIR:?wine-run: ZOVCP_LANES_DIR must name the lanes folder}/$lane"
  if [ ! -d "$dir/prefix" ] || [ ! -s "$dir/display" ]; then
    echo "wine-run: lane $lane is not set up in $ZOVCP_LANES_DIR" >&2; exit 2
  fi
  WINEPREFIX="$dir/prefix"
  DISPLAY=$(cat "$dir/display")
  export WINEPREFIX DISPLAY
  # Shown with a failing case's output, so that its lane's prefix and the cases that ran there before it
  # (cases.log) can be looked at.
  echo "== lane $lane (WINEPREFIX=$WINEPREFIX DISPLAY=$DISPLAY)" >&2
fi
if od -An -tx1 -j"$(( $(od -An -tu4 -j60 -N4 "$exe") + 24 ))" -N2 "$exe" 2>/dev/null | grep -q '0b 02'; then
  loader=${ZOVCP_WINE64:-/usr/lib/wine/wine64}
else
  loader=${ZOVCP_WINE32:-wine}
fi
if [ -n "${lane:-}" ]; then
  # A start without an end line is a case that CTest ended (time-out).
  echo "$(date +%T.%N | cut -c1-12) start $(basename "$exe") $*" >>"$dir/cases.log"
  # The program runs as a child so that its end can be logged; a signal to this script (CTest's time-out,
  # a test script stopping a server it started) is passed on, or the program would outlive its case and
  # serve the next cases of the lane.
  "$loader" "$exe" "$@" &
  child=$!
  trap 'kill -TERM $child 2>/dev/null' TERM INT HUP
  wait $child
  rc=$?
  # A wait cut short by a signal returns early: wait for the program itself.
  while kill -0 $child 2>/dev/null; do wait $child; rc=$?; done
  echo "$(date +%T.%N | cut -c1-12) end   $(basename "$exe") $* (exit $rc)" >>"$dir/cases.log"
  exit $rc
fi
exec "$loader" "$exe" "$@"
