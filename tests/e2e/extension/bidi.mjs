// A Firefox driven over WebDriver BiDi on a loopback port of the test's own
// network namespace: only what the extension's tests need.
export class BiDi {
  static async connect(port, timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      try {
        const ws = new WebSocket(`ws://127.0.0.1:${port}/session`);
        await new Promise((resolve, reject) => {
          ws.onopen = resolve;
          ws.onerror = () => reject(new Error("no BiDi endpoint"));
        });
        const bidi = new BiDi(ws);
        await bidi.send("session.new", { capabilities: {} });
        return bidi;
      } catch (e) {
        if (Date.now() > deadline) throw e;
        await new Promise((r) => setTimeout(r, 300));
      }
    }
  }

  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.pending = new Map();
    ws.onmessage = (event) => {
      const msg = JSON.parse(event.data);
      const waiter = msg.id !== undefined && this.pending.get(msg.id);
      if (!waiter) return;
      this.pending.delete(msg.id);
      if (msg.type === "error") waiter.reject(new Error(waiter.method + ": " + msg.error + ": " + msg.message));
      else waiter.resolve(msg.result);
    };
    ws.onclose = () => {
      for (const { reject } of this.pending.values()) reject(new Error("BiDi connection closed"));
      this.pending.clear();
    };
  }

  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  // The first top-level browsing context whose URL starts with `prefix`.
  async contextAt(prefix, what, timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const { contexts } = await this.send("browsingContext.getTree", {});
      const found = contexts.find((c) => c.url.startsWith(prefix));
      if (found) return found.context;
      if (Date.now() > deadline) throw new Error("no page: " + what + "; open: " + contexts.map((c) => c.url).join(", "));
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  async evaluate(context, expression) {
    const r = await this.send("script.evaluate", { expression, target: { context }, awaitPromise: true });
    if (r.type === "exception") throw new Error("evaluate: " + r.exceptionDetails.text);
    return r.result.value;
  }

  // Polls `expression` in `context` until it is truthy; returns its value.
  async waitFor(context, expression, what, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
      try {
        last = await this.evaluate(context, expression);
        if (last) return last;
      } catch (e) {
        last = e.message;
      }
      if (Date.now() > deadline) throw new Error("timed out waiting for " + what + " (last: " + JSON.stringify(last) + ")");
      await new Promise((r) => setTimeout(r, 150));
    }
  }

  // Keys pressed one after another in `context`, as a person types them into
  // whatever has the focus; "\uE007" is Enter.
  async type(context, text) {
    const actions = [...text].flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]);
    await this.send("input.performActions", { context, actions: [{ type: "key", id: "keyboard", actions }] });
  }

  enter(context) {
    return this.type(context, "\uE007");
  }

  // The whole page, not only what fits in the window, as a PNG in `file`.
  async screenshot(context, file, fs) {
    const { data } = await this.send("browsingContext.captureScreenshot", { context, origin: "document" });
    fs.writeFileSync(file, Buffer.from(data, "base64"));
  }

  close() {
    this.ws.close();
  }
}
