// The toolbar popup: the state in one line and "route this site" for the
// page in the current tab.
"use strict";

const $ = (id) => document.getElementById(id);
let site = "";
let current = null;
let countriesKey = "";

async function currentSite() {
  // Opened as a page of its own (a pinned tab, a test), the popup is told
  // which page it is about.
  const given = new URLSearchParams(location.search).get("url");
  if (given) return vwSiteOfUrl(given);
  const [tab] = await vwApi.tabs.query({ active: true, currentWindow: true });
  return tab && tab.url ? vwSiteOfUrl(tab.url) : "";
}

function chosenSiteFor(state) {
  // Without the helper, the sites it last named are still chosen (and held back).
  const sites = state.status ? Object.keys(state.status.sites || {}) : vwRememberedSites;
  if (!site) return "";
  const set = new Set(sites);
  let h = site;
  while (h) {
    if (set.has(h)) return h;
    const dot = h.indexOf(".");
    if (dot < 0) break;
    h = h.slice(dot + 1);
  }
  return "";
}

function render(state) {
  current = state;
  const chosen = chosenSiteFor(state);
  const held = vwHeldBack(state, "popup");
  const summary = vwSummary(state, "popup");
  const said = summary.text.toLowerCase();
  const problems = held ? [] : vwProblems(state).filter((p) => !said.includes(p.toLowerCase().replace(/\.$/, "")));
  // When this site is held back, "This site" below says why; the line on top stays short.
  if (chosen && held && held.sites.includes(chosen)) {
    const others = held.sites.length - 1;
    $("summary").textContent = "This site is held back" + (others ? ", with " + others + " more of your sites" : "") + ".";
  } else $("summary").textContent = summary.text + (problems.length ? " " + problems[0] : "");
  $("summary").className = "banner " + summary.tone;
  $("enabled").checked = state.enabled;

  $("site").textContent = site || "No web page in this tab";
  const canChange = !!state.status && !!site;
  $("route-controls").hidden = !canChange || !!chosen;
  $("unroute-controls").hidden = !canChange || !chosen;
  const part = chosen && chosen !== site ? " (as part of " + chosen + ")" : "";
  $("site-state").className = "help";
  if (!site) $("site-state").textContent = "Open a web page to route it through Veldway.";
  else if (chosen && held && held.sites.includes(chosen)) {
    $("site-state").textContent = "Held back" + part + ": blocked, not sent directly, because " + held.why + ". " + held.next;
    $("site-state").className = "help strong bad";
  } else if (chosen && !state.enabled) $("site-state").textContent = "Not routed: Veldway is off in this browser.";
  else if (chosen && state.routing && state.routing.mode === "blocked") $("site-state").textContent = "Not routed: " + state.routing.problem;
  else if (chosen) {
    const e = state.status.sites[chosen] || {};
    $("site-state").textContent = "Routed through Veldway" + part + ". Way out: " + wayOut(state.providers, e) + ".";
  } else if (!state.status) $("site-state").textContent = "Goes directly, not through Veldway. Open the Veldway app to route it.";
  else $("site-state").textContent = "Goes directly, not through Veldway.";
  renderWebRtcWarning(state, chosen);
  vwPrivateWindowsAllowed(state).then((allowed) => {
    $("private").hidden = allowed || !state.enabled;
    $("private").textContent = vwPrivateWarning();
  });
  if (chosen && chosen !== site) $("unroute").textContent = "Stop routing " + chosen;
  else $("unroute").textContent = "Stop routing this site";

  const countries = vwCountries(state.providers);
  const key = JSON.stringify(countries);
  if (key !== countriesKey) {
    countriesKey = key;
    const select = $("country");
    select.replaceChildren(...(countries.length ? countries.map(([cc, name]) => vwEl("option", { value: cc, text: name })) : [vwEl("option", { value: "", text: "No provider set up yet" })]));
    const mine = (state.providers || []).find((p) => state.status && p.id === state.status.provider);
    if (mine && mine.cc) select.value = mine.cc.toLowerCase();
  }
  $("route").disabled = !$("country").value;
}

// The provider a chosen site leaves through, as the person knows it: its own
// when it names one, else the first working one of its country (the helper's
// "best available").
function wayOut(providers, entry) {
  const list = providers || [];
  const cc = String(entry.cc || "").toLowerCase();
  const p = entry.provider
    ? list.find((x) => x.id === entry.provider)
    : list.find((x) => x.id !== "direct" && x.connected && String(x.cc || "").toLowerCase() === cc);
  const where = cc ? vwCountryName(cc) : "";
  if (!p) return entry.provider ? entry.provider + (where ? " in " + where : "") : "any provider" + (where ? " in " + where : "");
  return (p.name || p.id) + (where ? " in " + where : "");
}

// On a chosen site, WebRTC that may connect around the proxy is worth a word.
let webRtcAsked = 0;
async function renderWebRtcWarning(state, chosen) {
  const ask = ++webRtcAsked;
  const w = chosen && state.enabled ? await vwWebRtcState() : { on: true };
  if (ask !== webRtcAsked) return;
  $("webrtc-warning").textContent = w.on
    ? ""
    : "WebRTC can reveal your address on this site: it may connect around Veldway. Turn on “Keep WebRTC inside the proxy” in the control center.";
}

async function act(method, path, body) {
  $("route-error").textContent = "";
  const r = await vwRequest(method, path, body);
  const reply = r.reply || {};
  if (r.error || reply.status !== 200) {
    $("route-error").textContent =
      r.error || reply.error || (reply.body && reply.body.error) || (reply.status === 404 ? "This helper cannot do that yet. Update Veldway." : "The helper refused.");
  }
  if (r.state) render(r.state);
}

$("route").addEventListener("click", () => act("POST", "/add", { domain: site, cc: $("country").value }));
$("unroute").addEventListener("click", () => act("POST", "/remove", { domain: chosenSiteFor(current) || site }));
$("enabled").addEventListener("change", async (ev) => {
  const r = await vwSetEnabled(ev.target.checked);
  if (r.state) render(r.state);
});
$("open-options").addEventListener("click", () => {
  vwApi.runtime.openOptionsPage();
  window.close();
});

vwOnState(render);
vwWatchRememberedSites(() => current && render(current));
(async () => {
  site = await currentSite();
  const r = await vwGetState(false);
  if (r.state) render(r.state);
  else $("summary").textContent = r.error || "The extension's background did not answer.";
})();
