// A headless Chromium driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe): no port, no WebSocket, nothing outside the test.
import { spawn } from "node:child_process";

export class Chromium {
  static async launch({ userDataDir, extensionDir, extraArgs = [] }) {
    const args = [
      "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-features=DisableLoadExtensionCommandLineSwitch",
      "--remote-debugging-pipe", "--window-size=1000,900",
      `--user-data-dir=${userDataDir}`, `--load-extension=${extensionDir}`,
      ...extraArgs, "about:blank",
    ];
    const child = spawn(process.env.VW_CHROMIUM || "/usr/bin/chromium", args, {
      stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"],
    });
    const browser = new Chromium(child);
    child.stderr.on("data", (d) => (browser.stderr += d.toString()));
    await browser.send("Target.setDiscoverTargets", { discover: true });
    return browser;
  }

  constructor(child) {
    this.child = child;
    this.stderr = "";
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Set();
    this.targets = new Map();
    this.exited = new Promise((resolve) => child.on("exit", resolve));
    let buffer = Buffer.alloc(0);
    child.stdio[4].on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      let end;
      while ((end = buffer.indexOf(0)) >= 0) {
        const msg = JSON.parse(buffer.subarray(0, end).toString());
        buffer = buffer.subarray(end + 1);
        this.dispatch(msg);
      }
    });
    child.on("exit", () => {
      for (const { reject } of this.pending.values()) reject(new Error("Chromium exited:\n" + this.stderr.slice(-2000)));
      this.pending.clear();
    });
  }

  dispatch(msg) {
    if (msg.id !== undefined) {
      const waiter = this.pending.get(msg.id);
      this.pending.delete(msg.id);
      if (!waiter) return;
      if (msg.error) waiter.reject(new Error(waiter.method + ": " + msg.error.message));
      else waiter.resolve(msg.result);
      return;
    }
    if (msg.method === "Target.targetCreated" || msg.method === "Target.targetInfoChanged") {
      this.targets.set(msg.params.targetInfo.targetId, msg.params.targetInfo);
    } else if (msg.method === "Target.targetDestroyed") {
      this.targets.delete(msg.params.targetId);
    }
    for (const l of this.listeners) l(msg);
  }

  send(method, params = {}, sessionId) {
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.child.stdio[3].write(JSON.stringify(message) + "\0");
    });
  }

  // Polls `predicate` over the known targets until one matches.
  async waitForTarget(predicate, what, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      for (const t of this.targets.values()) if (predicate(t)) return t;
      if (Date.now() > deadline) {
        throw new Error("no target: " + what + "\nknown: " + JSON.stringify([...this.targets.values()].map((t) => [t.type, t.url])));
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async attach(targetId) {
    const { sessionId } = await this.send("Target.attachToTarget", { targetId, flatten: true });
    return new Session(this, sessionId);
  }

  async newPage(url) {
    const { targetId } = await this.send("Target.createTarget", { url });
    const session = await this.attach(targetId);
    await session.send("Page.enable");
    await session.send("Runtime.enable");
    return session;
  }

  async close() {
    if (this.child.exitCode !== null || this.child.signalCode) return;
    this.send("Browser.close").catch(() => {});
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

export class Session {
  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
  }
  send(method, params = {}) {
    return this.browser.send(method, params, this.sessionId);
  }
  async evaluate(expression) {
    const r = await this.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error("evaluate: " + JSON.stringify(r.exceptionDetails).slice(0, 800));
    return r.result.value;
  }
  // Polls `expression` until it is truthy; returns its value.
  async waitFor(expression, what, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
      try {
        last = await this.evaluate(expression);
        if (last) return last;
      } catch (e) {
        last = e.message;
      }
      if (Date.now() > deadline) throw new Error("timed out waiting for " + what + " (last: " + JSON.stringify(last) + ")");
      await new Promise((r) => setTimeout(r, 150));
    }
  }
  async key(key, code, keyCode, text) {
    await this.send("Input.dispatchKeyEvent", { type: "keyDown", key, code, windowsVirtualKeyCode: keyCode, text });
    await this.send("Input.dispatchKeyEvent", { type: "keyUp", key, code, windowsVirtualKeyCode: keyCode });
  }
  tab() { return this.key("Tab", "Tab", 9); }
  enter() { return this.key("Enter", "Enter", 13, "\r"); }
  space() { return this.key(" ", "Space", 32, " "); }
  type(text) { return this.send("Input.insertText", { text }); }
  async screenshot(path, fs) {
    const { data } = await this.send("Page.captureScreenshot", { format: "png", captureBeyondViewport: true });
    fs.writeFileSync(path, Buffer.from(data, "base64"));
  }
}
