#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the metrics cost: tool calls per second in HTTP mode at 16
# connections, with TARVOK_METRICS_ADDR set and without, in one run.
#
# Each round runs both, in alternating order, each on a fresh server behind
# the same console stand-in (which answers at once), so that drift in the
# machine's load falls on both alike; the medians of the rounds are compared.
# Throughput on a shared machine moves with everything else running, so the
# server's own CPU time per call (user and system, from /proc) is given as
# well: it is what the counting adds to, and it hardly moves with the load.
# A run with metrics on is scraped once at its end, to show that it counted.
#
# Usage: bench/metrics_bench.sh [build-dir] [seconds] [rounds]
#   The build directory must be configured with -DTARVOK_BENCH=ON and built
#   (targets tarvok-mcp and fake_console). Needs wrk and curl.
set -euo pipefail

build=${1:-build}
duration=${2:-10}
rounds=${3:-5}
bin=$build/tarvok-mcp
fake=$build/bench/fake_console
for f in "$bin" "$fake"; do
  [[ -x $f ]] || { echo "missing $f: build with -DTARVOK_BENCH=ON" >&2; exit 2; }
done
for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done

source "$(dirname "$0")/lib.sh"

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

"$fake" >"$work/console.url" &
pids+=($!)
for _ in $(seq 200); do [[ -s $work/console.url ]] && break; sleep 0.05; done
console=$(head -n1 "$work/console.url")

cat >"$work/call.lua" <<'EOF'
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarvok_sites","arguments":{}}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench"
EOF

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

run() {  # on|off: prints requests per second and the server's CPU microseconds per call
  local port metrics server
  port=$(free_port)
  local env=(TARVOK_HTTP_ADDR=127.0.0.1:$port TARVOK_URL=$console)
  if [[ $1 == on ]]; then
    metrics=$(free_port)
    env+=(TARVOK_METRICS_ADDR=127.0.0.1:$metrics)
  fi
  env "${env[@]}" "$bin" 2>/dev/null &
  server=$!
  pids+=("$server")
  wait_port "$port"
  wrk -t2 -c16 -d1s -s "$work/call.lua" "http://127.0.0.1:$port/mcp" >/dev/null
  local before after
  before=$(cpu_ticks "$server")
  wrk -t2 -c16 -d"${duration}s" -s "$work/call.lua" "http://127.0.0.1:$port/mcp" >"$work/out"
  after=$(cpu_ticks "$server")
  if [[ $1 == on ]]; then
    curl -sf "http://127.0.0.1:$metrics/metrics" |
      awk '/^tarvok_mcp_tool_calls_total\{outcome="ok",tool="tarvok_sites"\}/ {printf "%d", $2}' \
        >"$work/counted"
  fi
  kill "$server"
  wait "$server" 2>/dev/null || true
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ {calls = $1}
    /^Requests\/sec/ {rps = $2}
    END {printf "%s %.1f\n", rps, ticks / hz * 1e6 / calls}' "$work/out"
}

: >"$work/off"
: >"$work/on"
printf '%-6s %12s %12s %14s %14s\n' round "off req/s" "on req/s" "off CPU us" "on CPU us"
for ((i = 1; i <= rounds; i++)); do
  if ((i % 2)); then order=(off on); else order=(on off); fi
  for mode in "${order[@]}"; do run "$mode" >>"$work/$mode"; done
  read -r off_rps off_cpu < <(tail -n1 "$work/off")
  read -r on_rps on_cpu < <(tail -n1 "$work/on")
  printf '%-6d %12s %12s %14s %14s   (counted with metrics on: %s calls)\n' "$i" \
    "$off_rps" "$on_rps" "$off_cpu" "$on_cpu" "$(cat "$work/counted")"
done
off=$(cut -d' ' -f1 "$work/off" | median)
on=$(cut -d' ' -f1 "$work/on" | median)
off_cpu=$(cut -d' ' -f2 "$work/off" | median)
on_cpu=$(cut -d' ' -f2 "$work/on" | median)
printf '%-6s %12s %12s %14s %14s\n' median "$off" "$on" "$off_cpu" "$on_cpu"
awk -v off="$off" -v on="$on" -v offc="$off_cpu" -v onc="$on_cpu" 'BEGIN {
  printf "metrics on: %+.1f %% calls per second, %+.1f %% server CPU per call\n",
    (on - off) / off * 100, (onc - offc) / offc * 100 }'
