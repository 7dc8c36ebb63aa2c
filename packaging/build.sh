#!/usr/bin/env bash
# Builds ZovCP's Windows Installer packages from packaging/zovcp.wxs with wixl (Debian package wixl) and
# adds what wixl cannot express with msibuild (Debian package msitools):
#   ZovCP-<version>-x64.msi   64-bit Windows: the x64 module registered and the x64 zovcp-setup and
#                             zovcp-trace beside it; the x86 module files for 32-bit desktop programs
#   ZovCP-<version>-x86.msi   32-bit Windows only: the x86 module registered, the x86 tools beside it
# Usage: packaging/build.sh [--x64 DIR] [--x86 DIR] [--out DIR] | --help
# The version, the maker, the description and the help link are the project's (project(ZovCP VERSION ...)
# and ZOVCP_COMPANY in CMakeLists.txt); the folders default to the build's x64/bin, x86/bin and packages
# (ZOVCP_BUILD or ./build). Every packaged binary must carry that version in its version resource: a package
# of binaries built from another version is refused.
# Exit codes: 0 built, 1 refused or failed (the line before says why), 2 wrong arguments.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${ZOVCP_BUILD:-$ROOT/build}
me=packaging/build.sh

usage() {
  sed -nE '2,/^set -euo/{/^set -euo/d;s/^# ?//;p}' "$0"
}
fail() { echo "$me: $*" >&2; exit 1; }
wrong() { echo "$me: $*" >&2; exit 2; }

bin64=$BUILD/x64/bin bin32=$BUILD/x86/bin out=$BUILD/packages
while [ $# -gt 0 ]; do
  case $1 in
    --help|-h) usage; exit 0 ;;
    --x64|--x86|--out)
      [ $# -ge 2 ] && [ -n "$2" ] || wrong "$1 needs a folder"
      case $1 in --x64) bin64=$2 ;; --x86) bin32=$2 ;; --out) out=$2 ;; esac
      shift 2 ;;
    --version) wrong "--version: the version is project(ZovCP VERSION ...) in CMakeLists.txt, which the binaries carry" ;;
    *) wrong "unknown argument '$1' (--help shows the usage)" ;;
  esac
done

# The project's settings, read from CMakeLists.txt as CMake reads them into the version resources.
setting() { perl -0777 -ne "print \$1 if /$1/" "$ROOT/CMakeLists.txt"; }
version=$(setting '\bproject\(\s*ZovCP\s+VERSION\s+(\d+\.\d+\.\d+)\b')
company=$(setting '\bset\(\s*ZOVCP_COMPANY\s+"([^"]+)"\s*\)')
description=$(setting '\bproject\(\s*ZovCP\b[^)]*\bDESCRIPTION\s+"([^"]+)"')
helplink=$(setting '\bproject\(\s*ZovCP\b[^)]*\bHOMEPAGE_URL\s+"([^"]+)"')
[ -n "$version" ] || fail "no project(ZovCP VERSION X.Y.Z) in $ROOT/CMakeLists.txt"
[ -n "$company" ] && [ -n "$description" ] && [ -n "$helplink" ] \
  || fail "CMakeLists.txt lacks ZOVCP_COMPANY, the project's DESCRIPTION or its HOMEPAGE_URL"
command -v wixl >/dev/null || fail "wixl not installed (apt-get install wixl)"
command -v msibuild >/dev/null || fail "msibuild not installed (apt-get install msitools)"

# The file version of a Windows binary: the fixed part of its version resource (VS_FIXEDFILEINFO, which
# follows the UTF-16 key "VS_VERSION_INFO" and its padding), as "major.minor.patch.build".
binary_version() {
  perl -0777 -ne '
    if (/V\0S\0_\0V\0E\0R\0S\0I\0O\0N\0_\0I\0N\0F\0O\0\0\0\0\0\xBD\x04\xEF\xFE(.{12})/s) {
      my ($struct, $ms, $ls) = unpack("V3", $1);
      printf "%d.%d.%d.%d", $ms >> 16, $ms & 0xFFFF, $ls >> 16, $ls & 0xFFFF;
    }' "$1"
}

x64_files=(ZovCP.dll Pamlux.dll zovcp-setup.exe zovcp-trace.exe)
x86_files=(ZovCP.dll Pamlux.dll zovcp-setup.exe zovcp-trace.exe)
check() {
  local f=$1 v
  [ -f "$f" ] || fail "no $f (build both architectures first)"
  v=$(binary_version "$f")
  [ -n "$v" ] || fail "$f carries no version resource"
  [ "$v" = "$version.0" ] || fail "$f is version $v, not $version.0 as CMakeLists.txt says: rebuild it"
}
for f in "${x64_files[@]}"; do check "$bin64/$f"; done
for f in "${x86_files[@]}"; do check "$bin32/$f"; done

mkdir -p "$out"
out=$(cd "$out" && pwd)

# wixl takes file sources relative to its working folder only: give it a staging folder of its own.
stage=$(mktemp -d "$out/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/x64" "$stage/x86"
for f in "${x64_files[@]}"; do cp "$bin64/$f" "$stage/x64/"; done
for f in "${x86_files[@]}"; do cp "$bin32/$f" "$stage/x86/"; done

# The product code follows from the version and the architecture (a name-based GUID), so a package rebuilt
# without a new version is the same product to the installer rather than a second installation beside it.
product_code() {
  local h
  h=$(printf 'ZovCP product %s %s' "$version" "$1" | sha1sum | cut -c1-32)
  printf '%s-%s-5%s-%x%s-%s\n' "${h:0:8}" "${h:8:4}" "${h:13:3}" $(( (0x${h:16:1} & 3) | 8 )) "${h:17:3}" "${h:20:12}" \
    | tr a-f A-F
}

# What a package puts on the disk, in kilobytes (rounded up), for its Uninstall entry.
installed_kb() {
  local bytes
  bytes=$(cat "$@" | wc -c)
  echo $(( (bytes + 1023) / 1024 ))
}

# What wixl 0.101 cannot say, written into the built package's tables:
# - the TraceFileSwitch component's condition: it is installed only with TRACEFILE=1 on the command line, or
#   when the switch is on already (the package's RegistrySearch reads the raw REG_DWORD as "#1"), and
#   TRACEFILE among the secure properties, which the elevated part of an installation takes from the client;
# - the access list of the trace files' folder (%ProgramData%\Kestlor\ZovCP\Logs), in Windows Installer
#   5.0's MsiLockPermissionsEx table, as SDDL so that no account name depends on the Windows language:
#   protected from what %ProgramData% would hand down (there users may create files), SYSTEM (SY) and the
#   Administrators (BA) full control, Users (BU) read and execute, for the folder and what is made in it.
trace_folder_sddl='D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)'
finish_tables() {
  local msi=$1 idt
  msibuild "$msi" -q "UPDATE \`Component\` SET \`Condition\` = 'TRACEFILE = 1 OR TRACEFILE = \"#1\"' WHERE \`Component\` = 'TraceFileSwitch'"
  idt="$stage/MsiLockPermissionsEx.idt"
  printf '%s\r\n' $'MsiLockPermissionsEx\tLockObject\tTable\tSDDLText\tCondition' $'s72\ts72\ts32\ts0\tS255' \
    $'MsiLockPermissionsEx\tMsiLockPermissionsEx' "TraceFolderAccess"$'\t'"TRACEFOLDER"$'\t'"CreateFolder"$'\t'"$trace_folder_sddl"$'\t' \
    >"$idt"
  msibuild "$msi" -i "$idt"
  # TRACEFILE beside the properties wixl already made secure (its upgrade's own).
  local secure
  secure=$(msiinfo export "$msi" Property | awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }' | tr -d '\r')
  if [ -n "$secure" ]; then
    msibuild "$msi" -q "UPDATE \`Property\` SET \`Value\` = '$secure;TRACEFILE' WHERE \`Property\` = 'SecureCustomProperties'"
  else
    msibuild "$msi" -q "INSERT INTO \`Property\` (\`Property\`, \`Value\`) VALUES ('SecureCustomProperties', 'TRACEFILE')"
  fi
}

build() {
  local arch=$1 msi="$out/ZovCP-$version-$1.msi" defines=() size
  if [ "$arch" = x64 ]; then
    defines=(-D Bin=x64 -D Bin32=x86)
    size=$(installed_kb "$stage"/x64/* "$stage/x86/ZovCP.dll" "$stage/x86/Pamlux.dll")
  else
    defines=(-D Bin=x86)
    size=$(installed_kb "$stage"/x86/*)
  fi
  (cd "$stage" && wixl -a "$arch" -D Arch="$arch" -D Version="$version" -D ProductCode="$(product_code "$arch")" \
     -D Manufacturer="$company" -D Description="$description" -D HelpLink="$helplink" -D Size="$size" \
     "${defines[@]}" \
     -o "$msi.tmp" "$ROOT/packaging/zovcp.wxs")
  finish_tables "$msi.tmp"
  mv -f "$msi.tmp" "$msi"
  echo "$msi ($(stat -c %s "$msi") bytes)"
}
build x64
build x86
