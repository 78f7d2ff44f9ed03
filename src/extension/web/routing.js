// Which hosts go to the engine, shared by the background script and its
// tests: a chosen site covers its domain and every subdomain, compared
// case-insensitively, one trailing dot ignored.
"use strict";

// A port only root can listen on: chosen sites are sent there while the
// engine is not known to run, so they fail instead of going direct.
const VW_CLOSED_PROXY = "127.0.0.1:9";

function vwNormalHost(host) {
  host = String(host || "").toLowerCase();
  if (host.endsWith(".")) host = host.slice(0, -1);
  if (host.startsWith("[")) return host;  // an IPv6 literal is never a chosen site
  return host;
}

// True when `host` is one of `sites` or below one of them. The cost grows
// with the host's labels, not with the number of sites.
function vwIsChosen(host, siteSet) {
  let h = vwNormalHost(host);
  while (h) {
    if (siteSet.has(h)) return true;
    const dot = h.indexOf(".");
    if (dot < 0) return false;
    h = h.slice(dot + 1);
  }
  return false;
}

// A proxy auto-config script sending exactly `sites` (and their subdomains)
// to `proxy` and everything else direct; `sites` null (not known) sends
// everything there. `proxy` is the engine's address, or closed while the
// engine is not known to run.
function vwPacScript(sites, proxy) {
  if (!sites) return "function FindProxyForURL(url, host) {\n  return " + JSON.stringify("PROXY " + proxy) + ";\n}\n";
  const table = {};
  for (const s of sites) table[vwNormalHost(s)] = 1;
  return [
    "var sites = " + JSON.stringify(table) + ";",
    "function FindProxyForURL(url, host) {",
    "  var h = host.toLowerCase();",
    "  if (h.charAt(h.length - 1) == '.') h = h.substring(0, h.length - 1);",
    "  while (h) {",
    "    if (Object.prototype.hasOwnProperty.call(sites, h)) return " + JSON.stringify("PROXY " + proxy) + ";",
    "    var dot = h.indexOf('.');",
    "    if (dot < 0) break;",
    "    h = h.substring(dot + 1);",
    "  }",
    "  return 'DIRECT';",
    "}",
    "",
  ].join("\n");
}

// The site a person means when they ask to route the page they are on.
function vwSiteOfUrl(url) {
  let u;
  try {
    u = new URL(url);
  } catch (e) {
    return "";
  }
  if (u.protocol !== "http:" && u.protocol !== "https:") return "";
  let host = vwNormalHost(u.hostname);
  if (!/^[a-z0-9.-]+$/.test(host) || !host.includes(".") || /^[0-9.]+$/.test(host)) return "";
  if (host.startsWith("www.") && host.split(".").length > 2) host = host.slice(4);
  return host;
}

if (typeof module !== "undefined") module.exports = { vwIsChosen, vwPacScript, vwSiteOfUrl, vwNormalHost, VW_CLOSED_PROXY };
