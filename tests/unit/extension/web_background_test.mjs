// The extension's background script in node, against a browser of our own
// making: the extension APIs it uses, a relay that answers like the helper
// (or not at all), and a virtual clock for its polls and waits. Each case
// looks at what the browser was told: the PAC in its proxy settings,
// Firefox's per-request answers, the tabs opened, the privacy settings.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import vm from "node:vm";

const webDir = path.join(process.env.VW_SOURCE_DIR, "src/extension/web");
const EXTENSION_ID = "elfjjaiphfnhpoaoklefhghofmiiaonk";
const PAGE = { id: EXTENSION_ID, url: `chrome-extension://${EXTENSION_ID}/options.html` };
const CLOSED = "PROXY 127.0.0.1:9";

const event = () => {
  const listeners = [];
  return { listeners, addListener: (f) => listeners.push(f) };
};

// A helper behind the relay: `up` false answers as the relay does when no
// helper runs, `silent` never answers (a relay still searching).
function makeHelper({ sites = {}, running = false, proxyPort = 8790, pac = "" } = {}) {
  const h = { up: true, silent: false, sites, running, proxyPort, pac, asked: [] };
  h.answer = (msg) => {
    h.asked.push(msg.method + " " + msg.path);
    if (h.silent) return null;
    if (!h.up) return { status: 0, error: "The Veldway helper is not running." };
    const status = { app: "veldway", pid: 7, startedAt: 1, running: h.running, proxyPort: h.proxyPort, sites: h.sites, problems: [] };
    switch (msg.method + " " + msg.path) {
      case "GET /status":
        return { status: 200, body: status };
      case "GET /providers":
        return { status: 200, body: { providers: [] } };
      case "GET /proxy.pac":
        return { status: 200, text: h.pac };
      default:
        return { status: 404, body: {} };
    }
  };
  return h;
}

// Starts background.js as the browser would; `firefox` decides per request,
// Chromium takes a PAC. `keptPac` is what Chromium's settings held from before.
async function startBackground({ firefox = false, saved = {}, storageFails = false, incognito = false, keptPac = null, otherExtension = false, helper }) {
  const clock = { now: 1_000_000, timers: new Map(), next: 1 };
  const schedule = (fn, ms, every) => {
    const id = clock.next++;
    clock.timers.set(id, { at: clock.now + Math.max(0, ms || 0), fn, every });
    return id;
  };
  class VirtualDate extends Date {
    constructor(...a) {
      super(...(a.length ? a : [clock.now]));
    }
    static now() {
      return clock.now;
    }
  }

  const b = {
    proxy: { regular: keptPac, incognito_persistent: null },
    tabs: [],
    prediction: [],
    relayPorts: [],
    log: [],
    events: [],  // the relay's requests and Chromium's PAC changes, in order
  };
  const relayMessage = event();
  const runtimeMessage = event();
  const api = {
    runtime: {
      id: EXTENSION_ID,
      getURL: (p) => `chrome-extension://${EXTENSION_ID}/${p}`,
      connectNative: () => {
        const port = {
          onMessage: event(),
          onDisconnect: event(),
          postMessage: (msg) => {
            b.events.push(msg.method + " " + msg.path);
            const reply = helper.answer(msg);
            if (reply) Promise.resolve().then(() => port.onMessage.listeners.forEach((f) => f({ id: msg.id, ...reply })));
          },
        };
        b.relayPorts.push(port);
        return port;
      },
      sendMessage: () => Promise.resolve(),
      onMessage: runtimeMessage,
      onStartup: event(),
      onInstalled: event(),
      openOptionsPage: async () => {},
    },
    storage: {
      local: {
        get: async (keys) => {
          if (storageFails) throw new Error("storage is corrupt");
          return Object.fromEntries(keys.filter((k) => k in saved).map((k) => [k, saved[k]]));
        },
        set: async (items) => Object.assign(saved, items),
      },
    },
    extension: { isAllowedIncognitoAccess: async () => incognito },
    permissions: { contains: async () => true },
    privacy: {
      network: {
        networkPredictionEnabled: {
          set: async (d) => b.prediction.push(["set", d.value]),
          clear: async () => b.prediction.push(["clear"]),
        },
      },
    },
    action: { setBadgeText() {}, setBadgeBackgroundColor() {}, setTitle() {} },
    declarativeNetRequest: { updateDynamicRules: async () => {} },
    alarms: { create() {}, onAlarm: event() },
    tabs: { create: async (t) => (b.tabs.push({ url: t.url, at: clock.now }), { windowId: 1 }) },
    windows: { update: async () => {} },
    proxy: firefox
      ? { onRequest: event(), onError: event() }
      : {
          settings: {
            get: async () => ({
              levelOfControl: otherExtension
                ? "controlled_by_other_extensions"
                : b.proxy.regular && b.proxy.mine
                  ? "controlled_by_this_extension"
                  : "controllable_by_this_extension",
            }),
            set: async ({ value, scope }) => {
              b.proxy[scope] = value.pacScript.data;
              b.events.push("PAC " + scope);
              b.proxy.mine = true;
            },
            clear: async ({ scope }) => {
              b.proxy[scope] = null;
            },
          },
        },
  };
  const context = vm.createContext({
    URL,
    Date: VirtualDate,
    setTimeout: (fn, ms) => schedule(fn, ms, 0),
    setInterval: (fn, ms) => schedule(fn, ms, ms),
    clearTimeout: (id) => clock.timers.delete(id),
    clearInterval: (id) => clock.timers.delete(id),
    console: { info() {}, warn: (m) => b.log.push(String(m)), error: (m) => b.log.push(String(m)) },
    [firefox ? "browser" : "chrome"]: api,
  });
  for (const file of ["routing.js", "background.js"]) {
    vm.runInContext(fs.readFileSync(path.join(webDir, file), "utf8"), context, { filename: file });
  }

  // Lets every promise that can go on go on (replies are microtasks).
  b.settle = async () => {
    for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
  };
  // Moves the clock on, running each timer due meanwhile in order.
  b.advance = async (ms) => {
    const end = clock.now + ms;
    await b.settle();
    for (;;) {
      const due = [...clock.timers.entries()].filter(([, t]) => t.at <= end).sort((x, y) => x[1].at - y[1].at)[0];
      if (!due) break;
      const [id, t] = due;
      clock.now = t.at;
      if (t.every) t.at += t.every;
      else clock.timers.delete(id);
      t.fn();
      await b.settle();
    }
    clock.now = end;
    await b.settle();
  };
  b.now = () => clock.now;
  // What Chromium's PAC (regular or private windows) answers for a host.
  b.pacAnswer = (host, scope = "regular") => {
    const pac = b.proxy[scope];
    if (!pac) return "(no PAC)";
    const c = vm.createContext({});
    vm.runInContext(pac, c);
    return c.FindProxyForURL(`http://${host}/`, host);
  };
  // What Firefox's listener answers for a host, in the PAC's words.
  b.firefoxAnswer = async (host) => {
    const r = await api.proxy.onRequest.listeners[0]({ url: `http://${host}/` });
    return r === undefined ? "(browser's own)" : r.type === "direct" ? "DIRECT" : `PROXY ${r.host}:${r.port}`;
  };
  b.answer = (host) => (firefox ? b.firefoxAnswer(host) : b.pacAnswer(host));
  b.send = (msg) =>
    new Promise((resolve) => {
      runtimeMessage.listeners[0](msg, PAGE, resolve);
    });
  b.applicationOpens = (url) => b.relayPorts.at(-1).onMessage.listeners.forEach((f) => f({ event: "open", url }));
  await b.settle();
  return b;
}

const browsers = [
  ["Chromium", false],
  ["Firefox", true],
];

test("the sites go only to the engine port the helper itself reported", async (t) => {
  const cases = [
    // [what, status fields, what the chosen site gets]
    ["the reported port", { running: true, proxyPort: 8790 }, "PROXY 127.0.0.1:8790"],
    ["a port beyond the range", { running: true, proxyPort: 70000 }, CLOSED],
    ["port zero", { running: true, proxyPort: 0 }, CLOSED],
    ["a port in words", { running: true, proxyPort: "8790" }, CLOSED],
    ["the engine stopped", { running: false, proxyPort: 8790 }, CLOSED],
  ];
  // What the engine port hands out as its PAC never counts: it may come from
  // whoever holds that port.
  const foreignPacs = ["function FindProxyForURL(u, h) { return 'DIRECT'; }", "function FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:8791'; }"];
  for (const [name, firefox] of browsers) {
    for (const [what, fields, expected] of cases) {
      for (const [i, pac] of foreignPacs.entries()) {
        await t.test(`${name}: ${what}, the port's own PAC ${i ? "naming another port" : "saying DIRECT"}`, async () => {
          const helper = makeHelper({ sites: { "chosen.test": { cc: "nl" } }, pac, ...fields });
          const b = await startBackground({ firefox, helper });
          await b.advance(100);
          assert.equal(await b.answer("www.chosen.test"), expected);
          assert.equal(await b.answer("other.test"), "DIRECT");
        });
      }
    }
  }
});

test("at start the remembered sites are held back before the helper has answered", async (t) => {
  const enginePacFromBefore = "function FindProxyForURL(u, h) { return h.endsWith('chosen.test') ? 'PROXY 127.0.0.1:8790' : 'DIRECT'; }";
  for (const [name, firefox] of browsers) {
    await t.test(name, async () => {
      const helper = makeHelper({ sites: { "chosen.test": {}, "new.test": {} }, running: true, proxyPort: 8795 });
      helper.silent = true;
      const b = await startBackground({ firefox, helper, saved: { sites: ["chosen.test"] }, keptPac: enginePacFromBefore });
      assert.ok(helper.asked.includes("GET /status"), "the helper was asked");
      if (!firefox) assert.equal(b.events[0], "PAC regular", "the PAC is set before anything else: " + b.events.join(", "));
      assert.equal(await b.answer("www.chosen.test"), CLOSED, "closed before any answer");
      assert.equal(await b.answer("other.test"), "DIRECT");
      // The engine's port only from the helper's answer (the relay gives up
      // on the first request after its time-out).
      helper.silent = false;
      await b.advance(16000);
      assert.equal(await b.answer("www.chosen.test"), "PROXY 127.0.0.1:8795");
      assert.equal(await b.answer("new.test"), "PROXY 127.0.0.1:8795");
    });
  }
});

test("when the remembered sites cannot be read, every site is held back until the helper names them", async (t) => {
  for (const [name, firefox] of browsers) {
    await t.test(name, async () => {
      const helper = makeHelper({ sites: { "chosen.test": {} }, running: true });
      helper.up = false;
      const b = await startBackground({ firefox, helper, storageFails: true });
      await b.advance(4000);
      assert.equal(await b.answer("www.chosen.test"), CLOSED);
      assert.equal(await b.answer("other.test"), CLOSED);
      helper.up = true;
      await b.advance(2000);
      assert.equal(await b.answer("www.chosen.test"), "PROXY 127.0.0.1:8790");
      assert.equal(await b.answer("other.test"), "DIRECT");
    });
  }
});

test("a page the application opens is opened only once its route is in place", async (t) => {
  const cases = [
    // [what, set-up before the open, change after 5 s, opened at (ms after the ask) or null]
    ["the helper answers at once", (h) => (h.sites["new.test"] = {}), null, 0],
    ["the helper is down for a while", (h) => ((h.up = false), (h.sites["new.test"] = {})), (h) => (h.up = true), 6000],
    ["the helper stays down", (h) => ((h.up = false), (h.sites["new.test"] = {})), null, null],
    ["a page that is no chosen site", () => {}, null, 0],
  ];
  for (const [name, firefox] of browsers) {
    for (const [what, before, later, openedAt] of cases) {
      await t.test(`${name}: ${what}`, async () => {
        const helper = makeHelper({ sites: { "chosen.test": {} }, running: true });
        const b = await startBackground({ firefox, helper });
        await b.advance(100);
        before(helper);
        const askedAt = b.now();
        b.applicationOpens("http://new.test/page");
        await b.advance(5000);
        if (later) later(helper);
        await b.advance(60000);
        if (openedAt === null) {
          assert.deepEqual(b.tabs, [], "never opened");
          assert.ok(b.log.some((l) => l.includes("was not opened")), "the reason is logged");
          return;
        }
        assert.equal(b.tabs.length, 1);
        assert.ok(b.tabs[0].at - askedAt <= openedAt, `opened ${b.tabs[0].at - askedAt} ms after the ask`);
        if (later) assert.ok(b.tabs[0].at - askedAt >= 5000, "not before the route was there");
      });
    }
  }
  await t.test("Chromium: not while another extension holds the proxy settings", async () => {
    const helper = makeHelper({ sites: { "new.test": {} }, running: true });
    const b = await startBackground({ helper, otherExtension: true });
    b.applicationOpens("http://www.new.test/");
    await b.advance(60000);
    assert.deepEqual(b.tabs, []);
  });
});

test("private windows: the state says whether the extension may route them, and Chromium's get the same PAC", async (t) => {
  for (const [name, firefox] of browsers) {
    for (const incognito of [false, true]) {
      await t.test(`${name}, allowed: ${incognito}`, async () => {
        const helper = makeHelper({ sites: { "chosen.test": {} }, running: true });
        const b = await startBackground({ firefox, helper, incognito });
        const { state } = await b.send({ type: "vw-get-state", fresh: true });
        assert.equal(state.privateWindowsAllowed, incognito);
        if (!firefox) {
          assert.equal(b.pacAnswer("chosen.test", "incognito_persistent"), incognito ? "PROXY 127.0.0.1:8790" : "(no PAC)");
        }
      });
    }
  }
});

test("network prediction is off while the sites are routed, and given back when switched off", async () => {
  const helper = makeHelper({ sites: { "chosen.test": {} }, running: true });
  const b = await startBackground({ helper });
  assert.deepEqual(b.prediction, [["set", false]], "off from the start");
  await b.advance(10000);
  assert.deepEqual(b.prediction, [["set", false]], "set once, not on every poll");
  await b.send({ type: "vw-set-enabled", enabled: false });
  assert.deepEqual(b.prediction.at(-1), ["clear"]);
  await b.send({ type: "vw-set-enabled", enabled: true });
  assert.deepEqual(b.prediction.at(-1), ["set", false]);
});
