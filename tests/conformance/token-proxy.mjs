// SPDX-License-Identifier: Apache-2.0
// A pass-through HTTP proxy on loopback that adds a console token to every
// request that comes without one, so that the conformance suite, which
// cannot send a token, is served as a signed-in agent and not from the demo
// account with its 30 requests a minute. Everything else (method, path, Host,
// Origin, the body, the answer) passes unchanged in both directions.
//
//   node token-proxy.mjs TARGET_PORT
// prints "listening on PORT" once it accepts connections.
import http from "node:http";

const target = Number(process.argv[2]);
if (!Number.isInteger(target) || target <= 0) {
  console.error("usage: node token-proxy.mjs TARGET_PORT");
  process.exit(2);
}

const server = http.createServer((req, res) => {
  const headers = { ...req.headers };
  if (!headers.authorization) headers.authorization = "Bearer conformance-token";
  const upstream = http.request(
    { host: "127.0.0.1", port: target, method: req.method, path: req.url, headers },
    (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    },
  );
  upstream.on("error", (err) => {
    if (!res.headersSent) res.writeHead(502, { "content-type": "text/plain" });
    res.end(`proxy: ${err.message}\n`);
  });
  req.pipe(upstream);
});
server.listen(0, "127.0.0.1", () => console.log(`listening on ${server.address().port}`));
