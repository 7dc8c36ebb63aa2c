#!/bin/bash
# The build id the version resources carry (cmake/build_id.cmake), for the trees it meets:
#   a copy of the sources that is no checkout of its own  -> "local"
#   a checkout at a commit                                 -> the commit's 12 first hex digits
#   the same with a tracked file changed                   -> the commit, then "-modified"
# and the header is written again only when the id changes (an unchanged id rebuilds nothing).
#   build_id_check.sh SOURCE_DIR
set -u
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
script="$root/cmake/build_id.cmake"
id_of() {
  cmake -DSOURCE_DIR="$1" -DVERSION=1.2.3 -DOUTPUT="$work/build_id.h" -P "$script" >/dev/null 2>&1 || return 1
  sed -nE 's/^#define ZOVCP_BUILD_ID "(.*)"$/\1/p' "$work/build_id.h"
}

mkdir -p "$work/copy" && cp "$root/CMakeLists.txt" "$work/copy/"
[ "$(id_of "$work/copy")" = local ] || fail "a copy of the sources: '$(id_of "$work/copy")', not 'local'"
grep -qx '#define ZOVCP_PRODUCT_VERSION "1.2.3+local"' "$work/build_id.h" || fail "product version: $(cat "$work/build_id.h")"

repo="$work/repo"
git init -q "$repo" && cp "$root/CMakeLists.txt" "$repo/" || fail "no git"
git -C "$repo" add CMakeLists.txt
git -C "$repo" -c user.name=t -c user.email=t@t commit -q -m one || fail "cannot commit"
commit=$(git -C "$repo" rev-parse --short=12 HEAD)
[ "$(id_of "$repo")" = "$commit" ] || fail "a checkout: '$(id_of "$repo")', not '$commit'"
stamp=$(stat -c %Y.%N "$work/build_id.h")
sleep 1.1
id_of "$repo" >/dev/null
[ "$(stat -c %Y.%N "$work/build_id.h")" = "$stamp" ] || fail "the header was written again for the same id"
echo changed >>"$repo/CMakeLists.txt"
[ "$(id_of "$repo")" = "$commit-modified" ] || fail "a changed checkout: '$(id_of "$repo")', not '$commit-modified'"
# A copy inside a checkout is still no checkout of its own (the upgrade tests' next release is one).
mkdir -p "$repo/inner" && cp "$root/CMakeLists.txt" "$repo/inner/"
[ "$(id_of "$repo/inner")" = local ] || fail "a copy inside a checkout: '$(id_of "$repo/inner")', not 'local'"
echo "PASS: the build id is the commit, marked when changed, and local for a copy"
