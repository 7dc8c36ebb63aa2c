#!/bin/sh
# Runs a Windows test executable under Wine: the 64-bit loader for PE32+ images, the default one otherwise.
# The test script sets WINEPREFIX, DISPLAY and WINEDEBUG before CTest starts.
exe="$1"; shift
if od -An -tx1 -j"$(( $(od -An -tu4 -j60 -N4 "$exe") + 24 ))" -N2 "$exe" 2>/dev/null | grep -q '0b 02'; then
  loader=${ZOVCP_WINE64:-/usr/lib/wine/wine64}
else
  loader=${ZOVCP_WINE32:-wine}
fi
exec "$loader" "$exe" "$@"
