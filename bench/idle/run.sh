#!/usr/bin/env bash
# Idle cost of the service: resident memory and CPU over a window of idling (60 s by default)
# with its periodic tasks running, next to a bare idle process (sleep) measured in the same run.
# Usage: bench/idle/run.sh [build/tilvo] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
binary=${1:-$root/build/tilvo}
window=${2:-60}
home=$(mktemp -d)
trap 'kill $svc $ref 2>/dev/null || true; rm -rf "$home"' EXIT
mkdir -p "$home/PelnorTilvo"
echo "ssl = false" > "$home/PelnorTilvo/config.txt"

HOME=$home "$binary" </dev/null >/dev/null 2>&1 &
svc=$!
sleep $((window + 5)) &
ref=$!
for _ in $(seq 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/9404) 2>/dev/null; then break; fi
  sleep 0.1
done
sleep 2  # past start-up

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)
t0=$(ticks $svc)
start=$(date +%s.%N)
sleep "$window"
t1=$(ticks $svc)
end=$(date +%s.%N)
rss=$(rss_kib $svc)
anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$svc/status")
ref_rss=$(rss_kib $ref)
awk -v t0="$t0" -v t1="$t1" -v hz="$hz" -v s="$start" -v e="$end" -v rss="$rss" -v anon="$anon" \
    -v ref="$ref_rss" 'BEGIN {
  cpu = (t1 - t0) / hz / (e - s) * 100;
  printf "idle rss_mib=%.2f anon_mib=%.2f cpu_pct=%.3f rss_ratio_vs_bare_process=%.2f (goals: rss under 12 MiB, cpu under 0.1%%)\n",
         rss / 1024, anon / 1024, cpu, rss / ref;
}'
