// Shared by the control center and the popup: talking to the background and
// putting the helper's state into words.
"use strict";

const vwApi = globalThis.browser ?? globalThis.chrome;
const VW_ENGINE_DOWN = "The engine is stopped: your sites are blocked until it is up.";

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

// The helper's problems in plain words; entries may be text or objects.
function vwProblems(state) {
  const out = [];
  if (state.routing && state.routing.problem) out.push(state.routing.problem);
  const s = state.status;
  if (s && Array.isArray(s.problems)) {
    for (const p of s.problems) {
      let text = typeof p === "string" ? p : p && (p.message || p.reason || p.text || JSON.stringify(p));
      if (!text) continue;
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
    return p.connected ? "" : "Its provider is not reachable right now.";
  }
  const cc = String(entry.cc || "").toLowerCase();
  if (!list.some((p) => p.connected && String(p.cc || "").toLowerCase() === cc)) {
    return "No reachable provider in " + (cc ? cc.toUpperCase() : "its country") + " right now.";
  }
  return "";
}

// One line for the engine and the helper.
function vwSummary(state) {
  const s = state.status;
  if (!state.enabled) return { tone: "muted", text: "Veldway is off in this browser. Your browser uses its own proxy settings." };
  if (!s) return { tone: "bad", text: state.helperError || "The Veldway helper is not running." };
  if (state.routing.mode === "blocked") return { tone: "bad", text: state.routing.problem };
  if (!s.running) {
    const n = Object.keys(s.sites || {}).length;
    return { tone: n ? "bad" : "warn", text: n ? VW_ENGINE_DOWN : "The engine is stopped." };
  }
  const sites = s.sites || {};
  const stuck = Object.keys(sites).filter((name) => vwSiteWarning(state.providers, sites[name] || {}));
  if (stuck.length) {
    return {
      tone: "warn",
      text: stuck.length === 1 ? stuck[0] + " has no working provider right now." : stuck.length + " of your sites have no working provider right now.",
    };
  }
  if (s.proxyTrafficOk === false) return { tone: "warn", text: "The engine runs, but its last check through a provider failed." };
  return { tone: "ok", text: "Your chosen sites go through Veldway; everything else goes direct." };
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
