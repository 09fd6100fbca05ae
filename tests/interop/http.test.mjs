// SPDX-License-Identifier: Apache-2.0
// The real binary in HTTP mode, driven by the MCP TypeScript SDK's client over
// its streamable-http transport: once with the caller's own console token and
// once without any, which is served from the demo account.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { startFakeConsole, profileAnswer } from './fake-console.mjs';
import {
  binary, VERSION, CLOUD_TOOLS, PROMPTS, INSTRUCTIONS_BASE, TOKEN_ENDING, DEMO_ENDING, WHAT_GOT_WORSE,
  SITES_HEADER, SITES_ROW, ALERTS_HEADER, ALERTS_FIRST_ROW, textOf, lines, freePort,
} from './expected.mjs';

const DEMO_TOOLS = CLOUD_TOOLS.filter((name) => name !== 'tarvok_profile_url');

let console_;
let server;
let endpoint;
let stderr = '';

function escapeRegExp(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Resolves once `check` holds, polling; fails after `limitMs` with `what`.
// The limit is generous for a busy machine; a pass never waits for it.
async function eventually(check, what, limitMs = 30000) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}; server stderr:\n${stderr}`);
    await sleep(25);
  }
}

before(async () => {
  console_ = await startFakeConsole();
  const port = await freePort();
  const addr = `127.0.0.1:${port}`;
  endpoint = new URL(`http://${addr}/mcp`);
  server = spawn(binary, [], {
    env: {
      PATH: process.env.PATH,
      TARVOK_HTTP_ADDR: addr,
      TARVOK_URL: console_.url,
      TARVOK_DEMO_TOKEN: ' demo-secret ',
      // HTTP mode wins over these.
      TARVOK_MODE: 'nonsense',
      TARVOK_TOKEN: 'ignored-token',
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  server.stderr.setEncoding('utf8');
  server.stderr.on('data', (chunk) => { stderr += chunk; });
  let exited = null;
  server.on('exit', (code, signal) => { exited = { code, signal }; });

  const startLine = new RegExp(
    `^tarvok-mcp ${escapeRegExp(VERSION)}: HTTP na ${escapeRegExp(addr)}, konsola ${escapeRegExp(console_.url)}, konto demo: true$`,
    'm',
  );
  await eventually(() => {
    if (exited) throw new Error(`server exited early (${JSON.stringify(exited)}): ${stderr}`);
    return startLine.test(stderr);
  }, 'the start line');
  // The start line is written before the listener opens; wait for the health route.
  await eventually(async () => {
    if (exited) throw new Error(`server exited early (${JSON.stringify(exited)}): ${stderr}`);
    try {
      const res = await fetch(new URL('/zdrowie', endpoint));
      return res.status === 200 && (await res.json()).ok === true;
    } catch {
      return false;
    }
  }, 'the health route');
});

after(async () => {
  if (server && server.exitCode === null && server.signalCode === null) {
    const gone = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    await gone;
  }
  await console_?.close();
});

// A client over the SDK's streamable-http transport whose every HTTP
// exchange is recorded, so the tests can see what the transport saw.
async function connect(requestInit) {
  const exchanges = [];
  const recordingFetch = async (url, init = {}) => {
    const res = await fetch(url, init);
    const headers = new Headers(init.headers);
    exchanges.push({
      method: init.method ?? 'GET',
      accept: headers.get('accept'),
      status: res.status,
      contentType: res.headers.get('content-type'),
      sessionId: res.headers.get('mcp-session-id'),
    });
    return res;
  };
  const transport = new StreamableHTTPClientTransport(endpoint, { requestInit, fetch: recordingFetch });
  const client = new Client({ name: 'tarvok-interop', version: '1.0.0' });
  const errors = [];
  client.onerror = (err) => errors.push(err);
  await client.connect(transport);
  return { client, transport, exchanges, errors };
}

// After connecting, the transport posts notifications/initialized (answered
// 202) and then tries to open an event stream with a GET, which this server
// refuses with 405; the SDK must take that as "no stream" and carry on.
async function checkHandshake({ transport, exchanges, errors }) {
  await eventually(() => exchanges.some((e) => e.method === 'GET'), 'the event-stream GET');
  const get = exchanges.find((e) => e.method === 'GET');
  assert.equal(get.accept, 'text/event-stream');
  assert.equal(get.status, 405);
  const posts = exchanges.filter((e) => e.method === 'POST');
  assert.equal(posts[0].status, 200);
  assert.equal(posts[0].contentType, 'application/json');
  assert.equal(posts[1].status, 202, 'notifications/initialized is answered 202');
  // The SDK asks for its newest protocol version; the server answers with its
  // own newest, which the SDK must accept and then send on every request.
  assert.equal(transport.protocolVersion, '2025-11-25');
  assert.equal(transport.sessionId, undefined, 'no session id is issued');
  assert.ok(exchanges.every((e) => e.sessionId === null));
  assert.deepEqual(errors, []);
}

test('with the caller\'s own token', async (t) => {
  const session = await connect({ headers: { Authorization: 'Bearer user-token' } });
  const { client } = session;
  t.after(() => client.close());

  await t.test('initialize', async () => {
    assert.deepEqual(client.getServerVersion(), { name: 'tarvok', version: VERSION });
    assert.equal(client.getInstructions(), INSTRUCTIONS_BASE + TOKEN_ENDING);
    await checkHandshake(session);
  });

  await t.test('lists all eleven tools and the four prompts', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((x) => x.name), CLOUD_TOOLS);
    const { prompts } = await client.listPrompts();
    assert.deepEqual(prompts.map((x) => x.name), PROMPTS);
  });

  await t.test('a tool call reaches the console with the caller\'s token', async () => {
    const before = console_.requests.length;
    const text = textOf(await client.callTool({ name: 'tarvok_sites', arguments: {} }));
    assert.equal(lines(text)[0], SITES_HEADER);
    assert.ok(lines(text).includes(SITES_ROW), text);
    const seen = console_.requests.slice(before);
    assert.deepEqual(seen.map((r) => [r.method, r.path, r.authorization]),
      [['GET', '/console/v1/sites', 'Bearer user-token']]);
  });

  await t.test('the profiling switch is offered to a token and posts to the console', async () => {
    const before = console_.requests.length;
    const text = textOf(await client.callTool({
      name: 'tarvok_profile_url',
      arguments: { site_id: 'site-shop-01', url_prefix: '  /checkout ' },
    }));
    const sorted = Object.fromEntries(Object.entries(profileAnswer).sort(([a], [b]) => (a < b ? -1 : 1)));
    assert.equal(text, JSON.stringify(sorted, null, 2));
    const [req] = console_.requests.slice(before);
    assert.equal(req.method, 'POST');
    assert.equal(req.path, '/console/v1/sites/site-shop-01/profile');
    assert.equal(req.authorization, 'Bearer user-token');
    assert.equal(req.contentType, 'application/json');
    assert.equal(req.body, '{"minutes":10,"url_prefix":"/checkout"}');
  });

  await t.test('prompts/get', async () => {
    const result = await client.getPrompt({ name: 'what_got_worse' });
    assert.equal(result.description, WHAT_GOT_WORSE.description);
    assert.equal(result.messages[0].content.text, WHAT_GOT_WORSE.text);
  });

  await t.test('unknown prompt is a JSON-RPC error the SDK surfaces', async () => {
    await assert.rejects(client.getPrompt({ name: 'nope' }), (err) => {
      assert.ok(err instanceof McpError);
      assert.equal(err.code, -32602);
      assert.equal(err.message, 'MCP error -32602: unknown prompt: nope; call prompts/list for the names');
      return true;
    });
    assert.deepEqual(session.errors, []);
  });
});

test('without a token: the demo account', async (t) => {
  const session = await connect(undefined);
  const { client } = session;
  t.after(() => client.close());

  await t.test('initialize carries the demo instructions', async () => {
    assert.deepEqual(client.getServerVersion(), { name: 'tarvok', version: VERSION });
    const instructions = client.getInstructions();
    assert.ok(instructions.startsWith(INSTRUCTIONS_BASE), instructions);
    assert.match(instructions.slice(INSTRUCTIONS_BASE.length), DEMO_ENDING);
    await checkHandshake(session);
  });

  await t.test('ten tools, without the profiling switch', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((x) => x.name), DEMO_TOOLS);
  });

  await t.test('a tool call reaches the console with the demo token', async () => {
    const before = console_.requests.length;
    const text = textOf(await client.callTool({ name: 'tarvok_alerts', arguments: {} }));
    const out = lines(text);
    assert.equal(out[0], ALERTS_HEADER);
    assert.ok(out.includes(ALERTS_FIRST_ROW), text);
    const seen = console_.requests.slice(before);
    assert.deepEqual(seen.map((r) => [r.method, r.path, r.authorization]),
      [['GET', '/console/v1/alerts', 'Bearer demo-secret']]);
  });

  await t.test('the profiling switch is an unknown tool, and nothing reaches the console', async () => {
    const before = console_.requests.length;
    await assert.rejects(
      client.callTool({ name: 'tarvok_profile_url', arguments: { site_id: 'site-shop-01', url_prefix: '/checkout' } }),
      (err) => {
        assert.ok(err instanceof McpError);
        assert.equal(err.code, -32601);
        assert.equal(err.message,
          `MCP error -32601: unknown tool "tarvok_profile_url"; available: ${DEMO_TOOLS.join(', ')}`);
        return true;
      },
    );
    assert.equal(console_.requests.length, before);
    assert.deepEqual(session.errors, []);
  });
});
