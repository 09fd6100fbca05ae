#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whether connections that send their requests a byte now and then can lock
# new clients out of HTTP mode when descriptors run short.
#
# The server runs with a descriptor limit of BENCH_FILES (default 2,048).
# BENCH_CONNECTIONS connections (default 2,100, more than the limit allows)
# each send a request header with Content-Length: 100000 (or, with
# BENCH_TRICKLE=header, half a header) and then one byte every 2 s. Once
# they are all open, 20 new clients each send a ping on a connection of
# their own, one after another.
#
# Prints each new client's time to its answer (median and max), and how many
# failed (no answer within 40 s, past the 30 s body limit).
#
# Usage: bench/slow_senders.sh BUILD-DIR [BINARY]
set -euo pipefail

build=${1:?usage: slow_senders.sh BUILD-DIR [BINARY]}
bin=${2:-$build/tarvok-mcp}
[[ -x $bin ]] || { echo "slow_senders: missing $bin" >&2; exit 2; }
ulimit -n "$(ulimit -Hn)"

source "$(dirname "$0")/lib.sh"

files=${BENCH_FILES:-2048}
port=$(free_port)
(ulimit -n "$files"; ulimit -Hn "$files"
 exec env TARVOK_HTTP_ADDR=127.0.0.1:$port TARVOK_URL=http://127.0.0.1:9 "$bin") 2>"$work/server.log" &
server=$!
pids+=("$server")
wait_port "$port"

python3 - "$port" "${BENCH_CONNECTIONS:-2100}" "${BENCH_TRICKLE:-body}" <<'PY'
import socket, statistics, sys, threading, time

port, conns, trickle = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
if trickle == "header":
    first = b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bea"
else:
    first = (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t\r\n"
             b"Content-Length: 100000\r\n\r\n{")
ping = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
ping_request = (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer p\r\n"
                b"Content-Length: %d\r\n\r\n" % len(ping)) + ping

held = []
for _ in range(conns):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(first)
    held.append(s)

stop = False
def trickler():
    while not stop:
        time.sleep(2)
        for s in held:
            try:
                s.send(b" ")
            except OSError:
                pass
threading.Thread(target=trickler, daemon=True).start()
time.sleep(2)  # the slow senders have been at it for a while

times, failed = [], 0
for _ in range(20):
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=40)
        s.sendall(ping_request)
        got = b""
        while b'"result"' not in got:
            chunk = s.recv(4096)
            if not chunk:
                raise OSError("closed")
            got += chunk
        s.close()
        times.append((time.monotonic() - start) * 1000)
    except OSError:
        failed += 1
stop = True
open_ = 0
for s in held:
    try:
        s.setblocking(False)
        s.recv(1)
    except BlockingIOError:
        open_ += 1
    except OSError:
        pass
print("%d slow senders (%s); new clients: %d answered, %d failed; median %.0f ms, max %.0f ms; "
      "slow senders still open: %d" %
      (conns, trickle, len(times), failed, statistics.median(times) if times else float("nan"),
       max(times) if times else float("nan"), open_))
PY
