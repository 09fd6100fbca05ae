#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Throughput, tail latency and peak memory of HTTP mode under wrk.
#
# Two requests, each at 1, 16 and 128 connections: tools/list (answered on
# the I/O threads) and a tools/call of tarvok_sites (through the console
# client) against a console stand-in that answers at once. Each run gets a fresh server, so its VmHWM is that run's peak.
#
# Usage: bench/http_bench.sh [build-dir] [seconds]
#   The build directory must be configured with -DTARVOK_BENCH=ON and built
#   (targets tarvok-mcp and fake_console). Needs wrk.
set -euo pipefail

build=${1:-build}
duration=${2:-10}
bin=$build/tarvok-mcp
fake=$build/bench/fake_console
for f in "$bin" "$fake"; do
  [[ -x $f ]] || { echo "missing $f: build with -DTARVOK_BENCH=ON" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 2; }

source "$(dirname "$0")/lib.sh"

"$fake" >"$work/console.url" &
pids+=($!)
for _ in $(seq 200); do [[ -s $work/console.url ]] && break; sleep 0.05; done
console=$(head -n1 "$work/console.url")

write_script() {  # name body
  cat >"$work/$1.lua" <<EOF
wrk.method = "POST"
wrk.body = '$2'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench"
EOF
}
write_script list '{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
write_script call '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarvok_sites","arguments":{}}}'

printf '%-11s %5s %12s %10s %12s %9s\n' request conns "req/s" "p99" "peak MiB" errors
for request in list call; do
  for conns in 1 16 128; do
    port=$(free_port)
    TARVOK_HTTP_ADDR=127.0.0.1:$port TARVOK_URL=$console "$bin" 2>/dev/null &
    server=$!
    pids+=("$server")
    wait_port "$port"
    threads=$(( conns < 2 ? 1 : 2 ))
    # A short warm-up, so that the pool and the console connections exist.
    wrk -t"$threads" -c"$conns" -d1s -s "$work/$request.lua" "http://127.0.0.1:$port/mcp" >/dev/null
    wrk -t"$threads" -c"$conns" -d"${duration}s" --latency -s "$work/$request.lua" \
      "http://127.0.0.1:$port/mcp" >"$work/out"
    rps=$(awk '/^Requests\/sec/ {print $2}' "$work/out")
    p99=$(awk '$1 == "99%" {print $2}' "$work/out")
    errors=$(awk '/Non-2xx|Socket errors/ {sub(/^ +/, ""); printf "%s; ", $0}' "$work/out")
    hwm=$(awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$server/status")
    kill "$server"
    wait "$server" 2>/dev/null || true
    printf '%-11s %5d %12s %10s %12s %9s\n' "tools/$request" "$conns" "$rps" "$p99" "$hwm" "${errors:-none}"
  done
done
