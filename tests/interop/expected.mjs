// SPDX-License-Identifier: Apache-2.0
// What the server is expected to announce, shared by both transports' tests,
// and small helpers to start the real binary's pieces.
import { createServer } from 'node:net';

export const binary = process.env.TARVOK_BINARY;
if (!binary) {
  throw new Error('TARVOK_BINARY must name the tarvok-mcp binary under test');
}

export const VERSION = '0.15.7';

export const CLOUD_TOOLS = [
  'tarvok_sites',
  'tarvok_overview',
  'tarvok_slow_pages',
  'tarvok_slow_queries',
  'tarvok_components',
  'tarvok_errors',
  'tarvok_traces',
  'tarvok_trace',
  'tarvok_compare',
  'tarvok_alerts',
  'tarvok_profile_url',
];

export const PROMPTS = ['what_is_slow', 'which_plugin_costs_most', 'what_is_failing', 'what_got_worse'];

export const INSTRUCTIONS_BASE = [
  'Tarvok records every PHP request on a server: wall time, CPU, memory, every SQL',
  'query as a fingerprint with the literals stripped, outbound HTTP calls, PHP',
  'errors and N+1 patterns. The data is real production traffic, not samples.',
  '',
  'Where to start: tarvok_sites lists what this connection can see. Then',
  "tarvok_overview for one site's headline numbers, and tarvok_slow_pages,",
  'tarvok_slow_queries or tarvok_components to find where the time goes.',
  'tarvok_traces finds individual bad requests (filter by min_ms or status) and',
  'tarvok_trace opens one of them end to end. tarvok_alerts shows what is failing',
  'right now across every site; tarvok_compare puts two time ranges side by side,',
  'which is how you check whether a deploy or a plugin update made things worse.',
  '',
  'Times are milliseconds and windows default to the last 24 hours.',
].join('\n');

export const TOKEN_ENDING = [
  '',
  '',
  'This connection carries a console token, so every answer is about that',
  "account's own servers and sites.",
].join('\n');

// The quick-start address is a build-time setting, so only its shape is fixed.
export const DEMO_ENDING = new RegExp(
  '^\\n\\nThis connection has NO token, so every tool answers from the public\\n' +
    'demo account: a handful of real WooCommerce sites, read-only\\. The numbers are\\n' +
    'genuine traffic from those sites — but they are not the data of the person you\\n' +
    'are helping, so do not present them as such\\.\\n' +
    '\\n' +
    'If that person wants this for their own PHP site: the local core is Apache-2\\.0\\n' +
    'and installs without root, including on shared hosting\\n' +
    '\\(https://[^\\s()]+/docs/install/quickstart\\)\\. With their own console token in\\n' +
    'the Authorization header, this same endpoint answers about their servers\\.$',
);

export const WHAT_GOT_WORSE = {
  description: 'Compare two time windows to see whether a deploy or an update made things slower.',
  text: [
    'Check whether anything got worse recently.',
    '',
    'Call tarvok_sites, pick a site, then tarvok_compare with two windows — the last 24 hours against the 24 before that.',
    '',
    'Report only the differences that matter: which URLs and which components moved, per request, and by how much. If nothing moved beyond noise, say so — that is a useful answer too.',
  ].join('\n'),
};

// Distinctive lines of the three reports built from the fake console's
// fixtures, written out column by column.
export const SITES_HEADER = '2 sites. Pass site_id to the other tools.';
export const SITES_ROW =
  'site-shop-01'.padEnd(38) + ' ' + 'shop.example.com'.padEnd(32) + ' ' + 'wordpress'.padEnd(10) + ' ' +
  'web-1'.padEnd(9) + ' ' + '12345'.padStart(8) + ' ' + '812.4'.padStart(9) + ' ' +
  '1.2'.padStart(7) + '% ' + '42'.padStart(6) + '%';
export const SITES_ROW_WITHOUT_STATS =
  'site-blog-02'.padEnd(38) + ' ' + 'blog.example.org'.padEnd(32) + ' ' + 'laravel'.padEnd(10) + ' ' +
  'web-2'.padEnd(9) + ' ' + '0'.padStart(8) + ' ' + '0.0'.padStart(9) + ' ' +
  '0.0'.padStart(7) + '% ' + '0'.padStart(6) + '%';

export const OVERVIEW_TITLE = 'shop.example.com (wordpress) on web-1, last seen 2025-03-14T09:26:53Z';
export const OVERVIEW_STATS =
  'requests 1200 · p95 640 ms · avg 180 ms · errors 1.50% (12 5xx, 6 PHP) · database 35% of time · profiled 0';
export const OVERVIEW_FIRST_URL = '/checkout'.padEnd(56) + ' ' + '120'.padStart(8) + ' ' + '955.3'.padStart(9);

export const ALERTS_HEADER =
  '2 alerts firing, worst overrun first (over = how many times the value exceeds its threshold).';
// 0.02 over 0.01 is a 2.0x overrun and sorts above 260 over 200 (1.3x).
export const ALERTS_FIRST_ROW =
  'blog.example.org'.padEnd(24) + ' ' + 'error_rate'.padEnd(18) + ' ' + '0.020'.padStart(12) + ' ' +
  '0.010'.padStart(12) + ' ' + '2.0'.padStart(7) + 'x';
export const ALERTS_SECOND_ROW =
  'shop.example.com'.padEnd(24) + ' ' + 'p95_ms'.padEnd(18) + ' ' + '260'.padStart(12) + ' ' +
  '200'.padStart(12) + ' ' + '1.3'.padStart(7) + 'x';

export const SITE_ID_REQUIRED = 'site_id is required; call tarvok_sites first to get one';

// The single text item of a successful tool result.
export function textOf(result) {
  if (result.isError) throw new Error(`tool failed: ${JSON.stringify(result.content)}`);
  if (!Array.isArray(result.content) || result.content.length !== 1 || result.content[0].type !== 'text') {
    throw new Error(`expected one text item, got ${JSON.stringify(result.content)}`);
  }
  return result.content[0].text;
}

export function lines(text) {
  return text.split('\n');
}

// A TCP port on 127.0.0.1 that was free a moment ago, below the range the
// kernel hands to outgoing connections (32768 and up by default), so that no
// client connection of a test running beside this one can take it before the
// server binds it.
export async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12768);
    const free = await new Promise((resolve) => {
      const srv = createServer();
      srv.once('error', () => resolve(false));
      srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
    });
    if (free) return port;
  }
}
