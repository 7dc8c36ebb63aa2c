#!/bin/sh
# packaging/build.sh refuses binaries that do not carry the project's version: a binary without a version
# resource, and the binaries of the next release under this release's CMakeLists.txt. It says which file
# and builds nothing. Usage: version_check.sh SOURCE_DIR X64_BIN X86_BIN NEXT_WORK_DIR VERSION NEXT_VERSION
set -eu
src=$1 bin64=$2 bin32=$3 next=$4 version=$5 nextversion=$6
work=$(mktemp -d /tmp/zovcp-version-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

# Runs build.sh; expects exit 1, the message, and no package.
refused() {
  what=$1 message=$2; shift 2
  set +e
  "$src/packaging/build.sh" "$@" --out "$work/out" >"$work/log" 2>&1
  rc=$?
  set -e
  [ $rc -eq 1 ] || fail "$what: exit $rc, expected 1: $(cat "$work/log")"
  grep -qF "$message" "$work/log" || fail "$what: expected \"$message\" in: $(cat "$work/log")"
  [ -z "$(ls "$work/out" 2>/dev/null | grep '\.msi$' || true)" ] || fail "$what: a package was built"
}

# A binary without a version resource: the resource library's test twin in the place of Pamlux.dll.
mkdir -p "$work/plain"
cp "$bin64/ZovCP.dll" "$bin64/zovcp-setup.exe" "$bin64/zovcp-trace.exe" "$work/plain/"
cp "$bin64/PamluxNoPrompt.dll" "$work/plain/Pamlux.dll"
refused "no version resource" "$work/plain/Pamlux.dll carries no version resource" --x64 "$work/plain" --x86 "$bin32"

# The next release's binaries, packaged under this release's version.
refused "next release's x86 binaries" "$next/x86/bin/ZovCP.dll is version $nextversion.0, not $version.0 as CMakeLists.txt says" \
  --x64 "$bin64" --x86 "$next/x86/bin"

# And the next release's own packaging takes them.
[ -f "$next/src/CMakeLists.txt" ] || fail "no next release sources in $next (x64.PackageUpgrade.BuildNextVersion)"
"$next/src/packaging/build.sh" --x64 "$next/x64/bin" --x86 "$next/x86/bin" --out "$work/next" >"$work/log" 2>&1 \
  || fail "the next release's own build.sh refused its binaries: $(cat "$work/log")"
[ -f "$work/next/ZovCP-$nextversion-x64.msi" ] || fail "no ZovCP-$nextversion-x64.msi: $(cat "$work/log")"
echo "PASS: packages refused for a binary without version and for another version's binaries"
