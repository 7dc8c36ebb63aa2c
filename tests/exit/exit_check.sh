#!/bin/sh
# A test program that ends while threads it started are still being set up ends with its own exit status.
# The 32-bit Wine kills such a program with SIGSEGV after its ExitProcess (docs/wine-notes.md, "A test
# program killed by SIGSEGV as it ends"): its Windows exit code stays 0, so only the Unix status that CTest
# reads shows it, and this is a script that starts the program as CTest does. zovcp-thread-burst links the
# harness, and with it the thread start guard, as every test program does. Without the guard about one end
# in twenty was such a kill (x86); sixty ends of each kind find that almost surely.
#
#   exit_check.sh BIN_DIR WINE_RUN
set -u
bin=$1; run=$2
runs=60
for mode in threads trace; do
  i=0
  while [ $i -lt $runs ]; do
    i=$((i + 1))
    "$run" "$bin/zovcp-thread-burst.exe" $mode >/dev/null 2>&1
    status=$?
    if [ $status -ne 0 ]; then
      [ $status -eq 139 ] && status="$status (killed by SIGSEGV)"
      echo "FAIL: zovcp-thread-burst $mode, end $i of $runs: exit status $status"
      exit 1
    fi
  done
  echo "zovcp-thread-burst $mode: $runs ends, each with exit status 0"
done
echo "PASS: every end with its own exit status"
