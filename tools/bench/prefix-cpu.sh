#!/usr/bin/env bash
# CPU time of every process of the Wine prefix (wineserver and the Windows services included, read from
# /proc) while a host watches an armed simulated dongle for N seconds, against a host that only loaded the
# module for the same time. Usage: tools/bench/prefix-cpu.sh [SECONDS] (default 60). Builds and starts a
# fresh session like scripts/test.sh: do not run both at once in one build folder.
source "$(dirname "$0")/../../scripts/env.sh"
seconds=${1:-60}
start_session
hz=$(getconf CLK_TCK)

# utime + stime of every live process of this prefix, in clock ticks.
prefix_ticks() {
  local total=0 pid stat rest
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    [ "$pid" = $$ ] && continue
    grep -qzx "WINEPREFIX=$WINEPREFIX" "/proc/$pid/environ" 2>/dev/null || continue
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    rest=${stat##*) }
    set -- $rest
    total=$((total + ${12} + ${13}))
  done
  echo $total
}

# Runs the host in a shell of its own and prints that shell's children's ticks (the host, reaped) followed by
# the growth of every other process of the prefix meanwhile.
measure() {
  local loader=$1 mode=$2 before after host
  before=$(prefix_ticks)
  host=$(bash -c '"$0" ./zovcp-host.exe "$1" --seconds "$2" >/dev/null 2>&1; set -- $(cat /proc/$$/stat | sed "s/.*) //"); echo $((${14} + ${15}))' \
         "$loader" "$mode" "$seconds")
  after=$(prefix_ticks)
  echo "$host $((after - before))"
}

for arch in x64 x86; do
  if [ $arch = x86 ] && ! have_wine32; then log "no 32-bit Wine runtime: skipping x86"; continue; fi
  loader=/usr/lib/wine/wine64; [ $arch = x86 ] && loader=/usr/lib/wine/wine
  cd "$BUILD/$arch/bin"
  "$loader" ./zovcp-sim.exe unplug-all >/dev/null 2>&1 || true
  "$loader" ./zovcp-sim.exe plug >/dev/null 2>&1 || { log "cannot plug the simulated dongle"; exit 1; }
  read -r lh lo < <(measure "$loader" load)
  read -r wh wo < <(measure "$loader" button)
  awk -v a=$arch -v s=$seconds -v hz=$hz -v lh=$lh -v lo=$lo -v wh=$wh -v wo=$wo 'BEGIN {
    l = (lh + lo) * 1000 / hz; w = (wh + wo) * 1000 / hz
    printf "%s: prefix CPU over %d s, host that only loaded the module: %8.0f ms (host %.0f, rest %.0f)\n", a, s, l, lh*1000/hz, lo*1000/hz
    printf "%s: prefix CPU over %d s, host watching an armed dongle:    %8.0f ms (host %.0f, rest %.0f)\n", a, s, w, wh*1000/hz, wo*1000/hz
    if (l > 0) printf "%s: watching / loaded ratio: %.3f\n", a, w / l }'
  "$loader" ./zovcp-sim.exe unplug-all >/dev/null 2>&1 || true
done
