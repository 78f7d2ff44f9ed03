// The extension's background: the one channel to the helper (through the
// control relay, a native-messaging host only this extension may start), the
// browser's proxy settings, and the control center's data.
"use strict";

if (typeof importScripts === "function" && typeof vwIsChosen === "undefined") importScripts("routing.js");

const api = globalThis.browser ?? globalThis.chrome;
// Firefox routes each request through proxy.onRequest; Chromium takes a PAC.
const perRequestProxy = !!(api.proxy && api.proxy.onRequest);
const RELAY = "dev.quillfern.veldway.control";
const POLL_MS = 2000;
const PAC_REFRESH_MS = 20000;
const REQUEST_TIMEOUT_MS = 15000;
// How long a page the application asks to open waits for its route.
const OPEN_WAIT_MS = 30000;

const state = {
  enabled: true,
  status: null,        // the helper's status record, null while it does not answer
  helperError: "Looking for the Veldway helper…",
  providers: [],
  providerProblems: [],  // entries of providers.json the helper skipped, with reasons
  routing: { mode: "starting", problem: "", pacSource: "" },
  // Whether the browser lets the extension see private windows; where it does
  // not, the chosen sites are not routed there.
  privateWindowsAllowed: false,
  updatedAt: 0,
};
let relay = null;
let nextId = 1;
const pending = new Map();
let appliedPac = null;
let pacFetchedAt = 0;
let pacKey = "";
let predictionHeld = false;  // network prediction turned off by us
let lastNudge = null;  // {key, count}: the helper's open-options count last seen
// The sites chosen last time, kept for when the helper cannot be asked; null
// while they are not known at all (then every site is held back).
let cachedSites = [];
// Firefox's per-request decision: `sites` as for the PAC (null: all), `proxy`
// the engine or closed; everything is held back until the first decision.
let firefoxRoute = { sites: null, proxy: null };

const ready = (async () => {
  try {
    const saved = await api.storage.local.get(["enabled", "lastNudge", "sites"]);
    if (typeof saved.enabled === "boolean") state.enabled = saved.enabled;
    if (saved.lastNudge && typeof saved.lastNudge.key === "string") lastNudge = saved.lastNudge;
    if (Array.isArray(saved.sites)) cachedSites = saved.sites.filter((s) => typeof s === "string");
  } catch (e) {
    cachedSites = null;
    console.error("Veldway: the remembered sites could not be read, every site is held back until the helper answers: " + e);
  }
  // The browser may still hold routes from before (Chromium keeps its proxy
  // settings across restarts) whose engine port is nobody's now, or someone
  // else's: until the helper has answered, what was chosen stays closed.
  try {
    await applyRouting();
  } catch (e) {
    console.error("Veldway: the closed routes could not be put in place: " + e);
  }
})();

// ---------------------------------------------------------------------------
// The relay

function connectRelay() {
  const port = api.runtime.connectNative(RELAY);
  port.onMessage.addListener((reply) => {
    if (reply && reply.event === "openExtensionSettings") {
      openExtensionSettings();
      return;
    }
    if (reply && reply.event === "open") {
      openWithFreshRoutes(reply.url);
      return;
    }
    const waiter = reply && pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    clearTimeout(waiter.timer);
    waiter.resolve(reply);
  });
  port.onDisconnect.addListener((p) => {
    const err = (p && p.error && p.error.message) || (api.runtime.lastError && api.runtime.lastError.message) || "";
    if (relay === port) relay = null;
    const reason = "The Veldway connector is not installed or stopped" + (err ? " (" + err + ")" : "") + ".";
    for (const [id, waiter] of pending) {
      clearTimeout(waiter.timer);
      waiter.resolve({ id, status: 0, error: reason, relayMissing: true });
    }
    pending.clear();
  });
  return port;
}

// The application asks for this when the person wants the extension's
// settings: Chromium opens its extensions page for an extension, but not for
// another program. (Firefox's add-ons manager the application opens itself.)
async function openExtensionSettings() {
  if (perRequestProxy) return;
  try {
    const tab = await api.tabs.create({ url: "chrome://extensions/?id=" + api.runtime.id, active: true });
    if (tab && tab.windowId !== undefined) await api.windows.update(tab.windowId, { focused: true });
  } catch (e) {
    console.error("Veldway: the extensions page could not be opened: " + e);
  }
}

// The application opens a site the person has just chosen through here: the
// browser must not load it before the routes name it, and a poll may be up to
// two seconds old, so the routes are read afresh first. Until the helper has
// answered, a new site may be missing from the routes; the page waits.
async function openWithFreshRoutes(url) {
  let target;
  try {
    target = new URL(url);
  } catch (e) {
    return;
  }
  if (target.protocol !== "http:" && target.protocol !== "https:") return;
  const deadline = Date.now() + OPEN_WAIT_MS;
  for (;;) {
    let fresh = false;
    try {
      await refresh();
      fresh = true;
    } catch (e) {
      console.error("Veldway: routes could not be brought up to date: " + e);
    }
    if (fresh && routeInPlace(target.hostname)) break;
    if (Date.now() >= deadline) {
      console.error("Veldway: " + target.href + " was not opened: its route is not in place.");
      return;
    }
    await new Promise((r) => setTimeout(r, POLL_MS));
  }
  try {
    const tab = await api.tabs.create({ url: target.href, active: true });
    if (tab && tab.windowId !== undefined) await api.windows.update(tab.windowId, { focused: true });
  } catch (e) {
    console.error("Veldway: " + target.href + " could not be opened: " + e);
  }
}

// After a refresh: the helper answered, and a page of `host` goes the way
// the person chose (a chosen site to the engine or held back, not blocked).
function routeInPlace(host) {
  if (!state.status) return false;
  const sites = new Set(Object.keys(state.status.sites || {}).map(vwNormalHost));
  if (!vwIsChosen(host, sites)) return true;
  return state.routing.mode === "on" || state.routing.mode === "closed" || state.routing.mode === "off";
}

function helperRequest(method, path, body) {
  return new Promise((resolve) => {
    if (!relay) {
      try {
        relay = connectRelay();
      } catch (e) {
        resolve({ status: 0, error: "The Veldway connector cannot be started: " + e.message, relayMissing: true });
        return;
      }
    }
    const id = nextId++;
    const timer = setTimeout(() => {
      pending.delete(id);
      resolve({ id, status: 0, error: "The Veldway helper did not answer in time." });
    }, REQUEST_TIMEOUT_MS);
    pending.set(id, { resolve, timer });
    const message = { id, method, path };
    if (body !== undefined) message.body = body;
    try {
      relay.postMessage(message);
    } catch (e) {
      clearTimeout(timer);
      pending.delete(id);
      relay = null;
      resolve({ id, status: 0, error: "The Veldway connector stopped: " + e.message, relayMissing: true });
    }
  });
}

// ---------------------------------------------------------------------------
// Polling the helper

// The state a refresh gives includes every change made before it was asked
// for: one that is already running may have read the helper before that
// change, so callers arriving meanwhile share the next one after it.
let refreshing = null;
let following = null;
function refresh() {
  if (!refreshing) {
    refreshing = doRefresh().finally(() => (refreshing = null));
    return refreshing;
  }
  if (!following) {
    following = refreshing
      .catch(() => {})
      .then(() => {
        following = null;
        return refresh();
      });
  }
  return following;
}

async function doRefresh() {
  await ready;
  const reply = await helperRequest("GET", "/status");
  if (reply.status === 200 && reply.body && reply.body.app === "veldway") {
    state.status = reply.body;
    state.helperError = "";
    const sites = Object.keys(reply.body.sites || {});
    if (!cachedSites || sites.join("\n") !== cachedSites.join("\n")) {
      cachedSites = sites;
      api.storage.local.set({ sites });
    }
    await noticeNudge(reply.body);
  } else {
    state.status = null;
    state.helperError = reply.error || "The Veldway helper did not answer.";
  }
  // Providers change with every check; they are shown next to the sites.
  if (state.status) {
    const p = await helperRequest("GET", "/providers");
    if (p.status === 200 && p.body && Array.isArray(p.body.providers)) {
      state.providers = p.body.providers;
      state.providerProblems = Array.isArray(p.body.problems) ? p.body.problems.filter((x) => typeof x === "string") : [];
    }
  }
  await applyRouting();
  state.updatedAt = Date.now();
  showBadge();
  api.runtime.sendMessage({ type: "vw-state", state }).catch(() => {});
}

// The helper counts requests to open the control center; a count that grew
// since the last look at this same helper means someone asked.
async function noticeNudge(status) {
  const count = Number.isInteger(status.openOptionsRequests) ? status.openOptionsRequests : 0;
  const key = String(status.pid) + ":" + String(status.startedAt);
  const grew = lastNudge && lastNudge.key === key && count > lastNudge.count;
  if (!lastNudge || lastNudge.key !== key || lastNudge.count !== count) {
    lastNudge = { key, count };
    await api.storage.local.set({ lastNudge });
  }
  if (grew) await api.runtime.openOptionsPage();
}

// ---------------------------------------------------------------------------
// Routing

// The engine's address, only as the helper itself reports it: the sites are
// never sent to a port the helper did not name.
function engineAddress() {
  const s = state.status;
  if (s && s.running === true && Number.isInteger(s.proxyPort) && s.proxyPort > 0 && s.proxyPort < 65536) {
    return "127.0.0.1:" + s.proxyPort;
  }
  return null;
}

// The routes first, then what goes with them.
async function applyRouting() {
  await applyRoutes();
  await holdPrediction(state.enabled);
  state.privateWindowsAllowed = await api.extension.isAllowedIncognitoAccess().then((allowed) => allowed === true, () => false);
}

async function applyRoutes() {
  if (!state.enabled) {
    await releaseProxy();
    state.routing = { mode: "off", problem: "", pacSource: "" };
    return;
  }
  const sites = state.status ? Object.keys(state.status.sites || {}) : cachedSites;
  const engine = engineAddress();
  let problem = "";
  if (!state.status) problem = state.helperError;
  else if (!engine && sites.length) problem = "The engine is stopped: your sites are blocked until it is up.";

  if (perRequestProxy) {
    const [host, port] = (engine || VW_CLOSED_PROXY).split(":");
    firefoxRoute = { sites: sites && new Set(sites.map(vwNormalHost)), proxy: { type: "http", host, port: Number(port) } };
    // Firefox shows the proxy listener only requests to sites it may see;
    // without that access nothing is routed (and nothing held back).
    if (!(await api.permissions.contains({ origins: ["<all_urls>"] }))) {
      state.routing = {
        mode: "blocked",
        needsPermission: true,
        problem: "Firefox has not allowed Veldway to see which site a page is from, so nothing is routed yet. Choose “Allow” in the control center.",
        pacSource: "",
      };
      return;
    }
    state.routing = { mode: engine ? "on" : "closed", problem, pacSource: "" };
    return;
  }

  // Chromium: a PAC of ours, built from the helper's sites and the engine
  // port it reported, or keeping the sites closed while the engine is not
  // known to run.
  const pac = vwPacScript(sites, engine || VW_CLOSED_PROXY);
  const source = engine ? "extension" : "closed";
  const control = await api.proxy.settings.get({});
  if (control.levelOfControl === "controlled_by_other_extensions" || control.levelOfControl === "not_controllable") {
    appliedPac = null;
    state.routing = {
      mode: "blocked",
      problem:
        control.levelOfControl === "not_controllable"
          ? "This browser's proxy settings are fixed by a policy, so Veldway cannot route your sites."
          : "Another extension controls this browser's proxy settings, so Veldway cannot route your sites. Turn that extension off.",
      pacSource: "",
    };
    return;
  }
  if (pac !== appliedPac || control.levelOfControl !== "controlled_by_this_extension") {
    const value = { mode: "pac_script", pacScript: { data: pac, mandatory: true } };
    await api.proxy.settings.set({ value, scope: "regular" });
    // Incognito windows have settings of their own, ours only where allowed.
    if (await api.extension.isAllowedIncognitoAccess()) await api.proxy.settings.set({ value, scope: "incognito_persistent" });
    appliedPac = pac;
  }
  state.routing = { mode: engine ? "on" : "closed", problem, pacSource: source };
  // The engine's own PAC is still fetched, as the engine counts that as a
  // browser using it, but never installed: whoever holds that port answers
  // it, and it could name any proxy, or none.
  if (engine) {
    const key = engine + "|" + sites.join(",");
    if (key !== pacKey || Date.now() - pacFetchedAt > PAC_REFRESH_MS) {
      pacKey = key;
      pacFetchedAt = Date.now();
      await helperRequest("GET", "/proxy.pac");
    }
  }
}

// Firefox and Chromium look up and connect to names a page only links to
// (prefetching, preconnecting), outside the proxy: for a chosen site that
// is a look-up the person's network sees. Turned off while Veldway routes.
async function holdPrediction(hold) {
  if (hold === predictionHeld || !(api.privacy && api.privacy.network)) return;
  const setting = api.privacy.network.networkPredictionEnabled;
  try {
    if (hold) await setting.set({ value: false });
    else await setting.clear({});
    predictionHeld = hold;
  } catch (e) {
    console.error("Veldway: network prediction could not be " + (hold ? "turned off" : "given back") + ": " + e);
  }
}

async function releaseProxy() {
  if (perRequestProxy) return;  // the listener steps aside while switched off
  const control = await api.proxy.settings.get({});
  if (control.levelOfControl === "controlled_by_this_extension") await api.proxy.settings.clear({ scope: "regular" });
  if (await api.extension.isAllowedIncognitoAccess()) await api.proxy.settings.clear({ scope: "incognito_persistent" });
  appliedPac = null;
}

if (perRequestProxy) {
  const [closedHost, closedPort] = VW_CLOSED_PROXY.split(":");
  const closed = { type: "http", host: closedHost, port: Number(closedPort) };
  const decide = async (details) => {
    await ready;
    if (!state.enabled) return undefined;  // the browser's own settings
    let host = "";
    try {
      host = new URL(details.url).hostname;
    } catch (e) {
      return { type: "direct" };
    }
    if (firefoxRoute.sites && !vwIsChosen(host, firefoxRoute.sites)) return { type: "direct" };
    return firefoxRoute.proxy || closed;
  };
  // Firefox sends a request directly when the listener fails: hold it back.
  api.proxy.onRequest.addListener(
    (details) =>
      decide(details).catch((e) => {
        console.error("Veldway: no route decided for a request, held back: " + e);
        return closed;
      }),
    { urls: ["<all_urls>"] },
  );
  api.proxy.onError.addListener((e) => console.warn("Veldway: proxy error", e && e.message));
}

function showBadge() {
  const r = state.routing;
  let text = "";
  let color = "#2f6fde";
  if (r.mode === "off") {
    text = "off";
    color = "#5d6470";
  } else if (r.problem || r.mode === "blocked") {
    text = "!";
    color = "#c0392b";
  }
  api.action.setBadgeText({ text });
  api.action.setBadgeBackgroundColor({ color });
  api.action.setTitle({ title: r.problem ? "Veldway: " + r.problem : r.mode === "off" ? "Veldway is off" : "Veldway" });
}

// ---------------------------------------------------------------------------
// The control center and the popup

// What the extension's own pages may ask the helper to do.
const PAGE_REQUESTS = new Set([
  "POST /add",
  "POST /remove",
  "POST /up",
  "GET /providers",
  "POST /providers/add",
  "POST /providers/remove",
  "POST /providers/check",
  "POST /providers/accept-host-key",
]);

api.runtime.onMessage.addListener((msg, sender, sendResponse) => {
  // Only this extension's own pages: other extensions cannot send here, and
  // no content script of ours exists.
  if (sender.id !== api.runtime.id || !String(sender.url || "").startsWith(api.runtime.getURL(""))) return false;
  (async () => {
    if (msg && msg.type === "vw-get-state") {
      if (msg.fresh || !state.updatedAt) await refresh();
      return { state };
    }
    if (msg && msg.type === "vw-set-enabled" && typeof msg.enabled === "boolean") {
      state.enabled = msg.enabled;
      await api.storage.local.set({ enabled: msg.enabled });
      await refresh();
      return { state };
    }
    if (msg && msg.type === "vw-request" && PAGE_REQUESTS.has(msg.method + " " + msg.path)) {
      const reply = await helperRequest(msg.method, msg.path, msg.body);
      if (msg.path === "/providers" && reply.status === 200 && reply.body && Array.isArray(reply.body.providers)) {
        state.providers = reply.body.providers;
      }
      await refresh();
      return { reply, state };
    }
    return { error: "unknown request" };
  })().then(sendResponse, (e) => sendResponse({ error: String(e && e.message ? e.message : e) }));
  return true;
});

// The vendor's hand-off page opens the control center in its place, even
// offline. The rule is added at run time, not as a static ruleset: Chromium
// indexes static rulesets into the extension's own folder, which lies inside
// the signed bundle and must stay as it was signed.
const HANDOFF_RULE = {
  id: 1,
  priority: 1,
  action: { type: "redirect", redirect: { extensionPath: "/options.html" } },
  condition: {
    regexFilter: "^https://veldway\\.quillfern\\.dev/veldway-open([?#].*)?$",
    resourceTypes: ["main_frame"],
  },
};
// The wizard asks for the form for a new way out in one country with
// ?new-provider=CC: a redirect keeps no fragment, so the rule writes it.
const NEW_PROVIDER_RULE = {
  id: 2,
  priority: 2,
  action: { type: "redirect", redirect: { regexSubstitution: api.runtime.getURL("/options.html") + "#new-provider=\\1" } },
  condition: {
    regexFilter: "^https://veldway\\.quillfern\\.dev/veldway-open\\?new-provider=([a-z]{2})$",
    resourceTypes: ["main_frame"],
  },
};
api.declarativeNetRequest
  .updateDynamicRules({
    removeRuleIds: [HANDOFF_RULE.id, NEW_PROVIDER_RULE.id],
    addRules: [HANDOFF_RULE, NEW_PROVIDER_RULE],
  })
  .catch((e) => console.error("Veldway: the hand-off rule could not be added: " + e));

// A service worker (Chromium) or event page (Firefox) may be stopped while
// idle; the alarm brings it back, the open relay port keeps it up.
api.alarms.create("vw-poll", { periodInMinutes: 0.5 });
api.alarms.onAlarm.addListener(() => refresh());
api.runtime.onStartup.addListener(() => refresh());
api.runtime.onInstalled.addListener(() => refresh());
setInterval(refresh, POLL_MS);
refresh();
console.info("Veldway: background started");
