// The browser tests' world: an origin web server in a network namespace of
// its own, joined to the test's namespace by a veth pair, private /etc/hosts
// names for it, Debian's tinyproxy as a provider's upstream, and the real
// helper from the bundle. Run only inside tests/support/isolate.sh.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";

export const HOST_ADDR = "10.77.0.1";
export const ORIGIN_ADDR = "10.77.0.2";
// The provider's tinyproxy connects out from an address of its own, so its
// requests are told apart even when its connection is gone before the test
// looks (a request it was relaying while the engine stopped).
export const PROVIDER_OUT_ADDR = "10.77.0.3";

const sh = (cmd, args) => execFileSync(cmd, args, { stdio: ["ignore", "pipe", "pipe"] }).toString();

// Names that resolve to the origin, for the browser and the engine alike.
export function privateHosts(dir, names) {
  const file = path.join(dir, "hosts");
  fs.writeFileSync(file, "127.0.0.1 localhost\n" + names.map((n) => `${ORIGIN_ADDR} ${n}\n`).join(""));
  sh("mount", ["--bind", file, "/etc/hosts"]);
}

// The origin answers every request with its Host; each request waits until
// the test has looked at who connected (the connection is still open then).
export async function startOrigin(scriptDir) {
  const child = spawn("unshare", ["--net", "--", process.execPath, path.join(scriptDir, "origin.mjs"), ORIGIN_ADDR], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = [];
  const waiters = [];
  let buffer = "";
  child.stdout.on("data", (d) => {
    buffer += d.toString();
    let nl;
    while ((nl = buffer.indexOf("\n")) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      lines.push(line);
      for (const w of waiters.splice(0)) w();
    }
  });
  const next = async (timeoutMs = 10000) => {
    const deadline = Date.now() + timeoutMs;
    while (!lines.length) {
      if (Date.now() > deadline) return null;
      await new Promise((r) => {
        waiters.push(r);
        setTimeout(r, 200);
      });
    }
    return lines.shift();
  };
  if ((await next()) !== "ns") throw new Error("origin did not start");
  sh("ip", ["link", "add", "vwo0", "type", "veth", "peer", "name", "vwo1", "netns", String(child.pid)]);
  sh("ip", ["addr", "add", `${HOST_ADDR}/24`, "dev", "vwo0"]);
  sh("ip", ["addr", "add", `${PROVIDER_OUT_ADDR}/24`, "dev", "vwo0"]);
  sh("ip", ["link", "set", "vwo0", "up"]);
  sh("nsenter", ["-t", String(child.pid), "-n", "ip", "addr", "add", `${ORIGIN_ADDR}/24`, "dev", "vwo1"]);
  sh("nsenter", ["-t", String(child.pid), "-n", "ip", "link", "set", "vwo1", "up"]);
  sh("nsenter", ["-t", String(child.pid), "-n", "ip", "link", "set", "lo", "up"]);
  child.stdin.write("go\n");
  if ((await next()) !== "listening") throw new Error("origin did not listen");
  return {
    // The next request the origin saw: {host, port, program} where program is
    // the process on this side that opened the connection.
    async nextRequest(timeoutMs) {
      const line = await next(timeoutMs);
      if (!line) return null;
      const [, host, port, from] = line.split(" ");
      const program = from === PROVIDER_OUT_ADDR ? "tinyproxy" : connectingProgram(Number(port));
      child.stdin.write("release\n");
      return { host, port: Number(port), program, from };
    },
    drain() {
      lines.length = 0;
    },
    pid: child.pid,
    stop() {
      child.kill("SIGKILL");
    },
  };
}

function connectingProgram(port) {
  const out = sh("ss", ["-tnpH", "state", "established", "src", `${HOST_ADDR}:${port}`]);
  const m = out.match(/users:\(\("([^"]+)"/);
  return m ? m[1] : "";
}

// OpenSSH's sshd as an SSH server abroad, in a network namespace of its own:
// the test's side reaches it at SSH_ADDR, and it reaches the origin from
// SSH_OUT_ADDR over a veth pair of its own. Root logs in with a key of the
// test's, made in ~/.ssh; ssh finds ~ through the password database, so root's
// home becomes $HOME in this mount namespace. {fingerprint, start(), stop(), close()}.
export const SSH_ADDR = "10.78.0.2";
export const SSH_OUT_ADDR = "10.79.0.1";

export async function startSshServer(originPid) {
  const home = process.env.HOME;
  const dir = path.join(home, "sshd");
  fs.mkdirSync(path.join(home, ".ssh"), { recursive: true, mode: 0o700 });
  fs.mkdirSync(dir, { recursive: true });
  sh("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path.join(home, ".ssh/id_ed25519")]);
  sh("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path.join(dir, "host_key")]);
  fs.copyFileSync(path.join(home, ".ssh/id_ed25519.pub"), path.join(dir, "authorized_keys"));
  const passwd = fs
    .readFileSync("/etc/passwd", "utf8")
    .split("\n")
    .map((l) => (l.startsWith("root:") ? l.split(":").map((f, i) => (i === 5 ? home : f)).join(":") : l))
    .join("\n");
  fs.writeFileSync(path.join(dir, "passwd"), passwd, { mode: 0o644 });
  sh("mount", ["--bind", path.join(dir, "passwd"), "/etc/passwd"]);
  if (!fs.existsSync("/run/sshd")) {
    sh("mount", ["-t", "tmpfs", "tmpfs", "/run"]);
    fs.mkdirSync("/run/sshd");
  }
  fs.writeFileSync(
    path.join(dir, "sshd_config"),
    `Port 22\nListenAddress ${SSH_ADDR}\nHostKey ${dir}/host_key\nPidFile none\nAuthorizedKeysFile ${dir}/authorized_keys\n` +
      `StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n` +
      `PermitRootLogin prohibit-password\nAllowTcpForwarding yes\n`,
  );
  const machine = spawn("unshare", ["--net", "sleep", "infinity"], { stdio: "ignore" });
  const pid = String(machine.pid);
  await until(() => fs.readlinkSync(`/proc/${pid}/ns/net`) !== fs.readlinkSync("/proc/self/ns/net"), "the SSH server's namespace");
  const inServer = (...args) => sh("nsenter", ["-t", pid, "-n", ...args]);
  sh("ip", ["link", "add", "vws0", "type", "veth", "peer", "name", "vws1", "netns", pid]);
  sh("ip", ["addr", "add", "10.78.0.1/24", "dev", "vws0"]);
  sh("ip", ["link", "set", "vws0", "up"]);
  inServer("ip", "link", "set", "lo", "up");
  inServer("ip", "addr", "add", `${SSH_ADDR}/24`, "dev", "vws1");
  inServer("ip", "link", "set", "vws1", "up");
  inServer("ip", "link", "add", "vws2", "type", "veth", "peer", "name", "vws3", "netns", String(originPid));
  inServer("ip", "addr", "add", `${SSH_OUT_ADDR}/24`, "dev", "vws2");
  inServer("ip", "link", "set", "vws2", "up");
  sh("nsenter", ["-t", String(originPid), "-n", "ip", "addr", "add", "10.79.0.2/24", "dev", "vws3"]);
  sh("nsenter", ["-t", String(originPid), "-n", "ip", "link", "set", "vws3", "up"]);
  inServer("ip", "route", "add", `${ORIGIN_ADDR}/32`, "via", "10.79.0.2");
  const fingerprint = sh("ssh-keygen", ["-l", "-f", path.join(dir, "host_key.pub")]).split(" ")[1];
  let sshd = null;
  const server = {
    fingerprint,
    async start() {
      if (sshd) return;
      sshd = spawn("nsenter", ["-t", pid, "-n", "/usr/sbin/sshd", "-D", "-e", "-f", path.join(dir, "sshd_config")], { stdio: "ignore" });
      await until(
        () =>
          new Promise((resolve) => {
            const socket = net.connect(22, SSH_ADDR);
            socket.on("connect", () => (socket.destroy(), resolve(true)));
            socket.on("error", () => resolve(false));
          }),
        "sshd",
      );
    },
    async stop() {
      if (!sshd) return;
      const exited = new Promise((r) => (sshd.exitCode !== null || sshd.signalCode ? r() : sshd.on("exit", r)));
      // Its connections go with it: they are in the process group of the listener's namespace.
      sshd.kill("SIGTERM");
      await exited;
      sshd = null;
      for (const p of fs.readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
        try {
          if (fs.readFileSync(`/proc/${p}/cmdline`, "utf8").startsWith("sshd:") && fs.readlinkSync(`/proc/${p}/ns/net`) === fs.readlinkSync(`/proc/${pid}/ns/net`))
            process.kill(Number(p), "SIGKILL");
        } catch {}
      }
    },
    async close() {
      await server.stop();
      machine.kill("SIGKILL");
      sh("umount", ["-l", "/etc/passwd"]);
    },
  };
  await server.start();
  return server;
}

// A plain request to the helper, as the application sends it.
export function helper(port, method, pathName, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request(
      { host: "127.0.0.1", port, method, path: pathName, headers: data ? { "Content-Type": "application/json" } : {} },
      (res) => {
        let text = "";
        res.on("data", (d) => (text += d));
        res.on("end", () => resolve({ status: res.statusCode, body: JSON.parse(text || "null") }));
      },
    );
    req.on("error", reject);
    req.end(data);
  });
}

export async function until(check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what + " (last: " + JSON.stringify(last) + ")");
    await new Promise((r) => setTimeout(r, 150));
  }
}

const tcpOpen = (port) =>
  new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.on("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.on("error", () => resolve(false));
  });

// Everything but the browser: {origin, controlPort, status(), stop()}.
export async function startLab(scriptDir) {
  if (process.env.VW_ISOLATED !== "1") throw new Error("run through tests/support/isolate.sh");
  const home = process.env.HOME;
  const lab = { stoppers: [] };
  lab.stop = async () => {
    for (const stop of lab.stoppers.reverse()) await stop();
  };
  try {
    privateHosts(home, ["chosen.test", "www.chosen.test", "private.chosen.test", "other.test", "berlin.test"]);
    lab.origin = await startOrigin(scriptDir);
    lab.originPid = lab.origin.pid;
    lab.stoppers.push(() => lab.origin.stop());

    const tiny = path.join(home, "tinyproxy");
    fs.mkdirSync(tiny, { recursive: true });
    fs.writeFileSync(
      path.join(tiny, "tinyproxy.conf"),
      `Port 3128\nListen 127.0.0.1\nBind ${PROVIDER_OUT_ADDR}\nTimeout 60\nLogFile "${tiny}/tinyproxy.log"\nLogLevel Connect\nUser root\nGroup root\n`,
    );
    // The provider can be taken down and brought back by the test.
    let upstream = null;
    lab.provider = {
      async start() {
        if (upstream) return;
        upstream = spawn("tinyproxy", ["-d", "-c", path.join(tiny, "tinyproxy.conf")], { stdio: "ignore" });
        await until(() => tcpOpen(3128), "tinyproxy");
      },
      async stop() {
        if (!upstream) return;
        const exited = new Promise((r) => (upstream.exitCode !== null || upstream.signalCode ? r() : upstream.on("exit", r)));
        upstream.kill("SIGKILL");
        await exited;
        upstream = null;
      },
    };
    lab.stoppers.push(() => lab.provider.stop());
    await lab.provider.start();

    // Private, as the helper expects them.
    fs.mkdirSync(path.join(home, ".veldway"), { recursive: true, mode: 0o700 });
    fs.chmodSync(path.join(home, ".veldway"), 0o700);
    fs.writeFileSync(
      path.join(home, ".veldway/providers.json"),
      JSON.stringify({
        providers: [
          { id: "nl-ams", name: "Amsterdam", cc: "nl", proxy: "127.0.0.1:3128" },
          { id: "de-fra", name: "Frankfurt", cc: "de", proxy: "ftp://127.0.0.1:1" },
        ],
      }),
      { mode: 0o600 },
    );
    // The helper, too, can be stopped and started again; it keeps its sites.
    const bundle = process.env.VW_BUNDLE_DIR;
    let daemon = null;
    lab.helperd = {
      async start() {
        daemon = spawn(path.join(bundle, "Contents/Resources/bin/veldwayd"), [], { stdio: ["ignore", "ignore", "inherit"] });
        lab.controlPort = await until(async () => ((await helper(8770, "GET", "/status")).body.app === "veldway" ? 8770 : 0), "the helper");
        return lab.controlPort;
      },
      async stop() {
        if (!daemon) return;
        const exited = new Promise((r) => (daemon.exitCode !== null || daemon.signalCode ? r() : daemon.on("exit", r)));
        daemon.kill("SIGTERM");
        await exited;
        daemon = null;
      },
    };
    lab.stoppers.push(() => lab.helperd.stop());
    await lab.helperd.start();
    lab.status = async () => (await helper(lab.controlPort, "GET", "/status")).body;
    return lab;
  } catch (e) {
    await lab.stop();
    throw e;
  }
}
