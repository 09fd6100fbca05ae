#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# HTTP mode with many tool calls waiting on a slow console: throughput, p99,
# threads and memory of one server binary, optionally beside a second one
# (an older build) measured in the same run, interleaved run by run.
#
# Every point is a tools/call of tarvok_sites under wrk against
# bench/delay_console, which holds each answer for a set delay on one thread:
#
#   held      console delay 200 ms, 2,048 connections: calls/s, p99, threads,
#             peak memory (2,048 / 0.2 s = 10,240 calls/s at most);
#   quick16   console answers at once, 16 connections;
#   quick128  console answers at once, 128 connections;
#   many      console delay 2 s, 10,000 connections: memory and threads at
#             the peak and after the load stops (runs BENCH_MANY_SECONDS,
#             default 15, as the first answers take 2 s and wrk needs a few
#             seconds to open 10,000 connections);
#   slow9k    console delay 2 s, 9,000 connections: the bound is 4,500
#             calls/s (not in the default set). Runs BENCH_SLOW_SECONDS,
#             default 60: no answer can come in the first 2 s and the first
#             9,000 calls all arrive at once, so a short run measures the
#             start more than the steady state (15 s could not pass 3,900);
#   quick1    console answers at once, 1 connection: the time of one call
#             with nothing else waiting (not in the default set).
#
# A point named with "-h2" (held-h2, slow9k-h2, many-h2) runs against
# bench/h2_console.mjs instead: the same answers and delay over TLS with
# HTTP/2 only (ALPN), trusted through TARVOK_CONSOLE_CA_FILE with a
# certificate made for the run. It needs node and openssl.
#
# Each request carries a bearer token of its own from a rotating set of 4,096
# per wrk thread, as one token may only have 64 requests in flight.
#
# Usage: bench/http_async_bench.sh BUILD-DIR [OTHER-BINARY]
#   BUILD-DIR holds tarvok-mcp and bench/delay_console (-DTARVOK_BENCH=ON).
#   OTHER-BINARY, when given, is measured at every point beside it.
# Environment: BENCH_REPS (default 3) runs per point and binary,
#   BENCH_SECONDS (default 8) per wrk run, BENCH_POINTS (default
#   "held quick16 quick128 many").
# Prints one line per run and a table of medians at the end.
set -euo pipefail

build=${1:?usage: http_async_bench.sh BUILD-DIR [OTHER-BINARY]}
other=${2:-}
reps=${BENCH_REPS:-3}
seconds=${BENCH_SECONDS:-8}
points=${BENCH_POINTS:-held quick16 quick128 many}
new=$build/tarvok-mcp
console_bin=$build/bench/delay_console
for f in "$new" "$console_bin" ${other:+"$other"}; do
  [[ -x $f ]] || { echo "http_async_bench: missing $f (build with -DTARVOK_BENCH=ON)" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "http_async_bench: wrk is not installed" >&2; exit 2; }

# wrk, the server and the stand-in each hold one descriptor per connection,
# the server two (the caller's and the console's).
ulimit -n "$(ulimit -Hn)"

source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/wrk_call.sh"
results=$work/results  # "point binary key value" lines

# A throwaway certificate for the HTTP/2 stand-in, made on first use.
h2_cert() {
  [[ -f $work/cert.pem ]] && return
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
}

# Starts the stand-in (h1 or h2) with the given delay; sets console_pid,
# console_url and console_env (what the server needs to trust it).
start_console() {
  : >"$work/console.out"
  console_env=()
  if [[ $2 == h2 ]]; then
    h2_cert
    node "$(dirname "$0")/h2_console.mjs" --cert "$work/cert.pem" --key "$work/key.pem" \
      --delay-ms "$1" >"$work/console.out" 2>>"$work/console.err" &
    console_env=(TARVOK_CONSOLE_CA_FILE="$work/cert.pem")
  else
    "$console_bin" --delay-ms "$1" >"$work/console.out" 2>>"$work/console.err" &
  fi
  console_pid=$!
  pids+=("$console_pid")
  for _ in $(seq 200); do [[ $(wc -l <"$work/console.out") -ge 2 ]] && break; sleep 0.05; done
  console_url=$(sed -n 1p "$work/console.out")
  [[ -n $console_url ]] || { echo "http_async_bench: the stand-in did not start" >&2; exit 1; }
}

# Starts a server binary against the stand-in; sets server_pid and server_port.
start_server() {
  server_port=$(free_port)
  env TARVOK_HTTP_ADDR=127.0.0.1:$server_port TARVOK_URL="$console_url" "${console_env[@]}" "$1" \
    2>/dev/null &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$server_port"
}

# Samples a process's open descriptors every 250 ms until it is killed.
fds() {
  while [[ -d /proc/$1/fd ]]; do
    ls "/proc/$1/fd" 2>/dev/null | wc -l
    sleep 0.25
  done
}

# Samples a process's threads and resident memory every 100 ms until it is
# killed; writes "threads rss_kib" lines.
sample() {
  while [[ -r /proc/$1/status ]]; do
    awk '/^Threads/ { t = $2 } /^VmRSS/ { r = $2 } END { print t, r }' "/proc/$1/status" 2>/dev/null || true
    sleep 0.1
  done
}

status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
threads_now() { awk '/^Threads/ { print $2 }' "/proc/$1/status"; }

note() { echo "$1 $2 $3 $4" >>"$results"; }

# One wrk run against a fresh server: point, label, binary, delay, conns,
# wrk threads, stand-in (h1 or h2).
run_point() {
  local point=$1 label=$2 bin=$3 delay=$4 conns=$5 wthreads=$6 kind=$7
  start_console "$delay" "$kind"
  start_server "$bin"
  local rest_kib cpu0
  rest_kib=$(status_kib "$server_pid" VmRSS)
  cpu0=$(cpu_us "$server_pid")
  sample "$server_pid" >"$work/samples" &
  local sampler=$!
  fds "$server_pid" >"$work/fds" &
  local fd_sampler=$!
  local secs=$seconds
  [[ $point == many* ]] && secs=${BENCH_MANY_SECONDS:-15}
  [[ $point == slow9k* ]] && secs=${BENCH_SLOW_SECONDS:-60}
  wrk -t"$wthreads" -c"$conns" -d"${secs}s" --latency --timeout 10s -s "$call_lua" \
    "http://127.0.0.1:$server_port/mcp" >"$work/wrk.out" 2>&1 || true
  local peak_threads hwm
  peak_threads=$(awk '$1 > m { m = $1 } END { print m + 0 }' "$work/samples")
  hwm=$(status_kib "$server_pid" VmHWM)
  local cpu_used
  cpu_used=$(( $(cpu_us "$server_pid") - cpu0 ))
  # Memory once the load has stopped: does it come back down?
  sleep 3
  local after_kib after_threads
  after_kib=$(status_kib "$server_pid" VmRSS)
  after_threads=$(threads_now "$server_pid")
  stop "$sampler"
  stop "$fd_sampler"
  local peak_fds
  peak_fds=$(awk '$1 > m { m = $1 } END { print m + 0 }' "$work/fds")
  stop "$server_pid"
  stop "$console_pid"
  # The stand-in's own count: a call that failed inside the server (a tool
  # error is still a 200) never reached it, and "held" shows how many console
  # requests the server had waiting at once.
  local answered held
  local console_conns
  read -r answered held console_conns < <(awk '/answered/ { gsub(/,/, ""); a = $3; h = $7; c = $11 } END { print a + 0, h + 0, c + 0 }' "$work/console.err")
  # The HTTP/2 stand-in also says how its connections were used and ended.
  [[ $kind == h2 ]] && grep -h '^h2_console:' "$work/console.err" | tail -n 1 >&2
  : >"$work/console.err"
  local rps p99 bad errs calls us_per_call
  read -r rps p99 bad errs calls < <(wrk_figures "$work/wrk.out")
  us_per_call=$(awk -v c="$cpu_used" -v n="$calls" 'BEGIN { printf "%.0f", (n > 0 ? c / n : 0) }')
  printf '%-9s %-7s %6d conns  %9s calls/s  p99 %9s ms  cpu %4d us/call  threads %4d  peak %7.1f MiB  rest %5.1f  after %6.1f MiB (%d threads)  fds %d  non-2xx %d  socket errors %d  console answered %d, held at most %d, connections %d\n' \
    "$point" "$label" "$conns" "$rps" "$p99" "$us_per_call" "$peak_threads" "$(mib "$hwm")" \
    "$(mib "$rest_kib")" "$(mib "$after_kib")" "$after_threads" "$peak_fds" "$bad" "$errs" "$answered" "$held" "$console_conns" >&2
  note "$point" "$label" rps "$rps"
  note "$point" "$label" p99 "$p99"
  note "$point" "$label" cpu_us "$us_per_call"
  note "$point" "$label" threads "$peak_threads"
  note "$point" "$label" peak_mib "$(mib "$hwm")"
  note "$point" "$label" rest_mib "$(mib "$rest_kib")"
  note "$point" "$label" after_mib "$(mib "$after_kib")"
  note "$point" "$label" after_threads "$after_threads"
  note "$point" "$label" non2xx "$bad"
  note "$point" "$label" sockerr "$errs"
  note "$point" "$label" console_share "$(awk -v a="$answered" -v n="$calls" 'BEGIN { printf "%.3f", (n > 0 ? a / n : 0) }')"
  note "$point" "$label" console_held "$held"
  note "$point" "$label" fds "$peak_fds"
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
load_start=$(cut -d' ' -f1 /proc/loadavg)
for point in $points; do
  kind=h1
  [[ $point == *-h2 ]] && kind=h2
  case ${point%-h2} in
    held) delay=200 conns=2048 ;;
    slow9k) delay=2000 conns=9000 ;;
    quick16) delay=0 conns=16 ;;
    quick128) delay=0 conns=128 ;;
    quick1) delay=0 conns=1 ;;
    many) delay=2000 conns=10000 ;;
    *) echo "http_async_bench: unknown point $point" >&2; exit 2 ;;
  esac
  for _ in $(seq "$reps"); do
    wthreads=$(( conns < 2 ? 1 : 2 ))
    run_point "$point" new "$new" "$delay" "$conns" "$wthreads" "$kind"
    [[ -n $other ]] && run_point "$point" other "$other" "$delay" "$conns" "$wthreads" "$kind"
  done
done
load_end=$(cut -d' ' -f1 /proc/loadavg)

python3 - "$results" "$load_start" "$load_end" "${other:+yes}" <<'EOF'
import statistics, sys
vals = {}
for line in open(sys.argv[1]):
    point, label, key, v = line.split()
    vals.setdefault((point, label, key), []).append(float(v))
med = lambda p, l, k: statistics.median(vals[(p, l, k)])
print(f"\n== medians (load average {sys.argv[2]} at start, {sys.argv[3]} at end)")
print(f"{'point':<9} {'binary':<6} {'calls/s':>9} {'p99 ms':>9} {'CPU us':>6} {'threads':>7} {'peak MiB':>8} "
      f"{'rest MiB':>8} {'after 3 s':>9} {'fds':>6} {'non-2xx':>8} {'sock err':>8} {'held':>6} {'console/calls':>13}")
points = []
for (p, l, k) in vals:
    if (p, l) not in points:
        points.append((p, l))
for p, l in points:
    print(f"{p:<9} {l:<6} {med(p, l, 'rps'):>9,.0f} {med(p, l, 'p99'):>9.1f} {med(p, l, 'cpu_us'):>6.0f} {med(p, l, 'threads'):>7.0f} "
          f"{med(p, l, 'peak_mib'):>8.1f} {med(p, l, 'rest_mib'):>8.1f} {med(p, l, 'after_mib'):>9.1f} {med(p, l, 'fds'):>6.0f} "
          f"{med(p, l, 'non2xx'):>8.0f} {med(p, l, 'sockerr'):>8.0f} {med(p, l, 'console_held'):>6.0f} "
          f"{med(p, l, 'console_share'):>13.3f}")
if sys.argv[4:] and sys.argv[4] == "yes":
    print("\nnew / other, calls/s, run by run:")
    for p in dict.fromkeys(p for p, _ in points):
        a, b = vals.get((p, "new", "rps")), vals.get((p, "other", "rps"))
        if a and b:
            r = [x / y for x, y in zip(a, b) if y > 0]
            if r:
                print(f"  {p:<9} median {statistics.median(r):.2f} (runs: {', '.join(f'{x:.2f}' for x in r)})")
EOF
