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

// Providers being checked right now, by id: their state reads "Checking…".
const checking = new Set();
let editing = "";  // the id the form changes, "" for a new provider
let removing = "";  // the id waiting for the person's confirmation

const KIND_NAMES = { http: "HTTP proxy", https: "HTTPS proxy", socks5: "SOCKS5 proxy", ssh: "SSH server", tor: "Tor", direct: "Direct" };

// The sites that name this provider, and those of its country that take
// the best available one (they may leave through it too).
function sitesUsing(state, p) {
  const sites = (state.status && state.status.sites) || {};
  const cc = String(p.cc || "").toLowerCase();
  return Object.keys(sites)
    .filter((n) => sites[n] && (sites[n].provider ? sites[n].provider === p.id : cc && String(sites[n].cc || "").toLowerCase() === cc))
    .sort();
}

function providerState(p, stale) {
  if (stale) return { tone: "", text: "Not known" };
  if (checking.has(p.id)) return { tone: "", text: "Checking…" };
  const state = p.state || (typeof p.lastCheckAt !== "number" ? "not checked" : p.connected ? "working" : "not working");
  if (state === "working") return { tone: "good", text: "Working" };
  if (state === "host key not known") return { tone: "warn", text: "Host key to accept:", why: "this server's key is not known yet. " + (p.hint || "") };
  if (state === "connecting") return { tone: "", text: "Connecting…", why: p.lastError ? "last time: " + p.lastError : "" };
  if (state === "not working") {
    const why = (p.lastError || "") + (p.hint ? (p.lastError ? ". " : "") + p.hint : "");
    return { tone: "bad", text: why ? "Not working:" : "Not working", why };
  }
  // The helper's hint for an unchecked provider already starts with "Not checked yet".
  return { tone: "", text: p.hint || "Not checked yet" };
}

function renderProviders(state) {
  const list = (state.providers || []).filter((p) => p.id !== "direct");
  // What the helper said last is not what holds now: keep the names, not the state.
  const stale = !state.status;
  $("providers-stale").hidden = !stale || list.length === 0;
  $("providers").classList.toggle("stale", stale);
  $("no-providers").hidden = list.length > 0 || !state.status;
  $("providers").hidden = list.length === 0;
  $("provider-count").textContent = list.length ? "(" + list.length + ")" : "";
  const focused = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.pvAction : null;
  $("provider-rows").replaceChildren(
    ...list.map((p) => {
      const st = providerState(p, stale);
      const using = sitesUsing(state, p);
      const label = p.name || p.id;
      const address = p.kind === "tor" ? "" : p.host ? (p.user ? p.user + "@" : "") + p.host + (p.port ? ":" + p.port : "") : "";
      const button = (action, text, onclick, cls) =>
        vwEl("button", { type: "button", class: "link" + (cls ? " " + cls : ""), "data-pv-action": action + ":" + p.id, "aria-label": text + " " + label, text, onclick, disabled: stale });
      return vwEl(
        "tr",
        { "data-provider": p.id },
        vwEl(
          "th",
          { scope: "row" },
          vwEl("span", { text: label }),
          address ? vwEl("span", { class: "row-note", text: address }) : null,
          // Where its password is kept (the desktop keyring, or the private providers file), in the helper's words.
          p.passwordNote ? vwEl("span", { class: "row-note pv-password", text: p.passwordNote }) : null,
        ),
        vwEl("td", { text: vwCountryName(p.cc) || "–" }),
        vwEl("td", { text: KIND_NAMES[p.kind || p.type] || p.kind || p.type || "–" }),
        vwEl(
          "td",
          { class: "pv-state " + st.tone },
          vwEl("strong", { text: st.text }),
          st.why ? " " + st.why : null,
          p.hostKey && p.hostKey.fingerprint && !stale ? hostKeyPrompt(p, label) : null,
        ),
        vwEl("td", { class: "pv-used", text: using.length ? using.join(", ") : "–" }),
        vwEl(
          "td",
          { class: "row-actions" },
          button("check", "Check now", () => checkProvider(p.id)),
          button("edit", "Edit", () => editProvider(p.id)),
          button("remove", "Remove", () => askRemoveProvider(p.id), "danger"),
        ),
      );
    }),
  );
  if (focused) {
    const again = document.querySelector('button[data-pv-action="' + CSS.escape(focused) + '"]');
    if (again) again.focus();
  }
  const problems = state.providerProblems || [];
  $("provider-problems").replaceChildren(...problems.map((t) => vwEl("li", { text: "Skipped: " + t })));
  $("provider-problems").hidden = problems.length === 0 || stale;
  $("pv-save").disabled = !state.status || $("pv-save").getAttribute("aria-busy") === "true";
}

// The key an SSH server presents, to compare with the server's own and accept.
function hostKeyPrompt(p, label) {
  const fp = p.hostKey.fingerprint;
  return vwEl(
    "div",
    { class: "host-key" },
    vwEl("span", { text: "Its key: " }),
    vwEl("code", { class: "fingerprint", text: fp }),
    vwEl("button", {
      type: "button",
      class: "primary small",
      "data-pv-action": "accept:" + p.id,
      "aria-label": "Accept the key " + fp + " of " + label,
      text: "Accept this key",
      onclick: () => acceptHostKey(p.id, fp),
    }),
  );
}

async function acceptHostKey(id, fingerprint) {
  const p = current && (current.providers || []).find((x) => x.id === id);
  const name = (p && p.name) || id;
  $("pv-result").textContent = "Adding the key of " + name + " to your known hosts…";
  const r = await vwRequest("POST", "/providers/accept-host-key", { id, fingerprint });
  const error = replyError(r, "providers/accept-host-key");
  $("pv-result").textContent = error
    ? "The key of " + name + " was not added: " + error
    : "The key of " + name + " is now known; connecting through it.";
  if (r.state) render(r.state);
  else if (current) render(current);
}

async function checkProvider(id) {
  checking.add(id);
  if (current) render(current);
  const r = await vwRequest("POST", "/providers/check", { id });
  checking.delete(id);
  const error = replyError(r, "check");
  const p = current && (current.providers || []).find((x) => x.id === id);
  const name = (p && p.name) || id;
  const body = (r.reply && r.reply.body) || {};
  $("pv-result").textContent = error
    ? "Could not check " + name + ": " + error
    : body.working
      ? name + " works."
      : name + " does not work" + (body.error ? ": " + body.error : "") + ".";
  if (r.state) render(r.state);
  else if (current) render(current);
}

// Every country by its code, named in the person's language.
const VW_ALL_COUNTRIES = (
  "ad ae af ag ai al am ao ar as at au aw ax az ba bb bd be bf bg bh bi bj bl bm bn bo bq br bs bt bw by bz ca cc cd cf cg ch ci ck cl cm cn co cr cu cv cw cx cy cz " +
  "de dj dk dm do dz ec ee eg eh er es et fi fj fk fm fo fr ga gb gd ge gf gg gh gi gl gm gn gp gq gr gt gu gw gy hk hn hr ht hu id ie il im in io iq ir is it je jm jo jp " +
  "ke kg kh ki km kn kp kr kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc md me mf mg mh mk ml mm mn mo mp mq mr ms mt mu mv mw mx my mz na nc ne nf ng ni nl no np nr nu nz " +
  "om pa pe pf pg ph pk pl pm pn pr ps pt pw py qa re ro rs ru rw sa sb sc sd se sg sh si sk sl sm sn so sr ss st sv sx sy sz tc td tg th tj tk tl tm tn to tr tt tv tw tz " +
  "ua ug us uy uz va vc ve vg vi vn vu wf ws xk ye yt za zm zw"
)
  .split(" ")
  .map((cc) => [cc, vwCountryName(cc)])
  .sort((a, b) => a[1].localeCompare(b[1]));

function fillCountries(select) {
  const options = [vwEl("option", { value: "", text: "Choose a country" })];
  for (const [cc, name] of VW_ALL_COUNTRIES) options.push(vwEl("option", { value: cc, text: name }));
  select.replaceChildren(...options);
}

function showKindFields() {
  const kind = $("pv-kind").value;
  const tor = kind === "tor";
  const ssh = kind === "ssh";
  for (const el of document.querySelectorAll(".pv-net")) el.hidden = tor;
  // An SSH server takes your keys, never a password.
  $("pv-pass").closest(".field").hidden = tor || ssh;
  $("pv-pass-help").hidden = tor || ssh;
  $("pv-ssh-help").hidden = !ssh;
  $("pv-port").placeholder = { socks5: "1080", https: "443", ssh: "22" }[kind] || "3128";
  $("pv-host").placeholder = ssh ? "server.example.net or 203.0.113.7" : "proxy.example.net or 203.0.113.7";
}

// A login goes into the address percent-encoded, so that ":", "@", "/" and
// "%" in it cannot change where the address ends.
function composeProxy(kind, host, port, user, pass) {
  if (kind === "tor") return "tor";
  if (kind === "ssh") {
    const h = host.includes(":") && !host.startsWith("[") ? "[" + host + "]" : host;
    return "ssh://" + (user ? user + "@" : "") + h + (port ? ":" + port : "");
  }
  const login = user ? encodeURIComponent(user) + ":" + encodeURIComponent(pass) + "@" : "";
  const h = host.includes(":") && !host.startsWith("[") ? "[" + host + "]" : host;
  return kind + "://" + login + h + ":" + port;
}

function slug(text) {
  return text
    .toLowerCase()
    .normalize("NFKD")
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 40);
}

function newProviderId(cc, kind, name) {
  const base = [cc || "xx", slug(name) || kind].join("-").replace(/^-+|-+$/g, "");
  const taken = new Set(((current && current.providers) || []).map((p) => p.id));
  let id = base;
  for (let i = 2; taken.has(id) || id === "direct"; i++) id = base + "-" + i;
  return id;
}

function formError(text, field) {
  $("pv-error").textContent = text;
  for (const id of ["pv-host", "pv-port", "pv-country", "pv-user", "pv-pass", "pv-name"]) $(id).setAttribute("aria-invalid", String(id === field));
  if (field) $(field).focus();
}

function resetProviderForm() {
  editing = "";
  $("pv-form").reset();
  $("h-pv-form").textContent = "Add a provider";
  $("pv-save").textContent = "Add provider";
  $("pv-cancel").hidden = true;
  formError("", null);
  showKindFields();
}

function editProvider(id) {
  const p = ((current && current.providers) || []).find((x) => x.id === id);
  if (!p) return;
  editing = id;
  $("pv-kind").value = ["socks5", "tor", "https", "ssh"].includes(p.kind) ? p.kind : "http";
  $("pv-host").value = p.host || "";
  $("pv-port").value = p.port ? String(p.port) : "";
  $("pv-user").value = p.login || p.kind === "ssh" ? p.user || "" : "";
  $("pv-pass").value = "";
  $("pv-name").value = p.name || "";
  $("pv-country").value = String(p.cc || "").toLowerCase();
  $("h-pv-form").textContent = "Change " + (p.name || p.id);
  $("pv-save").textContent = "Save changes";
  $("pv-cancel").hidden = false;
  formError("", null);
  showKindFields();
  $("pv-kind").focus();
}

$("pv-kind").addEventListener("change", showKindFields);
$("pv-cancel").addEventListener("click", () => {
  resetProviderForm();
  $("pv-kind").focus();
});

$("pv-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  if (!current || !current.status) return;
  const kind = $("pv-kind").value;
  const cc = $("pv-country").value;
  const host = $("pv-host").value.trim().replace(/^\[(.*)\]$/, "$1");
  const portText = $("pv-port").value.trim();
  const user = $("pv-user").value;
  const pass = $("pv-pass").value;
  const name = $("pv-name").value.trim();
  if (!cc) return formError("Choose the country where this provider's traffic comes out.", "pv-country");
  if (kind !== "tor") {
    if (!host) return formError("Enter the provider's address, such as proxy.example.net or 203.0.113.7.", "pv-host");
    if (/[\s/@]/.test(host) || !/^([a-z0-9.-]+|[0-9a-f:.]+)$/i.test(host))
      return formError("The address “" + host + "” is not a host name or an IP address. Enter it without http:// or a port.", "pv-host");
    const port = /^[0-9]{1,5}$/.test(portText) ? Number(portText) : 0;
    const portOptional = kind === "ssh" && portText === "";
    if (!portOptional && !(port >= 1 && port <= 65535)) return formError("Enter the port as a number from 1 to 65535.", "pv-port");
    if (kind === "ssh" && user && !/^[A-Za-z0-9._][A-Za-z0-9._-]{0,63}$/.test(user))
      return formError("Enter the user name you log in to the server with (letters, digits, “.”, “_” and “-”), or leave it empty.", "pv-user");
    if (pass && !user && kind !== "ssh") return formError("Enter the user name that goes with the password.", "pv-user");
    if (user && !pass && kind !== "ssh")
      return formError(editing ? "Enter the password again: a saved password is never shown." : "Enter the password for " + user + ".", "pv-pass");
    if ((kind === "http" || kind === "https") && user.includes(":")) return formError("A user name for an HTTP proxy cannot contain “:”.", "pv-user");
    if (new TextEncoder().encode(user).length > 255 || new TextEncoder().encode(pass).length > 255)
      return formError("The user name and the password can each be at most 255 bytes long.", user.length > 255 ? "pv-user" : "pv-pass");
  }
  if (name.length > 64) return formError("Keep the name to 64 characters at most.", "pv-name");
  const proxy = composeProxy(kind, host, portText, user, kind === "ssh" ? "" : pass);
  const id = editing || newProviderId(cc, kind, name);
  const body = { id, cc, proxy };
  if (name) body.name = name;
  formError("", null);
  $("pv-save").setAttribute("aria-busy", "true");
  $("pv-save").disabled = true;
  const r = await vwRequest("POST", "/providers/add", body);
  $("pv-save").removeAttribute("aria-busy");
  const problem = replyError(r, "providers/add");
  if (problem) {
    $("pv-save").disabled = !(current && current.status);
    if (r.state) render(r.state);
    return formError("The helper did not take this provider: " + problem, null);
  }
  const shown = name || id;
  resetProviderForm();
  if (kind === "ssh") {
    // The helper connects by itself; its state (or the server's key to accept) shows in the list.
    $("pv-result").textContent = shown + " saved. Connecting to it…";
    if (r.state) render(r.state);
    const row = document.querySelector('button[data-pv-action="' + CSS.escape("check:" + id) + '"]');
    if (row) row.focus();
    return;
  }
  $("pv-result").textContent = shown + " saved. Checking it…";
  if (r.state) render(r.state);
  // A new or changed provider is checked at once, so that its state is known.
  await checkProvider(id);
  const row = document.querySelector('button[data-pv-action="' + CSS.escape("check:" + id) + '"]');
  if (row) row.focus();
});

function askRemoveProvider(id) {
  const p = ((current && current.providers) || []).find((x) => x.id === id);
  if (!p) return;
  const using = sitesUsing(current, p);
  if (!using.length) return removeProvider(id);
  removing = id;
  $("pv-confirm-text").textContent =
    "Remove " + (p.name || p.id) + "? " + vwList(using) + (using.length === 1 ? " uses" : " use") + " it: " +
    (using.length === 1 ? "that site is" : "those sites are") +
    " then held back (blocked, not sent directly) until you choose another provider for " + (using.length === 1 ? "it." : "them.");
  $("pv-confirm").hidden = false;
  $("pv-confirm-no").focus();
}

async function removeProvider(id) {
  removing = "";
  $("pv-confirm").hidden = true;
  const p = ((current && current.providers) || []).find((x) => x.id === id);
  const name = (p && p.name) || id;
  $("pv-result").textContent = "Removing " + name + "…";
  const r = await vwRequest("POST", "/providers/remove", { id });
  const error = replyError(r, "providers/remove");
  $("pv-result").textContent = error ? "Could not remove " + name + ": " + error : name + " removed.";
  if (!error && editing === id) resetProviderForm();
  if (r.state) render(r.state);
  if (!error) $("pv-kind").focus();
}

$("pv-confirm-yes").addEventListener("click", () => removing && removeProvider(removing));
$("pv-confirm-no").addEventListener("click", () => {
  const id = removing;
  removing = "";
  $("pv-confirm").hidden = true;
  const back = document.querySelector('button[data-pv-action="' + CSS.escape("remove:" + id) + '"]');
  if (back) back.focus();
});

// options.html#new-provider=de opens at the new-provider form with that
// country chosen (the wizard links here when a country has no way out).
function openFromAddress() {
  const m = /^#new-provider=([a-z]{2})$/i.exec(location.hash);
  if (!m) return;
  resetProviderForm();
  const cc = m[1].toLowerCase();
  if (VW_ALL_COUNTRIES.some(([c]) => c === cc)) $("pv-country").value = cc;
  $("pv-form").scrollIntoView({ block: "start" });
  $("pv-kind").focus();
}

fillCountries($("pv-country"));
showKindFields();
window.addEventListener("hashchange", openFromAddress);
openFromAddress();

function replyError(r, what) {
  if (r.error) return r.error;
  const reply = r.reply || {};
  if (reply.status === 200) return "";
  if (reply.error) return reply.error;
  if (reply.status === 404 && what === "remove") return "This helper cannot remove sites yet. Update Veldway.";
  if (reply.status === 404 && what.startsWith("providers")) return "This helper cannot change providers yet. Update Veldway.";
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
