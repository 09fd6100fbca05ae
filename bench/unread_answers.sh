#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What clients that never read their answers cost HTTP mode, and whether
# others are still served meanwhile.
#
# BENCH_CONNECTIONS connections (default 2,000) each POST one batch of 100
# tools/list (about 4.8 KB in, about 0.6 MB out, any bearer token, no console
# involved) and never read. Meanwhile another client sends a ping every
# 100 ms on a connection of its own. Sampled every 100 ms for BENCH_HOLD
# seconds (default 70, past the 60 s write deadline): the server's VmRSS and
# the kernel's TCP memory (/proc/net/sockstat, all sockets of the host).
#
# Prints: peak VmRSS, peak TCP memory, the ping latencies (median, 95th and
# 99th percentiles, max), and VmRSS and TCP memory at the end of the hold.
#
# Usage: bench/unread_answers.sh BUILD-DIR [BINARY]
#   BINARY defaults to BUILD-DIR/tarvok-mcp; give another to compare.
set -euo pipefail

build=${1:?usage: unread_answers.sh BUILD-DIR [BINARY]}
bin=${2:-$build/tarvok-mcp}
[[ -x $bin ]] || { echo "unread_answers: missing $bin" >&2; exit 2; }
ulimit -n "$(ulimit -Hn)"

source "$(dirname "$0")/lib.sh"

port=$(free_port)
TARVOK_HTTP_ADDR=127.0.0.1:$port TARVOK_URL=http://127.0.0.1:9 "$bin" 2>"$work/server.log" &
server=$!
pids+=("$server")
wait_port "$port"

python3 - "$port" "$server" "${BENCH_CONNECTIONS:-2000}" "${BENCH_HOLD:-70}" <<'EOF'
import socket, statistics, sys, threading, time

port, pid, conns, hold = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
batch = "[" + ",".join('{"jsonrpc":"2.0","id":%d,"method":"tools/list"}' % i for i in range(100)) + "]"
request = ("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\n"
           "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(batch), batch)).encode()
ping = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
ping_request = ("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer p\r\n"
                "Content-Length: %d\r\n\r\n" % len(ping)).encode() + ping

def rss_mib():
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0

def tcp_mem_mib():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                parts = line.split()
                return int(parts[parts.index("mem") + 1]) * 4096 / 2**20
    return 0.0

stop = False
pings = []
def pinger():
    while not stop:
        start = time.monotonic()
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(ping_request)
            got = b""
            while b'"result"' not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            s.close()
            pings.append((time.monotonic() - start) * 1000)
        except OSError:
            pings.append(float("inf"))
        time.sleep(0.1)

samples = []
def sampler():
    while not stop:
        samples.append((time.monotonic(), rss_mib(), tcp_mem_mib()))
        time.sleep(0.1)

rest = rss_mib()
threading.Thread(target=sampler, daemon=True).start()
threading.Thread(target=pinger, daemon=True).start()
t0 = time.monotonic()
held = []
for _ in range(conns):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    held.append(s)
print("connections opened in %.1f s" % (time.monotonic() - t0))
time.sleep(max(0.0, hold - (time.monotonic() - t0)))
stop = True
time.sleep(0.3)
finite = sorted(p for p in pings if p != float("inf"))
print("VmRSS at rest %.0f MiB, peak %.0f MiB, at the end %.0f MiB" %
      (rest, max(r for _, r, _ in samples), samples[-1][1]))
print("TCP memory of the host: peak %.0f MiB, at the end %.0f MiB" %
      (max(m for _, _, m in samples), samples[-1][2]))
if finite:
    print("pings: %d answered, %d failed; median %.1f ms, p95 %.1f ms, p99 %.1f ms, max %.1f ms" %
          (len(finite), len(pings) - len(finite), statistics.median(finite),
           finite[int(0.95 * (len(finite) - 1))], finite[int(0.99 * (len(finite) - 1))],
           finite[-1]))
for s in held:
    s.close()
EOF
