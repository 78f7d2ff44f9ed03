// Shared by the control center and the popup: talking to the background and
// putting the helper's state into words.
"use strict";

const vwApi = globalThis.browser ?? globalThis.chrome;

function vwSend(message) {
  return vwApi.runtime.sendMessage(message).then((r) => r || { error: "no answer from the extension" });
}
const vwGetState = (fresh) => vwSend({ type: "vw-get-state", fresh: !!fresh });
const vwRequest = (method, path, body) => vwSend({ type: "vw-request", method, path, body });
const vwSetEnabled = (enabled) => vwSend({ type: "vw-set-enabled", enabled });

function vwOnState(callback) {
  vwApi.runtime.onMessage.addListener((msg, sender) => {
    if (sender.id === vwApi.runtime.id && msg && msg.type === "vw-state") callback(msg.state);
  });
}

const vwRegionNames = (() => {
  try {
    return new Intl.DisplayNames(undefined, { type: "region" });
  } catch (e) {
    return null;
  }
})();

function vwCountryName(cc) {
  if (!cc) return "";
  const code = String(cc).toUpperCase();
  let name = "";
  try {
    name = vwRegionNames ? vwRegionNames.of(code) : "";
  } catch (e) {
    name = "";
  }
  return name && name !== code ? name + " (" + code + ")" : code;
}

function vwProviderName(providers, id) {
  if (!id) return "";
  const p = (providers || []).find((x) => x.id === id);
  return p && p.name ? p.name : id;
}

// The helper names a chosen site it cannot send anywhere "SITE is not
// routed: REASON". The browser still sends that site to the engine, which
// refuses it: the site is held back, never sent directly, and the text must
// say so, naming the provider as the person knows it.
const VW_UNROUTED = /^(\S+) is not routed: (.*)$/;

function vwProviderNames(providers, text) {
  return text.replace(/“([^”]+)”|"([^"]+)"/g, (all, a, b) => {
    const p = (providers || []).find((x) => x.id === (a || b));
    return p && p.name ? p.name : all;
  });
}

// The helper's problems in plain words; entries may be text or objects.
function vwProblems(state) {
  const out = [];
  const s = state.status;
  // Held back sites are told in full by the summary; the background's own
  // line adds only the reason the helper could not be reached.
  if (state.routing && state.routing.problem && (!s || !vwHeldBack(state))) out.push(state.routing.problem);
  if (s && Array.isArray(s.problems)) {
    for (const p of s.problems) {
      let text = typeof p === "string" ? p : p && (p.message || p.reason || p.text || JSON.stringify(p));
      if (!text) continue;
      const unrouted = VW_UNROUTED.exec(text);
      if (unrouted) text = unrouted[1] + " is held back (blocked, not sent directly): " + vwProviderNames(state.providers, unrouted[2]) + ".";
      // A sentence starts with a capital, a site's name never gets one.
      if (!/^\S*\./.test(text)) text = text.charAt(0).toUpperCase() + text.slice(1);
      if (p && p.site && !text.includes(p.site)) text = p.site + ": " + text;
      if (!out.includes(text)) out.push(text);
    }
  }
  return out;
}

// Why a site may not be routed, from the providers as the helper sees them.
function vwSiteWarning(providers, entry) {
  const list = providers || [];
  if (entry.provider) {
    const p = list.find((x) => x.id === entry.provider);
    if (!p) return "Its provider “" + entry.provider + "” is not set up.";
    return p.connected ? "" : "Its provider " + (p.name || p.id) + " is not working right now.";
  }
  const cc = String(entry.cc || "").toLowerCase();
  if (!list.some((p) => p.connected && String(p.cc || "").toLowerCase() === cc)) {
    return "No working provider in " + (cc ? cc.toUpperCase() : "its country") + " right now.";
  }
  return "";
}

// The sites the background remembers from the helper's last answer. While
// the helper does not answer, these are the sites the browser holds back.
let vwRememberedSites = [];
function vwWatchRememberedSites(onChange) {
  const take = (list) => {
    vwRememberedSites = Array.isArray(list) ? list.filter((x) => typeof x === "string").sort() : [];
    onChange();
  };
  vwApi.storage.local.get("sites").then((saved) => take(saved.sites), () => {});
  vwApi.storage.onChanged.addListener((changes, area) => {
    if (area === "local" && changes.sites) take(changes.sites.newValue);
  });
}

function vwList(names) {
  if (names.length <= 3) return names.join(", ");
  return names.slice(0, 3).join(", ") + " and " + (names.length - 3) + " more";
}

// Which chosen sites the browser holds back (sends to the engine or to a
// closed port, so they fail instead of going directly), why, and what the
// person can do: {sites, why, next}, or null when every site is routed.
// `where` is "options" or "popup": the next step names what is at hand.
function vwHeldBack(state, where) {
  if (!state.enabled || (state.routing && state.routing.mode === "blocked")) return null;
  const s = state.status;
  if (!s) {
    const connector = /connector/i.test(state.helperError || "");
    return {
      sites: vwRememberedSites,
      why: connector ? "the Veldway connector is not installed or has stopped" : "the Veldway helper is not running",
      next: connector ? "Open the Veldway app once: it sets the connector up again." : "Open the Veldway app to start it.",
    };
  }
  const sites = s.sites || {};
  const names = Object.keys(sites).sort();
  if (!names.length) return null;
  if (!s.running) {
    return {
      sites: names,
      why: "the engine is stopped",
      next: where === "popup" ? "Start the engine in the control center." : "Choose “Start the engine” below.",
    };
  }
  // site -> the provider it waits for ("" when none is named)
  const waiting = new Map();
  for (const p of Array.isArray(s.problems) ? s.problems : []) {
    const m = typeof p === "string" && VW_UNROUTED.exec(p);
    if (!m || !sites[m[1]]) continue;
    const id = /provider "([^"]+)"/.exec(m[2]);
    waiting.set(m[1], id ? id[1] : "");
  }
  for (const name of names) {
    const e = sites[name] || {};
    if (!waiting.get(name) && vwSiteWarning(state.providers, e)) waiting.set(name, e.provider || "");
  }
  if (!waiting.size) return null;
  const held = [...waiting.keys()].sort();
  const ids = new Set(waiting.values());
  const named = ids.size === 1 && !ids.has("") ? vwProviderName(state.providers, [...ids][0]) : "";
  const cc = String((sites[held[0]] || {}).cc || "").toUpperCase();
  return {
    sites: held,
    why:
      held.length === 1
        ? named
          ? "its provider " + named + " is not working"
          : "no provider" + (cc ? " in " + cc : "") + " is working for it"
        : named
          ? "their provider " + named + " is not working"
          : "their providers are not working",
    next:
      "Veldway keeps checking and sends " +
      (held.length === 1 ? "it" : "them") +
      " through again once " +
      (named || "a provider") +
      " works. To use another provider now, add " +
      (held.length === 1 ? "the site" : "a site") +
      " again " +
      (where === "popup" ? "in the control center" : "below") +
      " with that provider.",
  };
}

// One line for the engine and the helper.
function vwSummary(state, where) {
  const s = state.status;
  if (!state.enabled) return { tone: "muted", text: "Veldway is off in this browser. Your browser uses its own proxy settings." };
  if (state.routing && state.routing.mode === "blocked") return { tone: "bad", text: state.routing.problem };
  const held = vwHeldBack(state, where);
  if (held) {
    const text = !held.sites.length
      ? vwCapital(held.why) + ". " + held.next
      : (held.sites.length === 1 ? held.sites[0] + " is" : held.sites.length + " sites are") +
        " held back: " +
        (held.sites.length === 1 ? "it is" : vwList(held.sites) + " are") +
        " blocked, not sent directly, because " +
        held.why +
        ". " +
        held.next;
    return { tone: "bad", text };
  }
  if (!s) return { tone: "bad", text: state.helperError || "The Veldway helper is not running." };
  if (!s.running) return { tone: "warn", text: "The engine is stopped." };
  if (s.proxyTrafficOk === false) return { tone: "warn", text: "The engine runs, but its last check through a provider failed." };
  return { tone: "ok", text: "Your chosen sites go through Veldway; everything else goes direct." };
}

const vwCapital = (text) => text.charAt(0).toUpperCase() + text.slice(1);

const vwIsFirefox = () => vwApi.runtime.getURL("").startsWith("moz-extension:");

// Whether the browser lets Veldway route private windows. The background
// says so in its state; a page of the extension may also ask the browser.
async function vwPrivateWindowsAllowed(state) {
  if (typeof state.privateWindowsAllowed === "boolean") return state.privateWindowsAllowed;
  try {
    return await vwApi.extension.isAllowedIncognitoAccess();
  } catch (e) {
    return true;  // nothing known: no warning rather than a wrong one
  }
}

// The lasting warning while private windows are not routed, with the steps
// that allow it in this browser.
function vwPrivateWarning() {
  return vwIsFirefox()
    ? "Private windows are not routed: Firefox does not let Veldway run in them, so your chosen sites go directly there. " +
        "To allow it, open about:addons, choose Veldway and set “Run in Private Windows” to “Allow”."
    : "Incognito windows are not routed: Veldway is not allowed in them, so your chosen sites go directly there. " +
        "To allow it, open chrome://extensions, choose “Details” under Veldway and turn on “Allow in Incognito”.";
}

// The browser-wide setting that keeps WebRTC from connecting around the
// proxy. Chromium: UDP only through a proxy that carries it (none does), so
// WebRTC uses TCP through the proxy settings. Firefox judges each page by its
// own proxy, so a frame of a site that is not chosen still sends UDP
// straight out from a chosen page; there only "proxy_only" keeps WebRTC in.
// Where even that is missing, WebRTC is switched off.
function vwWebRtcControl() {
  const n = vwApi.privacy && vwApi.privacy.network;
  if (!n) return null;
  if (n.webRTCIPHandlingPolicy) return { setting: n.webRTCIPHandlingPolicy, value: vwIsFirefox() ? "proxy_only" : "disable_non_proxied_udp" };
  if (n.peerConnectionEnabled) return { setting: n.peerConnectionEnabled, value: false };
  return null;
}

// {available, on, control}: `control` is the browser's levelOfControl.
async function vwWebRtcState() {
  const c = vwWebRtcControl();
  if (!c) return { available: false, on: false, control: "" };
  try {
    const d = await c.setting.get({});
    return { available: true, on: d.value === c.value, control: d.levelOfControl || "" };
  } catch (e) {
    return { available: false, on: false, control: "" };
  }
}

// On: this extension sets the value. Off: the browser's own setting returns.
async function vwSetWebRtc(on) {
  const c = vwWebRtcControl();
  if (!c) return;
  if (on) await c.setting.set({ value: c.value });
  else await c.setting.clear({});
}

function vwBytes(n) {
  if (typeof n !== "number" || !isFinite(n)) return "–";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (n >= 1000 && i < units.length - 1) {
    n /= 1000;
    i++;
  }
  return (i ? n.toFixed(n < 10 ? 1 : 0) : String(n)) + " " + units[i];
}

function vwWhen(seconds) {
  if (typeof seconds !== "number" || seconds <= 0) return "never";
  const ago = Date.now() / 1000 - seconds;
  if (ago < 60) return "just now";
  if (ago < 3600) return Math.round(ago / 60) + " min ago";
  if (ago < 86400) return Math.round(ago / 3600) + " h ago";
  return new Date(seconds * 1000).toLocaleDateString();
}

// The first number among `keys` of a site entry: the counters' names are the
// helper's, read tolerantly.
function vwNumber(entry, keys) {
  for (const k of keys) {
    const v = k.split(".").reduce((o, part) => (o && typeof o === "object" ? o[part] : undefined), entry);
    if (typeof v === "number") return v;
  }
  return undefined;
}

function vwEl(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") el.className = v;
    else if (k === "text") el.textContent = v;
    else if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else el.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children) if (c !== null && c !== undefined) el.append(c);
  return el;
}

// Countries that have a provider, as [cc, name] sorted by name.
function vwCountries(providers) {
  const ccs = new Set();
  for (const p of providers || []) if (p && typeof p.cc === "string" && /^[a-z]{2}$/i.test(p.cc)) ccs.add(p.cc.toLowerCase());
  return [...ccs].map((cc) => [cc, vwCountryName(cc)]).sort((a, b) => a[1].localeCompare(b[1]));
}
