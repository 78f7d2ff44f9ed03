// The setup wizard page: renders the state the application pushes through
// window.vwState, and asks the application to act through its script message
// handlers. Requests are never answered; the next state push shows what
// they did, so each action button shows "working" until then.
(function () {
  "use strict";

  const M = window.VeldwayWizardModel;
  const STORE_KEY = "veldway.wizard.page";
  // How long an action may show "working" before the button is offered again.
  const BUSY_MS = { restartEngine: 30000, routeSeeds: 15000, default: 8000 };
  // The application pushes every 2 s while the window is shown.
  const STALE_MS = 7000;
  const FIRST_STATE_MS = 5000;

  let state = null; // last pushed state, normalized; null before the first
  let lastStateText = "";
  let staleTimer = 0;
  let sentSetupComplete = false;
  let lastCurrent = null;
  const expanded = new Set();
  const busy = new Map(); // action key -> {button, timer, since}
  const local = loadLocal();

  const $ = (sel, el) => (el || document).querySelector(sel);
  const $$ = (sel, el) => Array.from((el || document).querySelectorAll(sel));
  const stepEl = (id) => $(`.step[data-step="${id}"]`);

  function loadLocal() {
    const base = { seeds: [], cc: "", provider: "", routeRequested: false, handoffComplete: false };
    try {
      const saved = JSON.parse(window.localStorage.getItem(STORE_KEY) || "{}");
      if (Array.isArray(saved.seeds)) base.seeds = saved.seeds.map(M.normalizeSite).filter(Boolean);
      base.cc = M.normalizeCountry(saved.cc);
      if (typeof saved.provider === "string" && M.validProvider(saved.provider)) base.provider = saved.provider;
      base.routeRequested = saved.routeRequested === true;
      base.handoffComplete = saved.handoffComplete === true;
    } catch (e) {
      // No storage for file pages, or a damaged entry: start empty.
    }
    return base;
  }

  function saveLocal() {
    try {
      window.localStorage.setItem(STORE_KEY, JSON.stringify(local));
    } catch (e) {
      // Nothing to do: the choice still lives in the application.
    }
  }

  // --- Talking to the application -----------------------------------------

  function bridge() {
    return window.webkit && window.webkit.messageHandlers ? window.webkit.messageHandlers : null;
  }

  function post(name, body) {
    const handlers = bridge();
    const payload = body === undefined ? {} : body;
    console.info("Veldway wizard: sent " + name + " " + JSON.stringify(payload));
    if (!handlers || !handlers[name]) {
      showBanner("error", "This page only works inside the Veldway app.");
      return false;
    }
    handlers[name].postMessage(payload);
    return true;
  }

  function announce(text) {
    const a = $("#announcer");
    a.textContent = "";
    window.setTimeout(() => (a.textContent = text), 50);
  }

  function showBanner(kind, text) {
    const b = $("#banner");
    if (!kind) {
      if (b.hidden) return;
      b.hidden = true;
      b.className = "banner";
      b.textContent = "";
      return;
    }
    b.className = "banner " + kind;
    b.textContent = text;
    b.hidden = false;
  }

  function armStaleTimer(ms) {
    window.clearTimeout(staleTimer);
    staleTimer = window.setTimeout(() => {
      if (!bridge()) {
        showBanner("error", "This page only works inside the Veldway app.");
      } else if (state === null) {
        showBanner("waiting", "Waiting for Veldway… This window updates by itself as soon as Veldway answers.");
      } else {
        showBanner("waiting", "Lost contact with the Veldway app. The steps below may be out of date.");
      }
    }, ms);
  }

  // --- Busy buttons ---------------------------------------------------------

  function setBusy(key, button, label) {
    clearBusy(key);
    const original = button.textContent;
    button.setAttribute("aria-busy", "true");
    button.disabled = true;
    if (label) button.textContent = label;
    const ms = BUSY_MS[key] || BUSY_MS.default;
    const timer = window.setTimeout(() => clearBusy(key), ms);
    busy.set(key, { button, timer, original });
  }

  function clearBusy(key) {
    const b = busy.get(key);
    if (!b) return;
    window.clearTimeout(b.timer);
    b.button.removeAttribute("aria-busy");
    b.button.textContent = b.original;
    b.button.disabled = false;
    busy.delete(key);
    render();
  }

  const WORKING_LABEL = {
    restartEngine: "Restarting…",
    openSafari: "Opening Safari…",
    openExtensionPrefs: "Opening settings…",
    openControlCenter: "Opening…",
    routeSeeds: "Routing…",
    openLoginItems: "Opening…",
  };

  function onAction(event) {
    const button = event.currentTarget;
    const action = button.dataset.action;
    let body = {};
    if (action === "openControlCenter") body = { force: button.dataset.force !== "false" };
    if (action === "routeSeeds") {
      body = M.routeSeedsBody(local.seeds, local.cc, local.provider);
      local.routeRequested = true;
      saveLocal();
    }
    if (!post(action, body)) return;
    if (action === "refreshState") return;
    if (action === "closeWizard") return;
    setBusy(action + (button.dataset.force ? ":" + button.dataset.force : ""), button, WORKING_LABEL[action]);
  }

  // --- Sites ----------------------------------------------------------------

  function sitesChanged() {
    local.routeRequested = false;
    saveLocal();
    // The intent first: the application replaces its stored sites with it,
    // and the full list that follows puts them back.
    post("intentChanged", M.intentChangedBody(local.seeds));
    post("seedsChanged", M.seedsChangedBody(local.seeds));
    renderSites();
    render();
  }

  function addSite(event) {
    event.preventDefault();
    const input = $("#site-input");
    const error = $("#site-error");
    const raw = input.value;
    if (raw.trim() === "") {
      input.focus();
      return;
    }
    const site = M.normalizeSite(raw);
    if (!site) {
      error.textContent = "“" + raw.trim() + "” doesn’t look like a site address. Try something like example.com.";
      error.hidden = false;
      input.setAttribute("aria-invalid", "true");
      input.focus();
      return;
    }
    error.hidden = true;
    input.removeAttribute("aria-invalid");
    input.value = "";
    if (!local.seeds.includes(site)) local.seeds.push(site);
    sitesChanged();
    announce(site + " added");
    input.focus();
  }

  function removeSite(site) {
    local.seeds = local.seeds.filter((s) => s !== site);
    sitesChanged();
    announce(site + " removed");
    $("#site-input").focus();
  }

  function renderSites() {
    const list = $("#site-list");
    list.textContent = "";
    for (const site of local.seeds) {
      const li = document.createElement("li");
      const name = document.createElement("span");
      name.textContent = site;
      const remove = document.createElement("button");
      remove.type = "button";
      remove.textContent = "×";
      remove.setAttribute("aria-label", "Remove " + site);
      remove.addEventListener("click", () => removeSite(site));
      li.append(name, remove);
      list.append(li);
    }
  }

  // --- Rendering ------------------------------------------------------------

  function countryName(cc) {
    const hit = M.COUNTRIES.find((c) => c[0] === cc);
    return hit ? hit[1] : cc.toUpperCase();
  }

  function stepTexts(s, view) {
    const sites = local.seeds;
    const t = {};
    t.helper = s.helperRunning
      ? s.helperBackground
        ? ["In the background", "The helper is running and starts again by itself when you log in."]
        : ["This session only", "The helper is running, but only until you log out. Allow Veldway in Login Items to keep it running."]
      : ["Not responding", "Veldway’s helper isn’t answering. Start it again; if that doesn’t help, allow Veldway in Login Items."];
    t.safari = s.safariRunning
      ? ["Open", "Safari is open."]
      : ["Not open", "Veldway works inside Safari. Open it to go on."];
    t.extension = s.extensionEnabled
      ? ["On", s.safariRunning ? "The Veldway extension is switched on." : "The Veldway extension was on when Safari was last open."]
      : ["Off", "Switch on the Veldway extension in Safari’s settings."];
    t.provider = s.providerConnected
      ? ["Connected", "A provider is connected, so Veldway has somewhere to send your traffic."]
      : ["Not connected", s.helperRunning ? "Connect a provider in Veldway’s control center in Safari." : "Waiting for the helper."];
    t.site =
      sites.length > 0 && local.cc
        ? [sites.length === 1 ? sites[0] : sites.length + " sites", "Chosen: " + sites.join(", ") + " from " + countryName(local.cc) + "."]
        : sites.length > 0
          ? ["Pick a country", "Choose the country the traffic should leave from."]
          : ["Not chosen", "Which site should go through Veldway, and from which country?"];
    const blocker = !s.helperRunning
      ? "Start the helper first."
      : !s.providerConnected
        ? "Connect a provider first."
        : !(sites.length > 0 && local.cc)
          ? "Choose a site and a country first."
          : "";
    t.route = view.routeConfirmed
      ? ["Routed", "Safari sends " + (sites[0] || "your site") + " through Veldway."]
      : local.routeRequested
        ? ["Handed over", "Veldway has your sites and has started its engine. Safari uses it once it picks up Veldway’s proxy."]
        : ["Not yet", blocker || "Hand the sites to Veldway: it adds them, starts its engine and opens the first one in your browser."];
    t.routeBlocked = blocker !== "" && !local.routeRequested;
    t.engine = !s.helperRunning
      ? ["Waiting", "Waiting for the helper."]
      : s.engineNeedsRestart
        ? ["Needs a restart", "The engine isn’t working as it should. Restart it; this takes a few seconds."]
        : ["Ready", "The engine is ready and needs nothing from you."];
    t.handoff = local.handoffComplete
      ? ["Done", "You’re handed over to Veldway in Safari."]
      : ["Last step", "Open Veldway’s control center in Safari to manage your sites. You can close this window afterwards."];
    return t;
  }

  function render() {
    const s = state || M.EMPTY_STATE;
    // Until the application has said anything, no step is judged.
    const view = state
      ? M.deriveSteps(s, local)
      : { steps: M.STEP_IDS.map((id) => ({ id, status: "todo" })), current: null, doneCount: 0, total: M.STEP_IDS.length };
    const texts = stepTexts(s, view);
    if (!state) for (const id of M.STEP_IDS) texts[id] = ["", texts[id][1]];

    // The step that needs the user opens by itself when it changes.
    if (view.current !== lastCurrent) {
      expanded.clear();
      if (view.current) expanded.add(view.current);
      lastCurrent = view.current;
    }

    for (const st of view.steps) {
      const el = stepEl(st.id);
      const prev = el.dataset.status;
      el.dataset.status = st.status;
      if (st.id === view.current) el.setAttribute("aria-current", "step");
      else el.removeAttribute("aria-current");
      const [status, text] = texts[st.id];
      // Done, but with a caveat worth a look (a helper that stops at log-out).
      if (st.id === "helper" && s.helperRunning && (!s.helperBackground || !s.installStable)) el.dataset.tone = "warn";
      else delete el.dataset.tone;
      $('[data-role="status"]', el).textContent = status;
      const p = $('[data-role="text"]', el);
      if (p) p.textContent = text;
      const head = $(".step-head", el);
      const open = expanded.has(st.id);
      head.setAttribute("aria-expanded", String(open));
      $(".step-body", el).hidden = !open;
      if (state && prev && prev !== st.status && st.status === "done") announce($(".title", el).textContent + ": " + status);
    }

    // Per-step details.
    $('[data-role="install"]').hidden = !(state && s.helperRunning && !s.installStable);
    $('[data-role="helper-retry"]').hidden = s.helperRunning;
    $('[data-role="login-items"]').hidden = s.helperRunning && s.helperBackground;
    $('[data-role="howto"]').hidden = s.extensionEnabled;
    const route = $('[data-action="routeSeeds"]');
    if (!busy.has("routeSeeds")) route.disabled = texts.routeBlocked;
    route.textContent = busy.has("routeSeeds") ? route.textContent : local.routeRequested ? "Route again" : "Route through Veldway";
    const restart = $('.step[data-step="engine"] [data-action="restartEngine"]');
    restart.hidden = !(s.helperRunning && s.engineNeedsRestart);

    // Progress and footer.
    $("#progress-bar").style.width = Math.round((100 * view.doneCount) / view.total) + "%";
    $("#progress-text").textContent =
      state === null ? "Checking your setup…" : view.doneCount + " of " + view.total + " steps done";
    $("#helper-line").textContent =
      state === null
        ? "Looking for the Veldway helper…"
        : s.helperRunning && s.controlPort
          ? "Helper on 127.0.0.1:" + s.controlPort
          : "Veldway helper not found";

    const finished = local.handoffComplete && showFinished;
    $("#finished").hidden = !finished;
    $("#steps").hidden = finished;
  }

  let showFinished = local.handoffComplete;

  // Busy buttons end when the state they wait for arrives.
  function settleBusy(prev, next) {
    if (!prev) return;
    const ended = [];
    if (next.safariRunning) ended.push("openSafari");
    if (next.extensionEnabled !== prev.extensionEnabled) ended.push("openExtensionPrefs");
    if (next.providerConnected !== prev.providerConnected) ended.push("openControlCenter:true");
    if (next.siteRouted !== prev.siteRouted) ended.push("routeSeeds");
    if (next.engineNeedsRestart !== prev.engineNeedsRestart || next.helperRunning !== prev.helperRunning) ended.push("restartEngine");
    for (const key of ended) clearBusy(key);
  }

  function focusCurrentStep() {
    const active = document.activeElement;
    if (active && active !== document.body) return;
    if (!lastCurrent) return;
    const target = $(".step-body input, .step-body select, .step-body button:not([hidden]):not(:disabled)",
      stepEl(lastCurrent));
    if (target) target.focus();
  }

  // --- Entry points for the application ---------------------------------

  window.vwState = function (pushed) {
    const next = M.normalizeState(pushed);
    const text = JSON.stringify(next);
    if (text !== lastStateText) console.info("Veldway wizard: state " + text);
    lastStateText = text;
    const prev = state;
    state = next;
    showBanner(null);
    armStaleTimer(STALE_MS);
    // Most pushes repeat the last one; the page then has nothing to redraw.
    if (prev !== null && text === JSON.stringify(prev)) return;
    settleBusy(prev, next);
    render();
    // With the first state the page knows which step is next; its first
    // control takes the keyboard, unless the user already chose a place.
    if (prev === null) focusCurrentStep();
    const view = M.deriveSteps(next, local);
    // Once everything but the hand-off is done, the window stops floating so
    // Safari can come to the front.
    if (!sentSetupComplete && view.steps.slice(0, -1).every((st) => st.status === "done")) {
      sentSetupComplete = post("setupComplete", {});
    }
  };

  window.vwHandoffComplete = function () {
    local.handoffComplete = true;
    showFinished = true;
    saveLocal();
    render();
    $("#finished").focus();
  };

  // --- Wiring -----------------------------------------------------------------

  function init() {
    const select = $("#cc-select");
    for (const [cc, name] of M.COUNTRIES) {
      const option = document.createElement("option");
      option.value = cc;
      option.textContent = name + " (" + cc.toUpperCase() + ")";
      select.append(option);
    }
    select.value = local.cc;
    select.addEventListener("change", () => {
      local.cc = M.normalizeCountry(select.value);
      local.routeRequested = false;
      saveLocal();
      render();
    });

    const provider = $("#provider-input");
    provider.value = local.provider;
    provider.addEventListener("input", () => {
      const ok = M.validProvider(provider.value);
      $("#provider-error").hidden = ok;
      if (ok) provider.removeAttribute("aria-invalid");
      else provider.setAttribute("aria-invalid", "true");
      if (ok) {
        local.provider = M.normalizeProvider(provider.value);
        saveLocal();
      }
    });

    $("#site-form").addEventListener("submit", addSite);
    $("#site-input").addEventListener("input", () => {
      $("#site-error").hidden = true;
      $("#site-input").removeAttribute("aria-invalid");
    });

    for (const head of $$(".step-head")) {
      head.addEventListener("click", () => {
        const id = head.closest(".step").dataset.step;
        if (expanded.has(id)) expanded.delete(id);
        else expanded.add(id);
        render();
      });
    }
    for (const button of $$("[data-action]")) button.addEventListener("click", onAction);
    $("#back-to-steps").addEventListener("click", () => {
      showFinished = false;
      render();
      $(".step-head").focus();
    });

    renderSites();
    render();
    armStaleTimer(bridge() ? FIRST_STATE_MS : 0);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
