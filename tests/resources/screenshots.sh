#!/usr/bin/env bash
# Pictures of Pamlux.dll's dialogs and clips, for a person to look at: runs pamlux-preview under Xvfb in a
# fresh Wine prefix, once per language under that language's locale (Wine takes its UI language and code
# page from LC_ALL), and leaves PNG files <tag>-<view>.png in $ZOVCP_BUILD/screenshots/<arch>[-<dpi>dpi]/.
# Usage: tests/resources/screenshots.sh [x64|x86] [dpi]   (builds first if the tool is missing)
source "$(dirname "$0")/../../scripts/env.sh"
arch=${1:-x64}
dpi=${2:-}
[ -x "$BUILD/$arch/bin/pamlux-preview.exe" ] || { mkdir -p "$BUILD"; build_arch "$arch"; }
out="$BUILD/screenshots/$arch${dpi:+-${dpi}dpi}"
rm -rf "$out"; mkdir -p "$out"

start_display
trap stop_session EXIT
make_prefix
start_wineserver
if [ -n "$dpi" ]; then
  /usr/lib/wine/wine64 reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  /usr/lib/wine/wine64 reg add 'HKCC\Software\Fonts' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  wineserver -k; wineserver -w; start_wineserver
fi

cp "$BUILD/$arch/bin/pamlux-preview.exe" "$BUILD/$arch/bin/Pamlux.dll" "$out/"
: >"$out/sizes.txt"
for pair in en-US:en_US de:de_DE fr:fr_FR es:es_ES ja:ja_JP; do
  (cd "$out" && LC_ALL="${pair#*:}.UTF-8" "$ROOT/tests/harness/wine-run.sh" ./pamlux-preview.exe "${pair%%:*}") \
    | tee -a "$out/sizes.txt"
done
for bmp in "$out"/*.bmp; do
  convert "$bmp" "${bmp%.bmp}.png" && rm "$bmp"
done
rm -f "$out/pamlux-preview.exe" "$out/Pamlux.dll"
log "pictures in $out"
