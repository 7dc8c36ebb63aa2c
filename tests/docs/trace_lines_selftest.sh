#!/bin/bash
# The page check on copies that have drifted apart, each of which it must refuse and name:
#   - a format changed in the module's sources, the page left as it was: the new format is missing from
#     the page and the old one is written nowhere;
#   - a row taken off the page: its format is missing;
#   - a row given twice.
#   trace_lines_selftest.sh SOURCE_DIR
set -u
root=$1
check="$root/tests/docs/trace_lines_check.pl"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

perl "$check" --module "$root/module" --page "$root/docs/trace-lines.md" >"$work/out" \
  || fail "the tree as it is does not pass: $(cat "$work/out")"

# The first format that the sources write as one literal on one line.
cp -r "$root/module" "$work/module"
format="" file=""
while IFS=$'\t' read -r f where; do
  path=${where%% *}; path=${path%:*}
  if grep -qF "L\"$f\"" "$root/$path"; then format=$f; file=$path; break; fi
done < <(perl "$check" --module "$root/module" --list)
[ -n "$format" ] || fail "no format written as one literal found"
changed="$format (changed)"
F=$format C=$changed perl -0pi -e 's/L"\Q$ENV{F}\E"/L"$ENV{C}"/' "$work/$file"
grep -qF "L\"$changed\"" "$work/$file" || fail "could not change the format in the copy"
perl "$check" --module "$work/module" --page "$root/docs/trace-lines.md" >"$work/out"
rc=$?
[ $rc -eq 1 ] || fail "a changed format: exit $rc, not 1: $(cat "$work/out")"
grep -qF "lacks the trace format \`$changed\` (written at $file:" "$work/out" \
  || fail "the changed format is not named: $(cat "$work/out")"
grep -qF "| \`$changed\` | what it means | what to do |" "$work/out" || fail "the row to add is not shown"
grep -qF "\`$format\` is written nowhere in the module any more" "$work/out" \
  || fail "the old format's row is not named: $(cat "$work/out")"

# A row taken off the page, and a row given twice.
row=$(grep -nF "| \`$format\` |" "$root/docs/trace-lines.md" | head -1)
[ -n "$row" ] || fail "the page has no row for \`$format\`"
n=${row%%:*}
sed "${n}d" "$root/docs/trace-lines.md" >"$work/missing.md"
perl "$check" --module "$root/module" --page "$work/missing.md" >"$work/out"
rc=$?
[ $rc -eq 1 ] && grep -qF "lacks the trace format \`$format\`" "$work/out" \
  || fail "a missing row: exit $rc: $(cat "$work/out")"
sed "${n}p" "$root/docs/trace-lines.md" >"$work/twice.md"
perl "$check" --module "$root/module" --page "$work/twice.md" >"$work/out"
rc=$?
[ $rc -eq 1 ] && grep -qF "\`$format\` is listed twice" "$work/out" || fail "a row given twice: exit $rc: $(cat "$work/out")"
echo "PASS: the check names a changed format, a missing row and a row given twice"
