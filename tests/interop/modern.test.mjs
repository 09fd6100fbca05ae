// SPDX-License-Identifier: Apache-2.0
// Protocol revision 2026-07-28 with the MCP TypeScript SDK v2 client, over
// standard input and output and over HTTP, pinned to that revision and in
// the auto mode that probes with server/discover and would fall back to
// initialize: both must end up stateless, with no handshake at all.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { startFakeConsole } from './fake-console.mjs';
import {
  binary, VERSION, CLOUD_TOOLS, PROMPTS, INSTRUCTIONS_BASE, TOKEN_ENDING, WHAT_GOT_WORSE, SITES_HEADER,
  textOf, lines, freePort,
} from './expected.mjs';

let console_;
let server;
let endpoint;

before(async () => {
  console_ = await startFakeConsole();
  const addr = `127.0.0.1:${await freePort()}`;
  endpoint = new URL(`http://${addr}/mcp`);
  server = spawn(binary, [], {
    env: { PATH: process.env.PATH, TARVOK_HTTP_ADDR: addr, TARVOK_URL: console_.url },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  const end = Date.now() + 30000;
  for (;;) {
    try {
      if ((await fetch(new URL('/zdrowie', endpoint))).status === 200) break;
    } catch {}
    if (server.exitCode !== null || Date.now() > end) throw new Error('the HTTP server did not start');
    await sleep(25);
  }
});

after(async () => {
  if (server && server.exitCode === null) {
    const gone = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    await gone;
  }
  await console_?.close();
});

// Every HTTP exchange of the transport, as the server saw it.
function recordingFetch(exchanges) {
  return async (url, init = {}) => {
    const res = await fetch(url, init);
    const headers = new Headers(init.headers);
    const body = typeof init.body === 'string' ? JSON.parse(init.body) : undefined;
    exchanges.push({
      method: init.method ?? 'GET',
      rpc: body?.method,
      version: headers.get('mcp-protocol-version'),
      mcpMethod: headers.get('mcp-method'),
      status: res.status,
    });
    return res;
  };
}

const transports = {
  stdio: () => ({
    transport: new StdioClientTransport({
      command: binary,
      env: { PATH: process.env.PATH, TARVOK_TOKEN: 'stdio-token', TARVOK_URL: console_.url },
      stderr: 'ignore',
    }),
  }),
  http: () => {
    const exchanges = [];
    return {
      exchanges,
      transport: new StreamableHTTPClientTransport(endpoint, {
        requestInit: { headers: { Authorization: 'Bearer http-token' } },
        fetch: recordingFetch(exchanges),
      }),
    };
  },
};

for (const [name, make] of Object.entries(transports)) {
  for (const mode of [{ pin: '2026-07-28' }, 'auto']) {
    const label = `${name}, ${typeof mode === 'string' ? mode : 'pinned'}`;
    test(`SDK v2 over ${label}: stateless 2026-07-28`, async () => {
      const { transport, exchanges } = make();
      const client = new Client({ name: 'tarvok-interop-v2', version: '2.0.0' }, { versionNegotiation: { mode } });
      const errors = [];
      client.onerror = (err) => errors.push(err);
      await client.connect(transport);
      try {
        assert.equal(client.getProtocolEra(), 'modern');
        assert.equal(client.getNegotiatedProtocolVersion(), '2026-07-28');
        const info = client.getServerVersion();
        assert.equal(info.name, 'tarvok');
        assert.equal(info.version, VERSION);
        assert.equal(info.title, 'Tarvok');
        assert.match(info.description, /PHP applications/);
        assert.match(info.websiteUrl, /^https:\/\//);
        assert.equal(client.getInstructions(), INSTRUCTIONS_BASE + TOKEN_ENDING);
        assert.deepEqual(client.getDiscoverResult().supportedVersions, ['2026-07-28']);

        const { tools } = await client.listTools();
        assert.deepEqual(tools.map((t) => t.name), CLOUD_TOOLS);
        // Named for people, and only the profiling switch changes anything.
        for (const t of tools) {
          assert.equal(typeof t.title, 'string', t.name);
          assert.equal(t.annotations.openWorldHint, false, t.name);
          assert.equal(t.annotations.readOnlyHint, t.name !== 'tarvok_profile_url', t.name);
        }
        const profile = tools.find((t) => t.name === 'tarvok_profile_url');
        assert.equal(profile.annotations.destructiveHint, false);
        assert.equal(profile.annotations.idempotentHint, true);
        const before = console_.requests.length;
        const text = textOf(await client.callTool({ name: 'tarvok_sites', arguments: {} }));
        assert.equal(lines(text)[0], SITES_HEADER);
        const seen = console_.requests.slice(before);
        assert.deepEqual(seen.map((r) => [r.method, r.path]), [['GET', '/console/v1/sites']]);
        assert.equal(seen[0].authorization, `Bearer ${name}-token`);

        const { prompts } = await client.listPrompts();
        assert.deepEqual(prompts.map((p) => p.name), PROMPTS);
        const prompt = await client.getPrompt({ name: 'what_got_worse' });
        assert.equal(prompt.messages[0].content.text, WHAT_GOT_WORSE.text);
        assert.deepEqual(errors, []);
        if (exchanges) {
          // No handshake and no event stream: every exchange is one POST of a
          // modern request whose headers name its version and method.
          assert.ok(exchanges.length >= 5, JSON.stringify(exchanges));
          for (const e of exchanges) {
            assert.equal(e.method, 'POST', JSON.stringify(e));
            assert.notEqual(e.rpc, 'initialize');
            assert.equal(e.version, '2026-07-28', JSON.stringify(e));
            assert.equal(e.mcpMethod, e.rpc, JSON.stringify(e));
            assert.equal(e.status, 200, JSON.stringify(e));
          }
        }
      } finally {
        await client.close();
      }
    });
  }
}
