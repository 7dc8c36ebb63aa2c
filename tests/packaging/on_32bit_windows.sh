#!/bin/sh
# The packages on 32-bit Windows, in a 32-bit Wine prefix of the case's own (booted here, removed at the
# end): the x86 package installs, registers the installed module, which COM then activates; the x64 package
# is refused; removal leaves neither files nor keys.
# Usage: on_32bit_windows.sh PACKAGE_DIR VERSION X86_BIN_DIR. Exit 77 (skipped) without a 32-bit Wine.
set -eu
packages=$1 version=$2 bin=$3
wine=${ZOVCP_WINE32:-/usr/lib/wine/wine}
[ -x "$wine" ] || { echo "no 32-bit Wine: skipped"; exit 77; }
x86="$packages/ZovCP-$version-x86.msi" x64="$packages/ZovCP-$version-x64.msi"
for f in "$x86" "$x64"; do [ -f "$f" ] || { echo "FAILED: $f missing (packaging/build.sh)"; exit 1; }; done

work=$(mktemp -d /tmp/zovcp-win32.XXXXXX)
export WINEPREFIX="$work/prefix" WINEARCH=win32 WINEDEBUG=-all
cleanup() { wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
# Exit codes of Windows programs reach a shell as their low byte.
low() { echo $(( $1 & 255 )); }
run() { set +e; "$wine" "$@" </dev/null >"$work/out" 2>&1; rc=$?; set -e; }

wineboot -i </dev/null >/dev/null 2>&1 || fail "wineboot of the 32-bit prefix"
wineserver -w
folder="$WINEPREFIX/drive_c/Program Files/ZovCP"

run msiexec /i "$(windows_path "$x86")" /qn
[ $rc -eq 0 ] || fail "x86 package: msiexec /i exit $rc"
for f in ZovCP.dll Pamlux.dll; do cmp -s "$folder/$f" "$bin/$f" || fail "installed $f is not the x86 build's"; done
run "$bin/zovcp-setup.exe" status
[ $rc -eq 0 ] || fail "zovcp-setup status exit $rc after the install: $(cat "$work/out")"
grep -qF 'C:\Program Files\ZovCP\ZovCP.dll' "$work/out" || fail "registered path: $(cat "$work/out")"
grep -q 'ThreadingModel: Apartment' "$work/out" || fail "threading model: $(cat "$work/out")"
grep -q 'file: present' "$work/out" || fail "registered file: $(cat "$work/out")"
run "$bin/zovcp-host.exe" provider --seconds 1
[ $rc -eq 0 ] && grep -q 'Release = 0' "$work/out" || fail "zovcp-host provider exit $rc: $(cat "$work/out")"

run msiexec /i "$(windows_path "$x64")" /qn
[ $rc -eq "$(low 1633)" ] || fail "x64 package on 32-bit Windows: exit $rc, expected 1633 (platform not supported)"

run msiexec /x "$(windows_path "$x86")" /qn
[ $rc -eq 0 ] || fail "x86 package: msiexec /x exit $rc"
[ ! -e "$folder" ] || fail "$folder left behind"
run "$bin/zovcp-setup.exe" status
[ $rc -eq 1 ] || fail "zovcp-setup status exit $rc after the removal: $(cat "$work/out")"
echo "x86 package installed, registered, activated and removed on 32-bit Windows; x64 package refused"
