#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CPU a call of tarvok-mcp beside nginx proxying the same request to the same
# console stand-in: what a plain HTTP hop costs on this machine, measured the
# same way, in the same run.
#
# The serving process is pinned to CPU 1 and wrk and bench/delay_console to
# CPU 0 (taskset), so the load generator and the stand-in never take the
# server's core, and the server's CPU time is its own. Each run starts a
# fresh server, sends tools/call of tarvok_sites under wrk (each request with
# the next of 4,096 bearer tokens a wrk thread, as for
# bench/http_async_bench.sh) and reads the server's user and system time from
# /proc/PID/stat before and after. nginx runs with one worker, as the user
# running this script, with a configuration, pid file, logs and temporary
# folders of its own in a scratch folder; it forwards the POST to the stand-in
# over HTTP/1.1 with upstream keep-alive (its idle cache as large as the
# connections, no limit of requests a connection on either side). Both
# servers write one log line a request to /dev/null: tarvok-mcp its call log
# on standard error, nginx its access log. The stand-in answers any path with
# the same sites list.
#
# Points (the stand-in holds every answer for the delay):
#   held     2,048 connections, console 200 ms, BENCH_HELD_SECONDS (default 15)
#   slow9k   9,000 connections, console 2 s, BENCH_SLOW_SECONDS (default 60)
# BENCH_HELD_CONNS and BENCH_SLOW_CONNS change the connections, for short
# trial runs.
#
# With BENCH_STRACE=N, each run also counts the server's system calls with
# `strace -c -f` for N seconds from the 4th second of the run, and prints
# them a call: divided by the calls answered in that time (tarvok-mcp
# writes the request to the stand-in, a plain http console at 127.0.0.1, and
# the answer with one sendmsg each; nginx writes them with one writev each).
# strace slows the
# server down, so the run's other figures then mean nothing; the counts a
# call do not depend on the load.
#
# With BENCH_PERF=N, each run is sampled with `perf record` (Debian package
# linux-perf, which `bash scripts/setup --bench` installs) for N seconds from
# the 4th second of the run, about 1,000 samples a second of the serving
# process only, and the script prints where the server's CPU went: the
# samples by shared object (the program, libc, libcurl, the kernel, ...) and
# the top functions by their own samples. BENCH_PERF_GRAPH=dwarf also
# records call graphs (--call-graph dwarf; fp works too) and then also
# prints the top functions counting what they call. BENCH_PERF_TOP (default
# 25) is the number of functions shown. BENCH_PERF_DIR keeps the profiles
# (POINT-SERVER-RUN.data, the printed report beside each as .txt) for
# `perf report -i`, with the binaries they saw in perf's build-id cache
# (~/.debug); without it they go in the scratch folder and are removed. perf
# runs on CPU 0, but taking the samples (with dwarf, copying each sample's
# stack) costs the server some of its own CPU, so CPU a call reads somewhat
# high in a sampled run. The kernel's share is seen only as root or with
# kernel.perf_event_paranoid at 1 or below. BENCH_PERF and BENCH_STRACE do
# not go together.
#
# Usage: bench/nginx_compare.sh BUILD-DIR
#   BUILD-DIR holds tarvok-mcp and bench/delay_console (-DTARVOK_BENCH=ON).
# Environment: BENCH_REPS (default 3) runs of each server a point, taken in
#   turn; BENCH_POINTS (default "held slow9k"); NGINX (default
#   /usr/sbin/nginx).
# Prints one line a run and a table of medians with the ratios at the end.
# CPU a call is the server's user plus system time over the run divided by
# the answers with status 200.
set -euo pipefail

build=${1:?usage: nginx_compare.sh BUILD-DIR}
reps=${BENCH_REPS:-3}
points=${BENCH_POINTS:-held slow9k}
nginx=${NGINX:-/usr/sbin/nginx}
tarvok=$build/tarvok-mcp
console_bin=$build/bench/delay_console
for f in "$tarvok" "$console_bin" "$nginx"; do
  [[ -x $f ]] || { echo "nginx_compare: missing $f (build with -DTARVOK_BENCH=ON)" >&2; exit 2; }
done
for tool in wrk taskset; do
  command -v "$tool" >/dev/null || { echo "nginx_compare: $tool is not installed" >&2; exit 2; }
done
[[ $(nproc) -ge 2 ]] || { echo "nginx_compare: needs two CPUs" >&2; exit 2; }

# wrk, the server and the stand-in each hold one descriptor a connection,
# the server two (the caller's and the console's).
ulimit -n "$(ulimit -Hn)"

source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/wrk_call.sh"
results=$work/results  # "point server key value" lines
declare -A runs_of=()   # runs so far a point and server, to name the profiles

# Starts the stand-in on CPU 0 with the given delay; sets console_pid and
# console_port.
start_console() {
  : >"$work/console.out"
  : >"$work/console.err"
  taskset -c 0 "$console_bin" --delay-ms "$1" >"$work/console.out" 2>"$work/console.err" &
  console_pid=$!
  pids+=("$console_pid")
  for _ in $(seq 200); do [[ $(wc -l <"$work/console.out") -ge 2 ]] && break; sleep 0.05; done
  console_port=$(sed -n '1s/.*://p' "$work/console.out")
  [[ -n $console_port ]] || { echo "nginx_compare: the stand-in did not start" >&2; exit 1; }
}

# Starts tarvok-mcp on CPU 1; sets server_pid (the serving process) and
# server_port.
start_tarvok() {
  server_port=$(free_port)
  env TARVOK_HTTP_ADDR="127.0.0.1:$server_port" TARVOK_URL="http://127.0.0.1:$console_port" \
    taskset -c 1 "$tarvok" 2>/dev/null &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$server_port"
}

# Starts nginx on CPU 1 with one worker; sets server_pid to the worker's and
# server_port. The backlog is the one tarvok-mcp's listener asks for
# (SOMAXCONN).
start_nginx() {
  server_port=$(free_port)
  local conf=$work/nginx
  rm -rf "$conf"
  mkdir -p "$conf/temp"
  local user=""
  # Only a master started as root switches its workers to another user.
  [[ $(id -u) == 0 ]] && user="user $(id -un) $(id -gn);"
  cat >"$conf/nginx.conf" <<EOF
$user
worker_processes 1;
worker_rlimit_nofile $(ulimit -n);
daemon off;
pid $conf/nginx.pid;
error_log $conf/error.log warn;
events {
  worker_connections $(ulimit -n);
}
http {
  access_log /dev/null;
  client_body_temp_path $conf/temp/body;
  proxy_temp_path $conf/temp/proxy;
  fastcgi_temp_path $conf/temp/fastcgi;
  uwsgi_temp_path $conf/temp/uwsgi;
  scgi_temp_path $conf/temp/scgi;
  keepalive_requests 1000000000;
  keepalive_timeout 75s;
  upstream console {
    server 127.0.0.1:$console_port;
    keepalive 65536;
    keepalive_requests 1000000000;
  }
  server {
    listen 127.0.0.1:$server_port backlog=$(cat /proc/sys/net/core/somaxconn);
    location / {
      proxy_pass http://console;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
EOF
  taskset -c 1 "$nginx" -p "$conf" -e "$conf/error.log" -c "$conf/nginx.conf" 2>>"$conf/error.log" &
  local master=$!
  pids+=("$master")
  wait_port "$server_port"
  server_pid=""
  for _ in $(seq 100); do
    server_pid=$(cat "/proc/$master/task/$master/children" 2>/dev/null | awk '{ print $1 }')
    [[ -n $server_pid ]] && break
    sleep 0.05
  done
  [[ -n $server_pid ]] || { echo "nginx_compare: nginx started no worker" >&2; cat "$conf/error.log" >&2; exit 1; }
  pids+=("$server_pid")
  nginx_master=$master
}

# The profiles of BENCH_PERF: perf is there and can sample a process here.
perf_setup() {
  [[ $BENCH_PERF =~ ^[1-9][0-9]*$ ]] || { echo "nginx_compare: BENCH_PERF is a number of seconds, not '$BENCH_PERF'" >&2; exit 2; }
  [[ -z ${BENCH_STRACE:-} ]] || { echo "nginx_compare: BENCH_PERF and BENCH_STRACE do not go together (strace slows the server the profile would show)" >&2; exit 2; }
  command -v perf >/dev/null || { echo "nginx_compare: BENCH_PERF needs perf (apt install linux-perf)" >&2; exit 2; }
  perf_dir=${BENCH_PERF_DIR:-$work/perf}
  mkdir -p "$perf_dir"
  perf_record=(perf record -F 999)
  [[ -n ${BENCH_PERF_GRAPH:-} ]] && perf_record+=(--call-graph "$BENCH_PERF_GRAPH")
  # Profiles kept for later carry the binaries they saw in perf's build-id
  # cache, so that they still read after a rebuild; scratch ones need not.
  [[ -z ${BENCH_PERF_DIR:-} ]] && perf_record+=(--no-buildid-cache)
  if ! "${perf_record[@]}" -o "$work/probe.data" -- true >"$work/probe.log" 2>&1; then
    echo "nginx_compare: perf record does not work on this machine (kernel.perf_event_paranoid is $(cat /proc/sys/kernel/perf_event_paranoid 2>/dev/null || echo unknown)); it said:" >&2
    cat "$work/probe.log" >&2
    exit 2
  fi
  if [[ $(id -u) != 0 && $(cat /proc/sys/kernel/perf_event_paranoid) -gt 1 ]]; then
    echo "nginx_compare: kernel.perf_event_paranoid is above 1: the profiles leave out the kernel's share" >&2
  fi
}

# Samples the serving process for a few seconds of a run, from its 4th
# second: profile file, seconds.
perf_sample() {
  sleep 4
  if ! taskset -c 0 "${perf_record[@]}" -p "$server_pid" -o "$1" -- sleep "$2" >"$work/perf.log" 2>&1; then
    echo "nginx_compare: perf record failed:" >&2
    cat "$work/perf.log" >&2
  fi
}

# Prints where a profile's samples went, and keeps the text beside it:
# profile file, title. Lines are cut at 200 characters, as C++ names of
# templates run to thousands; `perf report -i` on a kept profile has them
# whole.
perf_print() {
  local data=$1 top=${BENCH_PERF_TOP:-25}
  [[ -s $data ]] || return 0
  local report=(perf report -i "$data" --stdio -g none)
  local by_dso
  by_dso=$("${report[@]}" --no-children --sort dso --percent-limit 0.5 2>/dev/null)
  {
    echo "== $2: $(sed -n 's/^# Samples: //p' <<<"$by_dso" | head -n 1) in $BENCH_PERF s"
    echo "-- samples by shared object"
    sed '/^#/d; /^$/d' <<<"$by_dso"
    echo "-- top $top functions, own samples"
    "${report[@]}" --no-children --sort dso,sym 2>/dev/null | sed '/^#/d; /^$/d' | head -n "$top" | cut -c 1-200 || true
    if [[ -n ${BENCH_PERF_GRAPH:-} ]]; then
      echo "-- top $top functions with what they call (children, self)"
      "${report[@]}" --children --sort dso,sym 2>/dev/null | sed '/^#/d; /^$/d' | head -n "$top" | cut -c 1-200 || true
    fi
  } >"${data%.data}.txt"
  cat "${data%.data}.txt" >&2
}

# System calls of the serving process a call, over a few seconds of a run:
# server, seconds.
count_syscalls() {
  sleep 4
  timeout -s INT "$2" strace -c -f -p "$server_pid" -o "$work/strace.out" >/dev/null 2>&1 || true
  local answer_call=sendmsg per_call=2
  [[ $1 == nginx ]] && answer_call=writev
  awk -v a="$answer_call" -v k="$per_call" -v s="$1" '
    $NF == a { n = $4 / k }
    $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { calls[$NF] = $4; all += $4 }
    END {
      if (n == 0) { print s ": no " a " counted" > "/dev/stderr"; exit }
      line = sprintf("%s system calls a call (%d answers):", s, n)
      for (c in calls) if (calls[c] / n >= 0.01) line = line sprintf(" %s %.2f", c, calls[c] / n)
      print line sprintf("; all %.2f", all / n) > "/dev/stderr"
    }' "$work/strace.out"
}

note() { echo "$1 $2 $3 $4" >>"$results"; }

# One wrk run against a fresh server: point, server (tarvok or nginx), delay,
# connections, seconds.
run_point() {
  local point=$1 server=$2 delay=$3 conns=$4 secs=$5
  start_console "$delay"
  "start_$server"
  local cpu0 cpu_used
  cpu0=$(cpu_us "$server_pid")
  taskset -c 0 wrk -t2 -c"$conns" -d"${secs}s" --latency --timeout 10s -s "$call_lua" \
    "http://127.0.0.1:$server_port/mcp" >"$work/wrk.out" 2>&1 &
  local wrk_pid=$!
  [[ -n ${BENCH_STRACE:-} ]] && count_syscalls "$server" "$BENCH_STRACE"
  local profile=""
  if [[ -n ${BENCH_PERF:-} ]]; then
    runs_of[$point-$server]=$(( ${runs_of[$point-$server]:-0} + 1 ))
    profile=$perf_dir/$point-$server-${runs_of[$point-$server]}.data
    perf_sample "$profile" "$BENCH_PERF"
  fi
  wait "$wrk_pid" || true
  cpu_used=$(( $(cpu_us "$server_pid") - cpu0 ))
  if [[ $server == nginx ]]; then stop "$nginx_master"; else stop "$server_pid"; fi
  stop "$console_pid"
  local answered
  answered=$(awk '/answered/ { gsub(/,/, ""); a = $3 } END { print a + 0 }' "$work/console.err")
  local rps p99 bad errs calls ok us_per_call
  read -r rps p99 bad errs calls < <(wrk_figures "$work/wrk.out")
  ok=$(( calls - bad ))
  us_per_call=$(awk -v c="$cpu_used" -v n="$ok" 'BEGIN { printf "%.1f", (n > 0 ? c / n : 0) }')
  printf '%-7s %-6s %5d conns  %9s calls/s  p99 %9.1f ms  cpu %6.1f us/call  non-2xx %d  socket errors %d  console answered %d\n' \
    "$point" "$server" "$conns" "$rps" "$p99" "$us_per_call" "$bad" "$errs" "$answered" >&2
  if (( ok == 0 )); then
    echo "nginx_compare: no answer with status 200; wrk said:" >&2
    cat "$work/wrk.out" >&2
  fi
  note "$point" "$server" rps "$rps"
  note "$point" "$server" p99 "$p99"
  note "$point" "$server" cpu_us "$us_per_call"
  note "$point" "$server" bad "$(( bad + errs ))"
  if [[ -n $profile ]]; then perf_print "$profile" "$point $server, run ${runs_of[$point-$server]}"; fi
}

[[ -n ${BENCH_PERF:-} ]] && perf_setup
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
load_start=$(cut -d' ' -f1 /proc/loadavg)
for point in $points; do
  case $point in
    held) delay=200 conns=${BENCH_HELD_CONNS:-2048} secs=${BENCH_HELD_SECONDS:-15} ;;
    slow9k) delay=2000 conns=${BENCH_SLOW_CONNS:-9000} secs=${BENCH_SLOW_SECONDS:-60} ;;
    *) echo "nginx_compare: unknown point $point" >&2; exit 2 ;;
  esac
  if [[ -n ${BENCH_PERF:-} ]] && (( BENCH_PERF + 4 > secs )); then
    echo "nginx_compare: BENCH_PERF=$BENCH_PERF outlasts the $secs s runs of $point; the profiles take in the idle end" >&2
  fi
  for _ in $(seq "$reps"); do
    run_point "$point" tarvok "$delay" "$conns" "$secs"
    run_point "$point" nginx "$delay" "$conns" "$secs"
  done
done
load_end=$(cut -d' ' -f1 /proc/loadavg)

python3 - "$results" "$load_start" "$load_end" <<'EOF'
import statistics, sys
vals = {}
for line in open(sys.argv[1]):
    point, server, key, v = line.split()
    vals.setdefault((point, server, key), []).append(float(v))
med = lambda p, s, k: statistics.median(vals[(p, s, k)])
print(f"\n== medians (load average {sys.argv[2]} at start, {sys.argv[3]} at end)")
print(f"{'point':<7} {'server':<7} {'calls/s':>9} {'p99 ms':>9} {'CPU us':>7} {'failed':>7}")
for p in dict.fromkeys(p for p, _, _ in vals):
    for s in ("tarvok", "nginx"):
        print(f"{p:<7} {s:<7} {med(p, s, 'rps'):>9,.0f} {med(p, s, 'p99'):>9.1f} "
              f"{med(p, s, 'cpu_us'):>7.1f} {med(p, s, 'bad'):>7.0f}")
print("\ntarvok-mcp / nginx, median of the run-by-run ratios:")
for p in dict.fromkeys(p for p, _, _ in vals):
    parts = []
    for key, name in (("cpu_us", "CPU a call"), ("rps", "calls/s"), ("p99", "p99")):
        a, b = vals[(p, "tarvok", key)], vals[(p, "nginx", key)]
        r = [x / y for x, y in zip(a, b) if y > 0]
        if r:
            parts.append(f"{name} {statistics.median(r):.2f} ({', '.join(f'{x:.2f}' for x in r)})")
    print(f"  {p:<7} " + "; ".join(parts))
EOF
