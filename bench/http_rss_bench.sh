#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Does HTTP mode give memory back after a burst of large requests? Resident
# memory at rest, at the peak of a burst and while idle after it, under
# glibc's allocator with its default and tuned settings and under the two
# allocators Debian packages (jemalloc, tcmalloc), preloaded.
#
# Two bursts, each a fresh server, wrk for BENCH_SECONDS:
#   list   50 connections, each POST a batch of 100 tools/list (a 0.5 MB answer);
#   big    32 connections, each a tools/call of tarvok_slow_queries on a
#          console answer of 20,000 fingerprints (about 6 MiB), rendered on
#          the pool.
# For each: VmRSS before (after one small request), VmHWM, VmRSS 1, 5 and 10 s after the burst, calls/s
# during it and the server's CPU time per call.
#
# Usage: bench/http_rss_bench.sh BUILD-DIR
#   BUILD-DIR holds tarvok-mcp and bench/delay_console (-DTARVOK_BENCH=ON).
# Environment: BENCH_REPS (default 3), BENCH_SECONDS (default 5),
#   BENCH_VARIANTS (default: all those below whose library is installed).
set -euo pipefail

build=${1:?usage: http_rss_bench.sh BUILD-DIR}
reps=${BENCH_REPS:-3}
seconds=${BENCH_SECONDS:-5}
bin=$build/tarvok-mcp
console_bin=$build/bench/delay_console
for f in "$bin" "$console_bin"; do
  [[ -x $f ]] || { echo "http_rss_bench: missing $f (build with -DTARVOK_BENCH=ON)" >&2; exit 2; }
done
ulimit -n "$(ulimit -Hn)"

libdir=/usr/lib/$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
jemalloc=$libdir/libjemalloc.so.2          # Debian package libjemalloc2
tcmalloc=$libdir/libtcmalloc_minimal.so.4  # Debian package libtcmalloc-minimal4

# name and environment of each allocator setting
# glibc: MALLOC_MMAP_THRESHOLD_ set by hand turns off its growth, so blocks
# from 256 KiB up (the console's answers, the rendered reports) get pages of
# their own that go back to the system on free.
# built: the binary as it is linked (jemalloc with its settings from main.cc,
# unless the build used a sanitizer); the others preload or tune over it, so
# they compare allocators only on a binary linked without jemalloc.
declare -A env_of=(
  [built]=""
  [glibc]=""
  [arena2]="MALLOC_ARENA_MAX=2"
  [trim]="MALLOC_TRIM_THRESHOLD_=131072"
  [mmap]="MALLOC_MMAP_THRESHOLD_=262144"
  [all3]="MALLOC_ARENA_MAX=2 MALLOC_TRIM_THRESHOLD_=131072 MALLOC_MMAP_THRESHOLD_=262144"
  [jemalloc]="LD_PRELOAD=$jemalloc"
  [jemalloc1s]="LD_PRELOAD=$jemalloc MALLOC_CONF=background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0"
  [tcmalloc]="LD_PRELOAD=$tcmalloc"
)
default_variants="built"
# The allocator comparison (on a binary linked without jemalloc):
#   BENCH_VARIANTS="glibc arena2 trim mmap all3 jemalloc jemalloc1s tcmalloc"
variants=${BENCH_VARIANTS:-$default_variants}

source "$(dirname "$0")/lib.sh"
results=$work/results

kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Scripts: a batch of 100 tools/list, and one tarvok_slow_queries call; each
# request with a token of its own, as one token may have only 64 in flight.
python3 - "$work" <<'EOF'
import json, sys
batch = json.dumps([{"jsonrpc": "2.0", "id": i, "method": "tools/list"} for i in range(100)])
call = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                   "params": {"name": "tarvok_slow_queries", "arguments": {"site_id": "s-1"}}})
for name, body in (("list", batch), ("big", call)):
    open(f"{sys.argv[1]}/{name}.lua", "w").write(f"""
local body = {json.dumps(body)}
local headers = {{ ["Content-Type"] = "application/json" }}
local n = 0
function request()
  n = n + 1
  headers["Authorization"] = "Bearer rss-" .. tostring(n % 1024)
  return wrk.format("POST", "/mcp", headers, body)
end
""")
EOF

# burst variant: one fresh server through one burst and the idle after it.
run() {
  local burst=$1 variant=$2 fingerprints conns
  if [[ $burst == list ]]; then fingerprints=200 conns=50; else fingerprints=20000 conns=32; fi
  : >"$work/console.out"
  "$console_bin" --slow-queries "$fingerprints" >"$work/console.out" 2>/dev/null &
  local console=$!
  pids+=("$console")
  for _ in $(seq 200); do [[ $(wc -l <"$work/console.out") -ge 2 ]] && break; sleep 0.05; done
  local port
  port=$(free_port)
  # shellcheck disable=SC2086 # the variant's environment is words on purpose
  env ${env_of[$variant]} TARVOK_HTTP_ADDR=127.0.0.1:$port TARVOK_URL="$(sed -n 1p "$work/console.out")" \
    "$bin" 2>/dev/null &
  local server=$!
  pids+=("$server")
  wait_port "$port"
  # One small request first, so that "at rest" includes what is set up once.
  curl -s -o /dev/null -H 'Authorization: Bearer rss' -H 'Content-Type: application/json' \
    -d '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' "http://127.0.0.1:$port/mcp"
  local rest cpu0
  rest=$(kib "$server" VmRSS)
  cpu0=$(cpu_us "$server")
  wrk -t2 -c"$conns" -d"${seconds}s" --timeout 30s -s "$work/$burst.lua" "http://127.0.0.1:$port/mcp" >"$work/wrk.out"
  local cpu peak calls rps bad
  cpu=$(( $(cpu_us "$server") - cpu0 ))
  peak=$(kib "$server" VmHWM)
  sleep 1; local a1; a1=$(kib "$server" VmRSS)
  sleep 4; local a5; a5=$(kib "$server" VmRSS)
  sleep 5; local a10; a10=$(kib "$server" VmRSS)
  stop "$server"
  stop "$console"
  read -r calls rps bad < <(awk '/ requests in / { c = $1 } /^Requests\/sec/ { r = $2 } /Non-2xx|Socket errors/ { b = b ";" $0 }
                                 END { gsub(/ /, "_", b); print c, r, (b == "" ? "none" : b) }' "$work/wrk.out")
  local us
  us=$(awk -v c="$cpu" -v n="$calls" 'BEGIN { printf "%.0f", (n > 0 ? c / n : 0) }')
  printf '%-5s %-11s rest %6.1f  peak %7.1f  after 1 s %7.1f  5 s %7.1f  10 s %7.1f MiB  %8s req/s  %6d us CPU/req  errors %s\n' \
    "$burst" "$variant" "$(mib "$rest")" "$(mib "$peak")" "$(mib "$a1")" "$(mib "$a5")" "$(mib "$a10")" "$rps" "$us" "$bad" >&2
  echo "$burst $variant $(mib "$rest") $(mib "$peak") $(mib "$a1") $(mib "$a5") $(mib "$a10") $rps $us" >>"$results"
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
load_start=$(cut -d' ' -f1 /proc/loadavg)
for burst in list big; do
  for _ in $(seq "$reps"); do
    for v in $variants; do run "$burst" "$v"; done
  done
done

python3 - "$results" "$load_start" "$(cut -d' ' -f1 /proc/loadavg)" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    b, v, *nums = line.split()
    rows.setdefault((b, v), []).append([float(x) for x in nums])
print(f"\n== medians, MiB (load average {sys.argv[2]} at start, {sys.argv[3]} at end)")
print(f"{'burst':<5} {'allocator':<11} {'rest':>6} {'peak':>7} {'1 s':>7} {'5 s':>7} {'10 s':>7} {'req/s':>8} {'us/req':>7}")
for (b, v), runs in rows.items():
    m = [statistics.median(col) for col in zip(*runs)]
    print(f"{b:<5} {v:<11} {m[0]:>6.1f} {m[1]:>7.1f} {m[2]:>7.1f} {m[3]:>7.1f} {m[4]:>7.1f} {m[5]:>8,.0f} {m[6]:>7.0f}")
EOF
