// The origin web server of the extension's browser test, run in a network
// namespace of its own. It reports each request's Host and client port on
// standard output and answers once the test says "release".
import http from "node:http";
import readline from "node:readline";

const address = process.argv[2];
const input = readline.createInterface({ input: process.stdin });
const queue = [];
let started = false;
input.on("line", (line) => {
  if (line === "go" && !started) {
    started = true;
    server.listen(80, address, () => process.stdout.write("listening\n"));
  } else if (line === "release") {
    const res = queue.shift();
    if (res) res.end();
  }
});
const server = http.createServer((req, res) => {
  // A page that keeps asking for the chosen site, for a browser the test
  // cannot drive: each of its requests is reported like a page load.
  if (req.url === "/ask-chosen") {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", Connection: "close" });
    res.end(
      `<!DOCTYPE html><title>asking</title><script>` +
        `setInterval(() => fetch("http://www.chosen.test/", { mode: "no-cors", cache: "no-store" }).catch(() => {}), 1000);` +
        `</script>`,
    );
    return;
  }
  // Only page loads are reported; anything else (the favicon) is answered at once.
  if (req.url !== "/" || req.method !== "GET") {
    res.writeHead(req.url === "/" ? 200 : 404, { Connection: "close" });
    res.end();
    return;
  }
  const host = String(req.headers.host || "").split(":")[0];
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", Connection: "close" });
  res.write(`<!DOCTYPE html><title>origin ${host}</title><h1 id="origin">origin ${host}</h1>`);
  queue.push(res);
  process.stdout.write(`request ${host} ${req.socket.remotePort}\n`);
});
process.stdout.write("ns\n");
