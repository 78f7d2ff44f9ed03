// The control center: the helper's state, the sites and their counters, and
// the actions that change them.
"use strict";

let current = null;
let rowsKey = "";
let choicesKey = "";

const $ = (id) => document.getElementById(id);

function render(state) {
  current = state;
  const s = state.status;
  const summary = vwSummary(state, "options");
  $("summary").textContent = summary.text;
  $("summary").className = "banner " + summary.tone;
  $("enabled").checked = state.enabled;
  $("permission").hidden = !(state.routing && state.routing.needsPermission);
  renderPrivate(state);
  renderWebRtc();

  const said = summary.text.toLowerCase();
  const problems = vwProblems(state).filter((p) => !said.includes(p.toLowerCase().replace(/\.$/, "")));
  $("problems").replaceChildren(...problems.map((p) => vwEl("li", { text: p })));
  $("problems").hidden = problems.length === 0;

  const facts = [];
  const fact = (term, value, tone) => facts.push(vwEl("dt", { text: term }), vwEl("dd", { class: tone || "", text: value }));
  if (s) {
    fact("Helper", s.launchAgent ? "Running, starts when you log in" : "Running for this session only", "ok");
    fact("Engine", s.running ? "Running" : "Stopped", s.running ? "ok" : "bad");
    const provider = vwProviderName(state.providers, s.provider);
    const p = (state.providers || []).find((x) => x.id === s.provider);
    fact("Provider", provider ? provider + (p && p.cc ? " · " + vwCountryName(p.cc) : "") : "Chosen per site");
    const connected = (state.providers || []).filter((x) => x.connected && x.id !== "direct").length;
    fact("Providers reachable", String(connected) + " of " + String((state.providers || []).filter((x) => x.id !== "direct").length));
    fact("This browser", state.routing.mode === "on" ? "Uses the engine for your sites" : state.routing.mode === "off" ? "Not routed (switched off)" : state.routing.mode === "blocked" ? "Cannot be routed" : "Your sites are held back", state.routing.mode === "on" ? "ok" : state.routing.mode === "off" ? "" : "bad");
  } else {
    fact("Helper", "Not running", "bad");
    if (state.enabled) fact("This browser", "Your sites are held back", "bad");
  }
  $("facts").replaceChildren(...facts);
  $("up").disabled = !s;
  // Sites are added at the helper: without it the form can only fail.
  $("add").disabled = !s || $("add").getAttribute("aria-busy") === "true";
  $("add-unavailable").hidden = !!s;
  $("up").textContent = s && s.running ? "Restart the engine" : "Start the engine";

  renderChoices(state);
  renderSites(state);
  renderProviders(state);
  $("updated").textContent = state.updatedAt ? "Updated " + new Date(state.updatedAt).toLocaleTimeString() : "Connecting…";
  $("port").textContent = s && s.running && s.proxyPort ? "Engine on 127.0.0.1:" + s.proxyPort : "";
}

function renderChoices(state) {
  const countries = vwCountries(state.providers);
  const key = JSON.stringify([countries, (state.providers || []).map((p) => [p.id, p.cc, p.name, p.connected])]);
  if (key === choicesKey) return;
  choicesKey = key;
  const country = $("country");
  const keep = country.value;
  country.replaceChildren(
    ...(countries.length ? countries.map(([cc, name]) => vwEl("option", { value: cc, text: name })) : [vwEl("option", { value: "", text: "No provider set up yet" })]),
  );
  if (countries.some(([cc]) => cc === keep)) country.value = keep;
  else {
    const mine = (state.providers || []).find((p) => state.status && p.id === state.status.provider);
    if (mine && mine.cc) country.value = mine.cc.toLowerCase();
  }
  renderProviderChoices();
}

function renderProviderChoices() {
  const cc = $("country").value;
  const select = $("provider");
  const keep = select.value;
  const options = [vwEl("option", { value: "", text: "Best available" })];
  for (const p of (current && current.providers) || []) {
    if (!p.cc || p.cc.toLowerCase() !== cc) continue;
    options.push(vwEl("option", { value: p.id, text: (p.name || p.id) + (p.connected ? "" : " (not reachable)") }));
  }
  select.replaceChildren(...options);
  if ([...select.options].some((o) => o.value === keep)) select.value = keep;
}

function renderSites(state) {
  // Without the helper, the sites it last named are the ones held back.
  const remembered = !state.status;
  const sites = remembered ? Object.fromEntries(vwRememberedSites.map((n) => [n, null])) : state.status.sites || {};
  const names = Object.keys(sites).sort();
  const held = vwHeldBack(state, "options");
  const heldSet = new Set(held ? held.sites : []);
  const key = JSON.stringify([remembered, state.enabled, [...heldSet], names.map((n) => sites[n]), (state.providers || []).map((p) => [p.id, p.name, p.connected])]);
  $("site-count").textContent = names.length ? "(" + names.length + ")" : "";
  $("no-sites").hidden = names.length > 0 || !state.status;
  $("sites").hidden = names.length === 0;
  if (key === rowsKey) return;
  rowsKey = key;
  const focused = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.domain : null;
  const rows = names.map((name) => {
    if (remembered) {
      return vwEl(
        "tr",
        { class: "held" },
        vwEl(
          "th",
          { scope: "row" },
          vwEl("span", { class: "domain", text: name }),
          state.enabled ? vwEl("span", { class: "row-error", text: "Held back until the Veldway helper runs: blocked, not sent directly." }) : null,
        ),
        vwEl("td", { text: "–" }),
        vwEl("td", { text: "–" }),
        vwEl("td", { class: "num", text: "–" }),
        vwEl("td", { class: "num", text: "–" }),
        vwEl("td", { text: "–" }),
        vwEl("td", {}),
      );
    }
    const e = sites[name] || {};
    const requests = vwNumber(e, ["requests", "counters.requests", "stats.requests"]);
    const sent = vwNumber(e, ["bytesSent", "bytesOut", "bytesUp", "counters.bytesSent", "counters.bytesOut", "stats.bytesSent"]);
    const received = vwNumber(e, ["bytesReceived", "bytesIn", "bytesDown", "counters.bytesReceived", "counters.bytesIn", "stats.bytesReceived"]);
    const lastUsed = vwNumber(e, ["lastUsed", "lastUsedAt", "counters.lastUsed", "stats.lastUsed"]);
    const lastError = typeof e.lastError === "string" ? e.lastError : e.counters && typeof e.counters.lastError === "string" ? e.counters.lastError : "";
    const why = state.status.running ? vwSiteWarning(state.providers, e) || lastError : "The engine is stopped.";
    const warning = heldSet.has(name) ? "Held back: blocked, not sent directly. " + why : lastError;
    const remove = vwEl("button", {
      type: "button",
      class: "link danger",
      "data-domain": name,
      "aria-label": "Remove " + name,
      text: "Remove",
      onclick: () => removeSite(name),
    });
    return vwEl(
      "tr",
      {},
      vwEl("th", { scope: "row" }, vwEl("span", { class: "domain", text: name }), warning ? vwEl("span", { class: "row-error", text: warning }) : null),
      vwEl("td", { text: vwCountryName(e.cc) || "–" }),
      vwEl("td", { text: vwProviderName(state.providers, e.provider) || "Any in " + (e.cc ? String(e.cc).toUpperCase() : "its country") }),
      vwEl("td", { class: "num", text: requests === undefined ? "–" : String(requests) }),
      vwEl("td", { class: "num", text: sent === undefined && received === undefined ? "–" : vwBytes(sent) + " / " + vwBytes(received) }),
      vwEl("td", { text: lastUsed === undefined ? "–" : vwWhen(lastUsed) }),
      vwEl("td", {}, remove),
    );
  });
  $("site-rows").replaceChildren(...rows);
  if (focused) {
    const again = document.querySelector('button[data-domain="' + CSS.escape(focused) + '"]');
    if (again) again.focus();
  }
}

function renderProviders(state) {
  const list = (state.providers || []).filter((p) => p.id !== "direct");
  // What the helper said last is not what holds now: keep the names, not the state.
  const stale = !state.status;
  $("providers-stale").hidden = !stale || list.length === 0;
  $("providers").classList.toggle("stale", stale);
  $("no-providers").hidden = list.length > 0 || !state.status;
  $("providers").hidden = list.length === 0;
  $("provider-rows").replaceChildren(
    ...list.map((p) =>
      vwEl(
        "tr",
        {},
        vwEl("th", { scope: "row" }, vwEl("span", { text: p.name || p.id }), p.lastError && !stale ? vwEl("span", { class: "row-error", text: p.lastError }) : null),
        vwEl("td", { text: vwCountryName(p.cc) || "–" }),
        vwEl("td", { text: p.type === "socks5" ? "SOCKS5" : p.type === "http" ? "HTTP" : p.type || "–" }),
        stale
          ? vwEl("td", { text: "Not known" })
          : typeof p.lastCheckAt !== "number"
            ? vwEl("td", { text: "Not checked yet" })
            : vwEl("td", { class: p.connected ? "good" : "bad", text: p.connected ? "Working" : "Not reachable" }),
        vwEl("td", { text: stale ? "–" : typeof p.lastCheckAt === "number" ? vwWhen(p.lastCheckAt) : "not yet" }),
      ),
    ),
  );
  const problems = state.providerProblems || [];
  $("provider-problems").replaceChildren(...problems.map((t) => vwEl("li", { text: "Skipped: " + t })));
  $("provider-problems").hidden = problems.length === 0 || stale;
}

function replyError(r, what) {
  if (r.error) return r.error;
  const reply = r.reply || {};
  if (reply.status === 200) return "";
  if (reply.error) return reply.error;
  if (reply.status === 404 && what === "remove") return "This helper cannot remove sites yet. Update Veldway.";
  return (reply.body && reply.body.error) || "The helper refused (" + reply.status + ").";
}

async function removeSite(name) {
  $("remove-result").textContent = "Removing " + name + "…";
  const r = await vwRequest("POST", "/remove", { domain: name });
  const error = replyError(r, "remove");
  $("remove-result").textContent = error ? "Could not remove " + name + ": " + error : name + " removed.";
  if (r.state) render(r.state);
  if (!error) $("domain").focus();
}

function normaliseDomain(text) {
  let d = text.trim().toLowerCase();
  const fromUrl = vwSiteOfUrl(/^[a-z]+:\/\//.test(d) ? d : "https://" + d);
  return fromUrl || d;
}

$("add-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const domain = normaliseDomain($("domain").value);
  const cc = $("country").value;
  const error = $("add-error");
  if (!current || !current.status) return;
  $("domain").setAttribute("aria-invalid", "false");
  if (!domain || !/^[a-z0-9-]+(\.[a-z0-9-]+)+$/.test(domain)) {
    error.textContent = "Enter a site such as example.com.";
    $("domain").setAttribute("aria-invalid", "true");
    $("domain").focus();
    return;
  }
  if (!cc) {
    error.textContent = "Choose a country. Set up a provider first if the list is empty (see the Veldway documentation).";
    $("country").focus();
    return;
  }
  const body = { domain, cc };
  if ($("provider").value) body.provider = $("provider").value;
  $("add").setAttribute("aria-busy", "true");
  $("add").disabled = true;
  const r = await vwRequest("POST", "/add", body);
  $("add").removeAttribute("aria-busy");
  $("add").disabled = !(current && current.status);
  const problem = replyError(r, "add");
  error.textContent = problem ? "Could not add " + domain + ": " + problem : "";
  if (r.state) render(r.state);
  if (!problem) {
    $("domain").value = "";
    $("domain").focus();
  }
});

$("country").addEventListener("change", renderProviderChoices);

// Firefox asks the person itself; the request must come from their click.
$("allow").addEventListener("click", async () => {
  await vwApi.permissions.request({ origins: ["<all_urls>"] });
  const r = await vwGetState(true);
  if (r.state) render(r.state);
});

$("up").addEventListener("click", async () => {
  const button = $("up");
  button.setAttribute("aria-busy", "true");
  button.disabled = true;
  $("up-result").textContent = "Starting the engine…";
  const r = await vwRequest("POST", "/up", {});
  button.removeAttribute("aria-busy");
  button.disabled = false;
  const problem = replyError(r, "up");
  $("up-result").textContent = problem ? "The engine did not start: " + problem : "The engine is running.";
  if (r.state) render(r.state);
});

$("enabled").addEventListener("change", async (ev) => {
  const r = await vwSetEnabled(ev.target.checked);
  if (r.state) render(r.state);
});

// Private windows: a lasting warning while the browser keeps Veldway out.
let privateAsked = 0;
function renderPrivate(state) {
  const ask = ++privateAsked;
  vwPrivateWindowsAllowed(state).then((allowed) => {
    if (ask !== privateAsked) return;
    $("private").hidden = allowed || !state.enabled;
    $("private-text").textContent = vwPrivateWarning();
    $("private-open").hidden = vwIsFirefox();  // Firefox keeps about:addons from extensions
  });
}

$("private-open").addEventListener("click", () => {
  vwApi.tabs.create({ url: "chrome://extensions/?id=" + vwApi.runtime.id });
});

// WebRTC: a browser-wide setting, asked of the browser itself.
let webRtcError = "";
async function renderWebRtc() {
  const w = await vwWebRtcState();
  const box = $("webrtc");
  box.checked = w.on;
  const ours = w.control === "controllable_by_this_extension" || w.control === "controlled_by_this_extension";
  box.disabled = !w.available || !ours;
  let note = "";
  if (!w.available) note = "This browser does not let extensions change how WebRTC connects.";
  else if (w.control === "not_controllable") note = "A policy of this browser fixes this setting" + (w.on ? "; WebRTC stays inside the proxy." : ", so Veldway cannot change it.");
  else if (w.control === "controlled_by_other_extensions") note = "Another extension controls this setting" + (w.on ? "; WebRTC stays inside the proxy." : ". Turn that extension off to use this switch.");
  else note = w.on ? "On: WebRTC in this browser stays inside the proxy." : "Off: WebRTC can reveal your address, also on the sites Veldway routes.";
  $("webrtc-state").textContent = webRtcError ? "The browser refused the change: " + webRtcError : note;
  $("webrtc-state").className = "help strong " + (w.on ? "good" : "bad");
}

$("webrtc-help").textContent =
  "Web pages can use WebRTC (calls, video chats, some games) to connect straight from your computer, around Veldway, " +
  "and so learn your real address even on the sites you route. " +
  (vwIsFirefox()
    ? "Turned on, Firefox lets WebRTC connect only through a proxy it uses for every site, which Veldway is not: calls then do not connect on any site until you turn this off again."
    : "Turned on, WebRTC in this browser no longer sends anything outside its proxy settings. This applies to the whole browser, not only to your sites: calls on other sites may fail or sound worse.");

$("webrtc").addEventListener("change", async (ev) => {
  try {
    await vwSetWebRtc(ev.target.checked);
    webRtcError = "";
  } catch (e) {
    webRtcError = String(e && e.message ? e.message : e);
  }
  await renderWebRtc();
});

vwOnState(render);
vwWatchRememberedSites(() => current && render(current));
vwGetState(true).then((r) => {
  if (r.state) render(r.state);
  else $("summary").textContent = r.error || "The extension's background did not answer.";
});
