# SPDX-License-Identifier: Apache-2.0
# The tools/call that the wrk bench scripts send and the reading of wrk's
# output, shared by bench/http_async_bench.sh and bench/nginx_compare.sh.
# Source it after lib.sh (it writes into $work). Sets call_lua, the wrk
# script to pass with -s.

call_lua=$work/call.lua
cat >"$call_lua" <<'EOF'
-- tools/call of tarvok_sites, each request with the next token of a rotating
-- set, so that no token has more than a few requests in flight.
local body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarvok_sites","arguments":{}}}'
local headers = { ["Content-Type"] = "application/json" }
local n = 0
local threads = 0

function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end

function request()
  n = n + 1
  headers["Authorization"] = "Bearer bench-" .. tostring(tid) .. "-" .. tostring(n % 4096)
  return wrk.format("POST", "/mcp", headers, body)
end
EOF

# wrk's output (with --latency) to "rps p99_ms non2xx socket_errors requests".
wrk_figures() {
  awk '/^Requests\/sec/ { rps = $2 }
       $1 == "99%" { v = $2; f = 1
                     if (v ~ /us$/) f = 0.001; else if (v ~ /ms$/) f = 1; else if (v ~ /s$/) f = 1000
                     sub(/[a-z]+$/, "", v); p99 = v * f }
       / requests in / { calls = $1 }
       /Non-2xx/ { bad = $NF }
       /Socket errors/ { gsub(/,/, ""); errs = $4 + $6 + $8 + $10 }
       END { printf "%s %.3f %d %d %d\n", rps, p99, bad, errs, calls }' "$1"
}
