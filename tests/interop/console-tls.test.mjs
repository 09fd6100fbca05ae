// SPDX-License-Identifier: Apache-2.0
// The console client against consoles over TLS, trusted through
// TARVOK_CONSOLE_CA_FILE: one that offers HTTP/2 (ALPN), where the calls of
// many agents at once travel as streams of a few connections, and one that
// speaks HTTP/1.1 only, where each call in flight has a connection of its own
// as before. The consoles hold every answer until all the calls have arrived,
// so every call is in flight at the same time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http2 from 'node:http2';
import https from 'node:https';
import net from 'node:net';
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { sitesAnswer } from './fake-console.mjs';
import { binary, SITES_HEADER, textOf, lines, freePort } from './expected.mjs';

let dir;
let tls;

// A throwaway certificate for 127.0.0.1, made for this run only.
before(() => {
  dir = mkdtempSync(join(tmpdir(), 'tarvok-console-tls-'));
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', key, '-out', cert], { stdio: 'ignore' });
  tls = { key: readFileSync(key), cert: readFileSync(cert), certFile: cert };
});

const children = [];
after(() => {
  children.forEach((c) => c.kill('SIGKILL'));
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Answers GET /console/v1/sites once `hold` requests are waiting; counts the
// TLS connections it accepted and the HTTP versions it was spoken to in.
async function startConsole(create, hold) {
  const seen = { connections: 0, requests: 0, versions: new Set() };
  const waiting = [];
  const server = create({ key: tls.key, cert: tls.cert }, (req, res) => {
    seen.requests += 1;
    seen.versions.add(req.httpVersion);
    waiting.push(() => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(sitesAnswer));
    });
    if (waiting.length >= hold) waiting.splice(0).forEach((answer) => answer());
  });
  server.on('secureConnection', () => { seen.connections += 1; });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    url: `https://127.0.0.1:${server.address().port}`,
    seen,
    close: () => new Promise((resolve) => { server.close(resolve); server.closeAllConnections?.(); }),
  };
}

async function startServer(consoleUrl) {
  const addr = `127.0.0.1:${await freePort()}`;
  const child = spawn(binary, [], {
    env: { PATH: process.env.PATH, TARVOK_HTTP_ADDR: addr, TARVOK_URL: consoleUrl,
      TARVOK_CONSOLE_CA_FILE: tls.certFile },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  children.push(child);
  const out = { addr, child, stderr: '' };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { out.stderr += chunk; });
  // Polled, not slept on: the server is up when its health route answers.
  for (let up = false; !up;) {
    up = await fetch(`http://${addr}/zdrowie`).then((r) => r.ok, () => false);
    if (!up) await sleep(25);
  }
  return out;
}

function call(addr, i) {
  return fetch(`http://${addr}/mcp`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream',
      authorization: `Bearer agent-${i}` },
    body: JSON.stringify({ jsonrpc: '2.0', id: i, method: 'tools/call',
      params: { name: 'tarvok_sites', arguments: {} } }),
  }).then(async (r) => ({ status: r.status, body: await r.json() }));
}

const consoles = [
  {
    // More calls than one multi handle may carry as streams, and more than
    // the 100 streams libcurl allows a connection before the console's
    // settings arrive: it must not open a connection per waiting call.
    name: 'HTTP/2 by ALPN: the calls share one connection per 100 calls and I/O thread',
    create: (opts, handler) => http2.createSecureServer(opts, handler),
    version: '2.0',
    calls: 300,
    // The server runs at most four I/O threads, each with its own client.
    connections: (n) => assert.ok(n >= 1 && n <= 4 + 3, `${n} connections for 300 calls`),
  },
  {
    name: 'HTTP/1.1 over TLS: one connection per call in flight, as before',
    create: (opts, handler) => https.createServer(opts, handler),
    version: '1.1',
    calls: 64,
    connections: (n) => assert.equal(n, 64),
  },
];

for (const c of consoles) {
  test(c.name, async (t) => {
    const console_ = await startConsole(c.create, c.calls);
    const server = await startServer(console_.url);
    // A failed check must not leave the console's connections holding the run open.
    t.after(() => console_.close());
    const answers = await Promise.all(Array.from({ length: c.calls }, (_, i) => call(server.addr, i)));
    for (const a of answers) {
      assert.equal(a.status, 200, server.stderr);
      assert.equal(lines(textOf(a.body.result))[0], SITES_HEADER);
    }
    assert.equal(console_.seen.requests, c.calls);
    assert.deepEqual([...console_.seen.versions], [c.version]);
    c.connections(console_.seen.connections);
    server.child.kill('SIGTERM');
    await once(server.child, 'exit');
  });
}

test('a console certificate that is not trusted is a call that cannot reach the console', async () => {
  const console_ = await startConsole((opts, handler) => https.createServer(opts, handler), 1);
  const addr = `127.0.0.1:${await freePort()}`;
  const child = spawn(binary, [], {
    env: { PATH: process.env.PATH, TARVOK_HTTP_ADDR: addr, TARVOK_URL: console_.url },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  children.push(child);
  for (let up = false; !up;) {
    up = await fetch(`http://${addr}/zdrowie`).then((r) => r.ok, () => false);
    if (!up) await sleep(25);
  }
  const a = await call(addr, 1);
  assert.equal(a.body.result.isError, true);
  assert.match(a.body.result.content[0].text, /^cannot reach https:\/\/127\.0\.0\.1:\d+: /);
  assert.equal(console_.seen.requests, 0);
  child.kill('SIGTERM');
  await once(child, 'exit');
  await console_.close();
});

// A caller who hangs up while its call waits on an HTTP/2 console that never
// answers: the console hears of it at once, its stream ended while the
// server runs on, rather than left open until the connection closes.
test('a caller who hangs up has its console stream ended', async (t) => {
  const console_ = http2.createSecureServer({ key: tls.key, cert: tls.cert });
  const arrivals = [];
  let arrived;
  console_.on('stream', (stream) => {
    stream.on('error', () => {});
    const closed = new Promise((resolve) => stream.on('close', () => resolve(stream.rstCode)));
    arrivals.push({ closed });
    arrived?.();
  });
  console_.listen(0, '127.0.0.1');
  await once(console_, 'listening');
  t.after(() => new Promise((resolve) => console_.close(resolve)));
  const server = await startServer(`https://127.0.0.1:${console_.address().port}`);

  const [host, port] = server.addr.split(':');
  const caller = net.connect(Number(port), host);
  await once(caller, 'connect');
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call',
    params: { name: 'tarvok_sites', arguments: {} } });
  const atConsole = new Promise((resolve) => { arrived = resolve; });
  caller.write(`POST /mcp HTTP/1.1\r\nHost: ${server.addr}\r\nContent-Type: application/json\r\n`
    + 'Accept: application/json, text/event-stream\r\nAuthorization: Bearer agent-1\r\n'
    + `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  await atConsole;
  caller.destroy();
  const code = await arrivals[0].closed;
  assert.notEqual(code, http2.constants.NGHTTP2_NO_ERROR, 'the stream was cut short');
  assert.equal(server.child.exitCode, null, 'while the server runs');
  server.child.kill('SIGTERM');
  await once(server.child, 'exit');
});

// A console that resets its HTTP/2 stream in the middle of an answer: the
// call fails, and neither the metrics nor the call log take it for a 2xx.
test('an answer broken off by a stream reset is counted and logged as the failure it is', async (t) => {
  const server2 = http2.createSecureServer({ key: tls.key, cert: tls.cert });
  server2.on('stream', (stream) => {
    // destroy() resets the stream alone (RST_STREAM, INTERNAL_ERROR), with no
    // END_STREAM before it: close() would end the answer cleanly first.
    stream.on('error', () => {});
    stream.respond({ ':status': 200, 'content-type': 'application/json' });
    stream.write('{"sites":[{"id":"a"', () => stream.destroy(new Error('reset mid-answer')));
  });
  server2.listen(0, '127.0.0.1');
  await once(server2, 'listening');
  t.after(() => new Promise((resolve) => server2.close(resolve)));

  const addr = `127.0.0.1:${await freePort()}`;
  const metrics = `127.0.0.1:${await freePort()}`;
  const child = spawn(binary, [], {
    env: { PATH: process.env.PATH, TARVOK_HTTP_ADDR: addr, TARVOK_METRICS_ADDR: metrics,
      TARVOK_URL: `https://127.0.0.1:${server2.address().port}`, TARVOK_CONSOLE_CA_FILE: tls.certFile },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  children.push(child);
  t.after(() => child.kill('SIGKILL'));
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  for (let up = false; !up;) {
    up = await fetch(`http://${addr}/zdrowie`).then((r) => r.ok, () => false);
    if (!up) await sleep(25);
  }

  const a = await call(addr, 1);
  assert.equal(a.status, 200);
  assert.equal(a.body.result.isError, true, JSON.stringify(a.body));
  const scrape = await fetch(`http://${metrics}/metrics`).then((r) => r.text());
  const count = (outcome) => {
    const m = scrape.match(new RegExp(`^tarvok_mcp_console_requests_total\\{outcome="${outcome}"\\} (\\d+)`, 'm'));
    return m ? Number(m[1]) : NaN;
  };
  assert.equal(count('reset'), 1, scrape);
  assert.equal(count('2xx'), 0, scrape);
  child.kill('SIGTERM');
  await once(child, 'exit');
  const line = stderr.split('\n').find((l) => l.startsWith('mcp metoda=tools/call '));
  assert.ok(line && line.endsWith(' isError'), stderr);
});
