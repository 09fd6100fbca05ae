#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# An agent's parallel tool calls, and the sequential calls and the start they
# must not slow down, for one tarvok-mcp or for two side by side (A/B: each
# measurement runs on one binary, then the other, in turn).
#
# Usage: bench/parallel_bench.sh BUILD-DIR [OTHER-BINARY]
#   BUILD-DIR holds tarvok-mcp, bench/delay_console, bench/fake_console and
#   bench/stdio_timer (configured with -DTARVOK_BENCH=ON).
#
# For each binary, every figure a median:
#   burst5_ms    five tools/call written at once over standard input and
#                output, on a console stand-in that holds each answer 1 s:
#                the time to the fifth answer (BENCH_ROUNDS rounds)
#   batch10_ms   one HTTP POST of a batch of ten tools/call on a stand-in
#                that holds each answer 200 ms: the POST's time (BENCH_ROUNDS)
#   seq_us       2,000 sequential tools/call over standard input and output
#                on a stand-in that answers at once: microseconds a call
#                (the median of BENCH_RUNS processes' medians of 3 rounds)
#   cold_ms      start to the end of the answer to one initialize line
#                (BENCH_RUNS processes of 30 starts each, median of medians)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

build=${1:?usage: bench/parallel_bench.sh BUILD-DIR [OTHER-BINARY]}
bins=("$build/tarvok-mcp")
[[ -n ${2:-} ]] && bins+=("$2")
rounds=${BENCH_ROUNDS:-7}
runs=${BENCH_RUNS:-5}
timer=$build/bench/stdio_timer

# Starts a stand-in; prints its URL.
start_console() {  # name, arguments...
  local name=$1
  shift
  "$@" >"$work/$name.url" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do
    [[ -s $work/$name.url ]] && break
    sleep 0.05
  done
  head -n1 "$work/$name.url"
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
value() { awk -v k="$1" '$1==k {print $2}'; }

slow=$(start_console slow "$build/bench/delay_console" --delay-ms 1000)
held=$(start_console held "$build/bench/delay_console" --delay-ms 200)
fast=$(start_console fast "$build/bench/fake_console")

batch='['
for i in $(seq 1 10); do
  batch+="{\"jsonrpc\":\"2.0\",\"id\":$i,\"method\":\"tools/call\",\"params\":{\"name\":\"tarvok_sites\",\"arguments\":{}}}"
  [[ $i -lt 10 ]] && batch+=','
done
batch+=']'

for b in "${!bins[@]}"; do
  bin=${bins[$b]}
  port=$(free_port)
  TARVOK_HTTP_ADDR=127.0.0.1:$port TARVOK_URL=$held "$bin" 2>/dev/null &
  pids+=($!)
  http_pid[$b]=$!
  http_port[$b]=$port
  wait_port "$port"
done

for b in "${!bins[@]}"; do : >"$work/burst.$b" >"$work/batch.$b" >"$work/seq.$b" >"$work/cold.$b"; done
for r in $(seq "$rounds"); do
  for b in "${!bins[@]}"; do
    TARVOK_TOKEN=t TARVOK_URL=$slow "$timer" burst 5 1 "${bins[$b]}" |
      value all_answered_ms_median >>"$work/burst.$b"
    curl -s -o "$work/batch.out" -w '%{time_total}\n' -H 'Authorization: Bearer t' \
      -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
      -d "$batch" "http://127.0.0.1:${http_port[$b]}/mcp" |
      awk '{print $1 * 1000}' >>"$work/batch.$b"
    grep -q '"id":10,"result"' "$work/batch.out" || { echo "the batch failed: $(head -c 300 "$work/batch.out")" >&2; exit 1; }
  done
done
for r in $(seq "$runs"); do
  for b in "${!bins[@]}"; do
    TARVOK_TOKEN=t TARVOK_URL=$fast "$timer" calls 2000 3 "${bins[$b]}" tarvok_sites '{}' |
      value us_per_call_median >>"$work/seq.$b"
    TARVOK_TOKEN=t TARVOK_URL=$fast "$timer" cold 30 "${bins[$b]}" |
      value initialize_ms_median >>"$work/cold.$b"
  done
done

printf '%-10s' figure
for b in "${!bins[@]}"; do printf ' %14s' "$(basename "$(dirname "${bins[$b]}")")"; done
echo
for f in burst batch seq cold; do
  case $f in
    burst) name=burst5_ms ;;
    batch) name=batch10_ms ;;
    seq) name=seq_us ;;
    cold) name=cold_ms ;;
  esac
  printf '%-10s' "$name"
  for b in "${!bins[@]}"; do printf ' %14s' "$(median <"$work/$f.$b")"; done
  echo
done
