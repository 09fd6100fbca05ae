#!/usr/bin/env bash
# What the metrics cost: tool calls per second in HTTP mode at 16
# connections, with TARVOK_METRICS_ADDR set and without, in one run.
#
# Each round runs both, in alternating order, each on a fresh server behind
# the same console stand-in (which answers at once), so that drift in the
# machine's load falls on both alike; the medians of the rounds are compared.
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

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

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

run() {  # on|off: prints requests per second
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
  wrk -t2 -c16 -d"${duration}s" -s "$work/call.lua" "http://127.0.0.1:$port/mcp" >"$work/out"
  if [[ $1 == on ]]; then
    curl -sf "http://127.0.0.1:$metrics/metrics" |
      awk '/^tarvok_mcp_tool_calls_total\{outcome="ok",tool="tarvok_sites"\}/ {printf "%d", $2}' \
        >"$work/counted"
  fi
  kill "$server"
  wait "$server" 2>/dev/null || true
  awk '/^Requests\/sec/ {print $2}' "$work/out"
}

: >"$work/off"
: >"$work/on"
printf '%-6s %12s %12s\n' round "off req/s" "on req/s"
for ((i = 1; i <= rounds; i++)); do
  if ((i % 2)); then order=(off on); else order=(on off); fi
  for mode in "${order[@]}"; do run "$mode" >>"$work/$mode"; done
  printf '%-6d %12s %12s   (counted with metrics on: %s calls)\n' "$i" \
    "$(tail -n1 "$work/off")" "$(tail -n1 "$work/on")" "$(cat "$work/counted")"
done
off=$(median <"$work/off")
on=$(median <"$work/on")
printf '%-6s %12s %12s\n' median "$off" "$on"
awk -v off="$off" -v on="$on" 'BEGIN {printf "metrics on: %+.1f %% against off\n", (on - off) / off * 100}'
