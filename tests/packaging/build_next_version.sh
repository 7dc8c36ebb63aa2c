#!/bin/sh
# The release one version up, for the upgrade cases: a copy of the sources whose project(ZovCP VERSION ...)
# is raised to NEXT, the shipped binaries of both architectures built from it (so that they carry NEXT in
# their version resources, as the packages demand), and its packages built by its own packaging/build.sh.
# Usage: build_next_version.sh SOURCE_DIR WORK_DIR NEXT_VERSION PACKAGE_DIR
# WORK_DIR keeps the copy and its build trees between runs, so that a later run rebuilds only what changed.
set -eu
src=$1 work=$2 next=$3 packages=$4
jobs=${ZOVCP_JOBS:-2}
mkdir -p "$work"

# The sources a release is built from; the tests are not part of it.
copy="$work/src"
mkdir -p "$copy"
for part in CMakeLists.txt cmake module resources tools packaging; do
  rm -rf "${copy:?}/$part"
  cp -a "$src/$part" "$copy/$part"
done
sed -E "s/^project\\(ZovCP VERSION [0-9]+\\.[0-9]+\\.[0-9]+/project(ZovCP VERSION $next/" "$src/CMakeLists.txt" >"$copy/CMakeLists.txt"
grep -q "^project(ZovCP VERSION $next\$\\|^project(ZovCP VERSION $next " "$copy/CMakeLists.txt" \
  || { echo "FAILED: no project(ZovCP VERSION ...) line to raise in $src/CMakeLists.txt"; exit 1; }

for arch in x64 x86; do
  tree="$work/$arch"
  cmake -S "$copy" -B "$tree" -DCMAKE_TOOLCHAIN_FILE="$copy/cmake/mingw-$arch.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DZOVCP_TESTS=OFF >"$work/cmake-$arch.log" 2>&1 || { cat "$work/cmake-$arch.log"; exit 1; }
  cmake --build "$tree" -j"$jobs" --target ZovCP Pamlux zovcp-setup zovcp-trace >"$work/build-$arch.log" 2>&1 \
    || { tail -40 "$work/build-$arch.log"; exit 1; }
done
"$copy/packaging/build.sh" --x64 "$work/x64/bin" --x86 "$work/x86/bin" --out "$packages"
