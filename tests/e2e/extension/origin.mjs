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
  // (?host=NAME asks for that name instead.)
  const ask = new URL(req.url, "http://origin").searchParams.get("host") || "www.chosen.test";
  if (req.url.startsWith("/ask-chosen") && /^[a-z0-9.-]+$/.test(ask)) {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", Connection: "close" });
    res.end(
      `<!DOCTYPE html><title>asking</title><script>` +
        `setInterval(() => fetch("http://${ask}/", { mode: "no-cors", cache: "no-store" }).catch(() => {}), 1000);` +
        `</script>`,
    );
    return;
  }
  // A page whose WebRTC keeps asking a STUN server (given as ?stun=HOST:PORT)
  // for this computer's address, as a page that wants to find it out would.
  if (req.url.startsWith("/webrtc-probe?stun=")) {
    const stun = decodeURIComponent(req.url.slice("/webrtc-probe?stun=".length)).replace(/[^0-9.:]/g, "");
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", Connection: "close" });
    res.end(
      `<!DOCTYPE html><title>webrtc</title><script>` +
        `setInterval(async () => { const pc = new RTCPeerConnection({ iceServers: [{ urls: "stun:${stun}" }] });` +
        ` pc.createDataChannel("probe"); await pc.setLocalDescription(await pc.createOffer());` +
        ` setTimeout(() => pc.close(), 900); }, 1000);` +
        `</script>`,
    );
    return;
  }
  // A page that embeds the probe from another site (given as &from=HOST),
  // as a chosen site may embed a frame of a site that is not chosen.
  if (req.url.startsWith("/webrtc-frame?")) {
    const q = new URL(req.url, "http://x").searchParams;
    const stun = String(q.get("stun")).replace(/[^0-9.:]/g, "");
    const from = String(q.get("from")).replace(/[^a-z0-9.-]/g, "");
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", Connection: "close" });
    res.end(`<!DOCTYPE html><title>frame</title><iframe src="http://${from}/webrtc-probe?stun=${stun}"></iframe>`);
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
  process.stdout.write(`request ${host} ${req.socket.remotePort} ${req.socket.remoteAddress}\n`);
});
process.stdout.write("ns\n");
