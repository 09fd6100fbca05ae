// SPDX-License-Identifier: Apache-2.0
// The real binary in cloud mode over standard input and output, driven by the
// MCP TypeScript SDK's own client and stdio transport.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startFakeConsole } from './fake-console.mjs';
import {
  binary, VERSION, CLOUD_TOOLS, PROMPTS, INSTRUCTIONS_BASE, TOKEN_ENDING, WHAT_GOT_WORSE,
  SITES_HEADER, SITES_ROW, SITES_ROW_WITHOUT_STATS, OVERVIEW_TITLE, OVERVIEW_STATS, OVERVIEW_FIRST_URL,
  ALERTS_HEADER, ALERTS_FIRST_ROW, ALERTS_SECOND_ROW, SITE_ID_REQUIRED, textOf, lines,
} from './expected.mjs';

let console_;
let client;
let transport;
const clientErrors = [];
let stderr = '';
let negotiated;

before(async () => {
  console_ = await startFakeConsole();
  transport = new StdioClientTransport({
    command: binary,
    args: [],
    // A trailing slash on the URL must not double the slash before the path.
    env: { TARVOK_TOKEN: '  stdio-token  ', TARVOK_URL: `${console_.url}/` },
    stderr: 'pipe',
  });
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  // The client hands the negotiated version to its transport.
  transport.setProtocolVersion = (version) => { negotiated = version; };
  client = new Client({ name: 'tarvok-interop', version: '1.0.0' });
  client.onerror = (err) => clientErrors.push(err);
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  await console_?.close();
});

test('initialize: server info, capabilities and instructions', () => {
  assert.equal(negotiated, '2025-11-25');
  assert.deepEqual(client.getServerVersion(), { name: 'tarvok', version: VERSION });
  const caps = client.getServerCapabilities();
  assert.deepEqual(Object.keys(caps).sort(), ['prompts', 'tools']);
  assert.equal(client.getInstructions(), INSTRUCTIONS_BASE + TOKEN_ENDING);
});

test('tools/list: the eleven cloud tools in order, with object schemas', async () => {
  const { tools, nextCursor } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), CLOUD_TOOLS);
  assert.equal(nextCursor, undefined);
  for (const t of tools) {
    assert.equal(t.inputSchema.type, 'object', t.name);
    assert.equal(typeof t.description, 'string');
  }
  const profile = tools.find((t) => t.name === 'tarvok_profile_url');
  assert.deepEqual(profile.inputSchema.required, ['site_id', 'url_prefix']);
  const sites = tools.find((t) => t.name === 'tarvok_sites');
  assert.deepEqual(sites.inputSchema, { type: 'object', properties: {} });
});

test('prompts/list: the four prompts in order', async () => {
  const { prompts } = await client.listPrompts();
  assert.deepEqual(prompts.map((p) => p.name), PROMPTS);
  for (const p of prompts) {
    assert.deepEqual(Object.keys(p).sort(), ['description', 'name', 'title']);
  }
});

test('tarvok_sites renders the sites list from the console', async () => {
  const before = console_.requests.length;
  const text = textOf(await client.callTool({ name: 'tarvok_sites', arguments: {} }));
  const out = lines(text);
  assert.equal(out[0], SITES_HEADER);
  assert.ok(out.includes(SITES_ROW), text);
  assert.ok(out.includes(SITES_ROW_WITHOUT_STATS), text);
  const seen = console_.requests.slice(before);
  assert.equal(seen.length, 1);
  assert.equal(seen[0].method, 'GET');
  assert.equal(seen[0].path, '/console/v1/sites');
  assert.equal(seen[0].authorization, 'Bearer stdio-token');
  assert.equal(seen[0].accept, 'application/json');
});

test('tarvok_overview with a site_id renders that site', async () => {
  const before = console_.requests.length;
  const text = textOf(await client.callTool({ name: 'tarvok_overview', arguments: { site_id: 'site-shop-01' } }));
  const out = lines(text);
  assert.equal(out[0], OVERVIEW_TITLE);
  assert.ok(out.includes(OVERVIEW_STATS), text);
  assert.ok(out.includes('PHP: [8.2 8.3]'), text);
  assert.ok(out.includes('Slowest URLs (2 of 2, slowest first by p95):'), text);
  assert.equal(out[out.indexOf('Slowest URLs (2 of 2, slowest first by p95):') + 2], OVERVIEW_FIRST_URL);
  assert.match(text, /No profiled requests in this window/);
  const [req] = console_.requests.slice(before);
  assert.equal(req.path, '/console/v1/sites/site-shop-01/overview');
  assert.equal(Number(req.query.to) - Number(req.query.from), 3600);
  assert.equal(req.authorization, 'Bearer stdio-token');
});

test('tarvok_alerts renders the alerts, worst overrun first', async () => {
  const text = textOf(await client.callTool({ name: 'tarvok_alerts', arguments: {} }));
  const out = lines(text);
  assert.equal(out[0], ALERTS_HEADER);
  const first = out.indexOf(ALERTS_FIRST_ROW);
  assert.ok(first > 0, text);
  assert.equal(out[first + 1], ALERTS_SECOND_ROW);
  assert.equal(console_.requests.at(-1).path, '/console/v1/alerts');
});

test('prompts/get what_got_worse', async () => {
  const result = await client.getPrompt({ name: 'what_got_worse' });
  assert.equal(result.description, WHAT_GOT_WORSE.description);
  assert.deepEqual(result.messages, [{ role: 'user', content: { type: 'text', text: WHAT_GOT_WORSE.text } }]);
});

test('tarvok_overview without site_id is a tool error, and nothing is sent', async () => {
  const before = console_.requests.length;
  const result = await client.callTool({ name: 'tarvok_overview', arguments: {} });
  assert.equal(result.isError, true);
  assert.deepEqual(result.content, [{ type: 'text', text: SITE_ID_REQUIRED }]);
  assert.equal(console_.requests.length, before);
});

test('a console 404 comes back as a tool error naming the path', async () => {
  const result = await client.callTool({ name: 'tarvok_overview', arguments: { site_id: 'no/such site' } });
  assert.equal(result.isError, true);
  assert.equal(result.content[0].text, 'not found (404): check the site id, /console/v1/sites/no%2Fsuch%20site/overview');
  assert.equal(console_.requests.at(-1).path, '/console/v1/sites/no%2Fsuch%20site/overview');
});

test('no transport errors, and nothing on stderr in cloud mode', async () => {
  await client.ping();
  assert.deepEqual(clientErrors, []);
  assert.doesNotMatch(stderr, /\S/, `unexpected output on stderr: ${stderr}`);
});
