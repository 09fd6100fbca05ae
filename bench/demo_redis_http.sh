#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Demo requests per second with the demo counter in Redis against the one in
# process: the same binary, the same wrk load, run by run in turn.
#
# Each request is a demo ping (no Authorization) that a proxy on this host
# forwards for one of 16 million addresses, so nearly every one is counted
# and allowed, as real demo traffic is. redis-server runs on a free loopback
# port for the length of the bench.
#
# Usage: bench/demo_redis_http.sh BUILD-DIR [CONNECTIONS]
# Environment: BENCH_REPS (default 3), BENCH_SECONDS (default 8).
set -euo pipefail

build=${1:?usage: demo_redis_http.sh BUILD-DIR [CONNECTIONS]}
conns=${2:-16}
reps=${BENCH_REPS:-3}
seconds=${BENCH_SECONDS:-8}
bin=$build/tarvok-mcp
[[ -x $bin ]] || { echo "demo_redis_http: missing $bin" >&2; exit 2; }
command -v wrk >/dev/null || { echo "demo_redis_http: wrk is not installed" >&2; exit 2; }
command -v redis-server >/dev/null || { echo "demo_redis_http: redis-server is not installed" >&2; exit 2; }

source "$(dirname "$0")/lib.sh"

redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no \
  --dir "$work" >/dev/null &
pids+=($!)
wait_port "$redis_port"

cat >"$work/demo.lua" <<'EOF'
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"ping"}'
wrk.headers["Content-Type"] = "application/json"
request = function()
  wrk.headers["X-Forwarded-For"] = "198." .. math.random(0, 254) .. "." .. math.random(0, 254) .. "." .. math.random(1, 254)
  return wrk.format()
end
EOF

run() {  # counter: "redis" or "local"
  local port env=(TARVOK_DEMO_TOKEN=demo TARVOK_URL=http://127.0.0.1:9)
  port=$(free_port)
  [[ $1 == redis ]] && env+=("TARVOK_REDIS_URL=redis://127.0.0.1:$redis_port/0")
  env "${env[@]}" TARVOK_HTTP_ADDR="127.0.0.1:$port" "$bin" 2>"$work/err" &
  local server=$!
  pids+=("$server")
  wait_port "$port"
  sleep 0.3  # the Redis connections of every I/O thread
  wrk -t2 -c"$conns" -d1s -s "$work/demo.lua" "http://127.0.0.1:$port/mcp" >/dev/null
  wrk -t2 -c"$conns" -d"${seconds}s" --latency -s "$work/demo.lua" "http://127.0.0.1:$port/mcp" >"$work/out"
  kill "$server"
  wait "$server" 2>/dev/null || true
  local rps p99 non2xx
  rps=$(awk '/^Requests\/sec/ {print $2}' "$work/out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/out")
  printf '%-6s %4d conns %10s req/s  p99 %9s  non-2xx %s  fallback lines %s\n' "$1" "$conns" "$rps" \
    "$p99" "${non2xx:-0}" "$(grep -c unavailable "$work/err" || true)"
  echo "$1 $rps" >>"$work/figures"
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for _ in $(seq "$reps"); do
  run local
  run redis
done
python3 - "$work/figures" <<'EOF'
import statistics, sys
f = {}
for line in open(sys.argv[1]):
    k, v = line.split()
    f.setdefault(k, []).append(float(v))
local, redis = statistics.median(f["local"]), statistics.median(f["redis"])
ratios = [r / l for l, r in zip(f["local"], f["redis"])]
print(f"median local {local:,.0f} req/s, redis {redis:,.0f} req/s; redis/local run by run: "
      + ", ".join(f"{r:.2f}" for r in ratios) + f" (median {statistics.median(ratios):.2f})")
EOF
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
