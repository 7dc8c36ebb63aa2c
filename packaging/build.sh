#!/usr/bin/env bash
# Builds ZovCP's Windows Installer packages from packaging/zovcp.wxs with wixl (Debian package wixl):
#   ZovCP-<version>-x64.msi   64-bit Windows: the x64 module registered, the x86 files beside it for
#                             32-bit desktop programs
#   ZovCP-<version>-x86.msi   32-bit Windows only
# Usage: packaging/build.sh [--version X.Y.Z] [--x64 DIR] [--x86 DIR] [--out DIR]
# The version defaults to project(ZovCP VERSION ...) in CMakeLists.txt; the folders to the build's
# x64/bin, x86/bin and packages (ZOVCP_BUILD or ./build).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${ZOVCP_BUILD:-$ROOT/build}
version=$(sed -nE 's/^project\(ZovCP VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' "$ROOT/CMakeLists.txt")
bin64=$BUILD/x64/bin bin32=$BUILD/x86/bin out=$BUILD/packages
while [ $# -gt 0 ]; do
  case $1 in
    --version) version=$2; shift 2 ;;
    --x64) bin64=$2; shift 2 ;;
    --x86) bin32=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "packaging/build.sh: unknown argument $1" >&2; exit 1 ;;
  esac
done
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "packaging/build.sh: bad version '$version'" >&2; exit 1; }
command -v wixl >/dev/null || { echo "packaging/build.sh: wixl not installed (apt-get install wixl)" >&2; exit 1; }
for f in "$bin64/ZovCP.dll" "$bin64/Pamlux.dll" "$bin32/ZovCP.dll" "$bin32/Pamlux.dll"; do
  [ -f "$f" ] || { echo "packaging/build.sh: no $f" >&2; exit 1; }
done

mkdir -p "$out"
out=$(cd "$out" && pwd)

# wixl takes file sources relative to its working folder only: give it a staging folder of its own.
stage=$(mktemp -d "$out/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/x64" "$stage/x86"
cp "$bin32/ZovCP.dll" "$bin32/Pamlux.dll" "$stage/x86/"
cp "$bin64/ZovCP.dll" "$bin64/Pamlux.dll" "$stage/x64/"

# The product code follows from the version and the architecture (a name-based GUID), so a package rebuilt
# without a new version is the same product to the installer rather than a second installation beside it.
product_code() {
  local h
  h=$(printf 'ZovCP product %s %s' "$version" "$1" | sha1sum | cut -c1-32)
  printf '%s-%s-5%s-%x%s-%s\n' "${h:0:8}" "${h:8:4}" "${h:13:3}" $(( (0x${h:16:1} & 3) | 8 )) "${h:17:3}" "${h:20:12}" \
    | tr a-f A-F
}

build() {
  local arch=$1 msi="$out/ZovCP-$version-$1.msi" defines=()
  if [ "$arch" = x64 ]; then defines=(-D Bin=x64 -D Bin32=x86); else defines=(-D Bin=x86); fi
  (cd "$stage" && wixl -a "$arch" -D Arch="$arch" -D Version="$version" -D ProductCode="$(product_code "$arch")" \
     "${defines[@]}" \
     -o "$msi.tmp" "$ROOT/packaging/zovcp.wxs")
  mv -f "$msi.tmp" "$msi"
  echo "$msi ($(stat -c %s "$msi") bytes)"
}
build x64
build x86
