#!/bin/sh
# The module opens the service's pipe so that the server can identify it but never impersonate it. Wine
# gives every pipe server an impersonation token whatever the client asked for, so the server's side proves
# nothing there; Wine's own trace of the open shows what the client asked for. This sends one STOP through
# the module's code (zovcp-service-client.exe) to the service stand-in under WINEDEBUG=trace+file and reads
# the flags of the pipe's CreateFileW from that trace.
#
#   identification_check.sh BIN_DIR WINE_RUN
set -u
bin=$1; run=$2
work=$(mktemp -d)
trap 'WINEDEBUG=-all "$run" "$bin/nambrel-standin.exe" --remove-service >/dev/null 2>&1; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# As the service "Nambrel" itself: the module sends only to a pipe that the service's process serves.
WINEDEBUG=-all "$run" "$bin/nambrel-standin.exe" --as-service answer \
  --log "Z:$(echo "$work" | tr / '\\')\\requests.log" >/dev/null 2>&1 || fail "the stand-in did not start as the service"

# The stand-in needs a moment to create its pipe: until then the client fails at once (absent pipe).
sent=0
for _ in $(seq 1 50); do
  WINEDEBUG=-all,trace+file "$run" "$bin/zovcp-service-client.exe" 183 >/dev/null 2>"$work/trace.txt"
  [ $? -eq 1 ] && { sent=1; break; }
  sleep 0.2
done
[ $sent -eq 1 ] || fail "the client never reached the stand-in"
grep -q '^1 183 80 ' "$work/requests.log" || fail "the stand-in recorded no 80-byte STOP: $(cat "$work/requests.log")"

line=$(grep -a 'CreateFileW L"\\\\\\\\.\\\\pipe\\\\142CDF96-10CC-483c-A516-3E9057526912"' "$work/trace.txt" | tail -1)
[ -n "$line" ] || fail "Wine's trace shows no open of the service's pipe"
flags=$(printf '%s\n' "$line" | sed -n 's/.*attributes \(0x[0-9a-fA-F]*\).*/\1/p')
[ -n "$flags" ] || fail "no flags in: $line"
sqos=$(( (flags >> 20) & 1 ))      # SECURITY_SQOS_PRESENT
level=$(( (flags >> 16) & 3 ))     # 0 anonymous, 1 identification, 2 impersonation, 3 delegation
echo "pipe opened with attributes $flags"
[ $sqos -eq 1 ] || fail "no security quality of service asked for ($flags): the server could impersonate"
[ $level -eq 1 ] || fail "level $level asked for ($flags), not identification"
echo "PASS: identification only"
