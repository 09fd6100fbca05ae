// SPDX-License-Identifier: Apache-2.0
// A small stand-in for the console API on 127.0.0.1: fixed JSON answers for
// the paths the interop tests call, and a record of every request it saw
// (method, path, query, Authorization, Accept and Content-Type headers, body).
import http from 'node:http';

export const sitesAnswer = {
  sites: [
    {
      site: { id: 'site-shop-01', host: 'shop.example.com', app: 'wordpress' },
      server_name: 'web-1',
      last_seen_at: '2025-03-14T09:26:53Z',
      stats: { requests: 12345, p95_ms: 812.4, avg_ms: 210.5, error_rate: 0.0123, db_ms_share: 0.42 },
    },
    {
      site: { id: 'site-blog-02', host: 'blog.example.org', app: 'laravel' },
      server_name: 'web-2',
      last_seen_at: '2025-03-14T09:20:00Z',
      stats: null,
    },
  ],
};

export const overviewAnswer = {
  site: { host: 'shop.example.com', app: 'wordpress' },
  server_name: 'web-1',
  last_seen_at: '2025-03-14T09:26:53Z',
  stats: {
    requests: 1200, errors_5xx: 12, errors_php: 6, profiled: 0,
    avg_ms: 180.2, p95_ms: 640.4, db_ms: 50000, http_ms: 1200,
    error_rate: 0.015, db_ms_share: 0.35,
  },
  top_uris: [
    { uri: '/cart', requests: 300, p95_ms: 410.5 },
    { uri: '/checkout', requests: 120, p95_ms: 955.3 },
  ],
  components: [],
  php_versions: ['8.2', '8.3'],
};

export const alertsAnswer = {
  alerts: [
    { host: 'shop.example.com', site_id: 'site-shop-01', rule: 'p95_ms', value: 260, threshold: 200 },
    { host: 'blog.example.org', site_id: 'site-blog-02', rule: 'error_rate', value: 0.02, threshold: 0.01 },
  ],
};

export const profileAnswer = { url_prefix: '/checkout', until: '2025-03-14T09:36:53Z', enabled: true };

const SITE = /^\/console\/v1\/sites\/([^/]+)\/(overview|profile)$/;

function route(method, path) {
  if (method === 'GET' && path === '/console/v1/sites') return [200, sitesAnswer];
  if (method === 'GET' && path === '/console/v1/alerts') return [200, alertsAnswer];
  const m = SITE.exec(path);
  if (m && decodeURIComponent(m[1]) === 'site-shop-01') {
    if (method === 'GET' && m[2] === 'overview') return [200, overviewAnswer];
    if (method === 'POST' && m[2] === 'profile') return [201, profileAnswer];
  }
  return [404, { error: 'no such resource' }];
}

// Starts the fake console on an ephemeral loopback port. Resolves to
// { url, requests, close() }; `requests` grows as requests arrive.
export async function startFakeConsole() {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      requests.push({
        method: req.method,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        authorization: req.headers.authorization ?? null,
        accept: req.headers.accept ?? null,
        contentType: req.headers['content-type'] ?? null,
        body: Buffer.concat(chunks).toString('utf8'),
      });
      const [status, answer] = route(req.method, url.pathname);
      const body = JSON.stringify(answer);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}
