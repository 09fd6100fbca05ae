// SPDX-License-Identifier: Apache-2.0
// The HTTP/2 console stand-in of bench/http_async_bench.sh: the answers of
// bench/delay_console (a one-site sites list, held for a set delay), over
// TLS with ALPN "h2" only, so that a client must multiplex its requests as
// streams of a few connections. Prints its URL and then the size of its
// answer's body on standard output; on SIGTERM or SIGINT prints how many
// requests it answered, how many it held at most at one time, over how
// many connections they came, the most streams one connection had open at
// once, the RST_STREAM codes of streams that did not end cleanly, and how
// the connections ended (a GOAWAY's code, an error, or simply closed).
//
//   node h2_console.mjs --cert FILE --key FILE [--delay-ms N]
import http2 from 'node:http2';
import { readFileSync } from 'node:fs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const delay = Number(option('--delay-ms', '0'));
const body = Buffer.from('{"sites":[{"site":{"id":"s-1","host":"shop.example","app":"woocommerce"},'
  + '"server_name":"web-1","last_seen_at":"2025-01-01T00:00:00Z",'
  + '"stats":{"requests":1200,"p95_ms":340.5,"avg_ms":120,"error_rate":0.01,"db_share":0.4}}]}');

let answered = 0;
let held = 0;
let heldMost = 0;
let connections = 0;
let streamsMost = 0;     // the most streams open on one connection at once
const resets = {};       // RST_STREAM codes of streams that did not end cleanly
const closes = {};       // how connections ended: "goaway <code>", "error <code>", "closed"
const count = (table, key) => { table[key] = (table[key] || 0) + 1; };

const server = http2.createSecureServer({
  cert: readFileSync(option('--cert')),
  key: readFileSync(option('--key')),
  // The client's limit per connection decides; the stand-in takes any.
  settings: { maxConcurrentStreams: 100000 },
});
server.on('session', (session) => {
  connections += 1;
  let open = 0;
  let ended = 'closed';
  session.on('stream', (stream) => {
    open += 1;
    if (open > streamsMost) streamsMost = open;
    stream.on('close', () => {
      open -= 1;
      if (stream.rstCode) count(resets, stream.rstCode);
    });
  });
  session.on('goaway', (code) => { ended = `goaway ${code}`; });
  session.on('error', (e) => { ended = `error ${e.code}`; });
  session.on('close', () => count(closes, ended));
});
server.on('stream', (stream) => {
  held += 1;
  if (held > heldMost) heldMost = held;
  stream.on('error', () => {});
  const answer = () => {
    held -= 1;
    if (stream.destroyed) return;
    stream.respond({ ':status': 200, 'content-type': 'application/json', 'content-length': body.length });
    stream.end(body);
    answered += 1;
  };
  if (delay > 0) setTimeout(answer, delay); else answer();
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`https://127.0.0.1:${server.address().port}\n${body.length}\n`);
});
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    process.stderr.write(`h2_console: answered ${answered}, held at most ${heldMost} at once, `
      + `over ${connections} connections, at most ${streamsMost} streams on one; `
      + `resets ${JSON.stringify(resets)}, connections ended ${JSON.stringify(closes)}\n`);
    process.exit(0);
  });
}
