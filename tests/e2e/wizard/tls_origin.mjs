// A web site of the test's own for a browser to load over HTTPS: answers
// every request with a page titled after the Host it was asked for, and
// prints "<remote address> <host> <path>" per request, so the test sees
// which way the request came. Run in the world's network namespace.
//
//   node tls_origin.mjs ADDRESS CERT KEY
import fs from "node:fs";
import https from "node:https";

const [address, cert, key] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  const host = (req.headers.host || "").replace(/:\d+$/, "");
  process.stdout.write(`${req.socket.remoteAddress.replace(/^::ffff:/, "")} ${host} ${req.url}\n`);
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  res.end(`<!DOCTYPE html><title>Routed: ${host}</title><h1>${host}</h1>`);
});
server.listen(443, address, () => process.stdout.write("listening\n"));
