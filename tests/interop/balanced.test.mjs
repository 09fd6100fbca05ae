// SPDX-License-Identifier: Apache-2.0
// HTTP mode as operators deploy it: three instances that share one Redis for
// the demo count, behind nginx balancing round robin. The SDK v2 client,
// pinned to the stateless revision 2026-07-28, must be served by all three
// without noticing, and the demo account's 30 requests a minute must hold
// across them. nginx and redis-server come from Debian (scripts/setup); both
// run as children of this test, on loopback, with their files in a
// temporary directory.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { startFakeConsole } from './fake-console.mjs';
import { binary, CLOUD_TOOLS, PROMPTS, SITES_HEADER, textOf, lines, freePort } from './expected.mjs';

const INSTANCES = 3;
const children = [];
let dir;
let console_;
let endpoint;
const logs = [];  // each instance's standard error

// A program from PATH or the system directories, where Debian puts nginx.
function program(name) {
  const dirs = [...(process.env.PATH ?? '').split(':'), '/usr/sbin', '/usr/local/sbin', '/sbin'];
  const found = dirs.map((d) => path.join(d, name)).find((p) => p.startsWith('/') && existsSync(p));
  if (!found) throw new Error(`${name} is not installed; run scripts/setup`);
  return found;
}

function start(cmd, args, env, onErr) {
  const child = spawn(cmd, args, { env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', onErr ?? (() => {}));
  children.push(child);
  return child;
}

async function until(check, what) {
  const end = Date.now() + 30000;
  for (;;) {
    try {
      if (await check()) return;
    } catch {}
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await sleep(25);
  }
}

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'tarvok-balanced-'));
  chmodSync(dir, 0o755);  // nginx's workers may run as another user
  console_ = await startFakeConsole();

  const redisPort = await freePort();
  start(program('redis-server'), ['--port', String(redisPort), '--bind', '127.0.0.1', '--save', '',
    '--appendonly', 'no', '--dir', dir]);

  const ports = [];
  for (let i = 0; i < INSTANCES; i++) {
    const port = await freePort();
    ports.push(port);
    logs.push('');
    start(binary, [], {
      TARVOK_HTTP_ADDR: `127.0.0.1:${port}`,
      TARVOK_URL: console_.url,
      TARVOK_DEMO_TOKEN: 'demo-secret',
      TARVOK_REDIS_URL: `redis://127.0.0.1:${redisPort}`,
      TARVOK_TRUSTED_PROXIES: '127.0.0.1',
    }, (chunk) => { logs[i] += chunk; });
  }

  const nginxPort = await freePort();
  const conf = path.join(dir, 'nginx.conf');
  writeFileSync(conf, `
worker_processes 1;
daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  upstream tarvok {
${ports.map((p) => `    server 127.0.0.1:${p};`).join('\n')}
    keepalive 8;
  }
  server {
    listen 127.0.0.1:${nginxPort};
    location / {
      proxy_pass http://tarvok;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    }
  }
}
`);
  start(program('nginx'), ['-p', dir, '-c', conf, '-e', `${dir}/error.log`]);
  endpoint = new URL(`http://127.0.0.1:${nginxPort}/mcp`);
  for (const p of ports) await until(async () => (await fetch(`http://127.0.0.1:${p}/zdrowie`)).ok, `instance ${p}`);
  await until(async () => (await fetch(new URL('/zdrowie', endpoint))).ok, 'nginx');
});

after(async () => {
  for (const c of children.reverse()) {
    if (c.exitCode === null && c.signalCode === null) {
      const gone = new Promise((resolve) => c.once('exit', resolve));
      c.kill('SIGTERM');
      await gone;
    }
  }
  await console_?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Whether an instance's last word on Redis is that it is away.
const countingAlone = (log) => log.lastIndexOf(' unavailable (') > log.lastIndexOf(' is back;');
const served = (i, mark) => logs[i].split('\n').filter((l) => l.startsWith('mcp ') && l.includes(mark)).length;

test('the pinned SDK v2 client is served by all three instances', async () => {
  const client = new Client({ name: 'tarvok-balanced', version: '1.0.0' },
    { versionNegotiation: { mode: { pin: '2026-07-28' } } });
  await client.connect(new StreamableHTTPClientTransport(endpoint, {
    requestInit: { headers: { Authorization: 'Bearer balanced-token' } },
  }));
  try {
    assert.equal(client.getNegotiatedProtocolVersion(), '2026-07-28');
    for (let i = 0; i < INSTANCES; i++) {
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), CLOUD_TOOLS);
      assert.equal(lines(textOf(await client.callTool({ name: 'tarvok_sites', arguments: {} })))[0], SITES_HEADER);
      const { prompts } = await client.listPrompts();
      assert.deepEqual(prompts.map((p) => p.name), PROMPTS);
    }
  } finally {
    await client.close();
  }
  // The client keeps the lists as long as their ttlMs allows, so it asks for
  // them once; the tool calls and the rest are spread round robin. A call-log
  // line is written at the end of its thread's loop turn, which may come just
  // after the answer left: wait for the lines first.
  const logged = () => logs.reduce((n, _, i) => n + served(i, 'narzedzie=tarvok_sites'), 0);
  await until(() => logged() >= INSTANCES, 'the call-log lines of the tool calls');
  let calls = 0;
  for (let i = 0; i < INSTANCES; i++) {
    assert.ok(served(i, 'demo=false') >= 1, `instance ${i} served nothing:\n${logs[i]}`);
    calls += served(i, 'narzedzie=tarvok_sites');
  }
  assert.equal(calls, INSTANCES);
});

test('the demo limit holds across the instances', async () => {
  // The count is per wall-clock minute; a run that crosses a minute starts
  // over, with another client address. So does a run during which an instance
  // fell back to counting alone: Redis answering later than the instances
  // wait for a count (a loaded machine, a sanitizer build) is that fallback
  // working, not the shared limit failing.
  for (let attempt = 0; attempt < 4; attempt++) {
    const client = `198.51.100.${23 + attempt}`;
    const minute = Math.floor(Date.now() / 60000);
    const logged = logs.map((l) => l.length);
    const statuses = [];
    for (let i = 0; i < 31; i++) {
      const res = await fetch(endpoint, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Forwarded-For': client },
        body: JSON.stringify({ jsonrpc: '2.0', id: i, method: 'tools/list' }),
      });
      statuses.push(res.status);
      await res.arrayBuffer();
    }
    if (Math.floor(Date.now() / 60000) !== minute) continue;
    if (logs.some((l, i) => l.slice(logged[i]).includes(' unavailable (') || countingAlone(l))) continue;
    assert.deepEqual(statuses, [...Array(30).fill(200), 429]);
    const logsShow = () => logs.every((_, i) => served(i, `demo=true adres=${client}`) >= 5);
    await until(logsShow, 'the call-log lines of the demo requests').catch(() => {});
    for (let i = 0; i < INSTANCES; i++) {
      assert.ok(served(i, `demo=true adres=${client}`) >= 5, `instance ${i}:\n${logs[i]}`);
    }
    return;
  }
  assert.fail('every run crossed a minute boundary or met Redis away');
});
