// The setup wizard page: renders the state the application pushes through
// window.vwState, and asks the application to act through its script message
// handlers. Requests are never answered; the next state push shows what
// they did, so each action button shows "working" until then.
(function () {
  "use strict";

  const M = window.VeldwayWizardModel;
  // How long an action may show "working" before the button is offered again,
  // should no state show its outcome first. A restart may run the whole
  // recovery.
  const BUSY_MS = { restartEngine: M.RECOVERY_WORST_CASE_MS, routeSeeds: 15000, default: 8000 };
  // The application pushes every 2 s while the window is shown.
  const STALE_MS = 7000;
  const FIRST_STATE_MS = 5000;

  let state = null; // last pushed state, normalized; null before the first
  let lastStateText = "";
  let staleTimer = 0;
  let sentSetupComplete = false;
  let lastCurrent = null;
  let ready = false; // the page is wired up
  let pushCount = 0;
  // The launch-time recovery starts with the application, just before this
  // page loads; until it could have finished, a missing helper is starting.
  const loadedAt = Date.now();
  let helperSeen = false;
  const expanded = new Set();
  const busy = new Map(); // action key -> {button, timer, original, push}
  // What only this page knows, for as long as it is open. The chosen sites
  // come from the application (window.vwStoredIntent), which stores them.
  const local = { seeds: [], cc: "", provider: "", routeRequested: false, handoffComplete: false };
  // The browser the application works with (window.vwBrowser).
  let browser = M.normalizeBrowser(null);
  // The helper's ways out and problems (window.vwProviders).
  let providers = M.normalizeProviders(null);
  let lastProvidersText = "";
  let lastGuideKey = null;

  const $ = (sel, el) => (el || document).querySelector(sel);
  const $$ = (sel, el) => Array.from((el || document).querySelectorAll(sel));
  const stepEl = (id) => $(`.step[data-step="${id}"]`);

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

  // While the window is hidden the application stops pushing, so silence
  // then means nothing: the timer stops, and starts again in full once the
  // window is shown (the application pushes at once when it is).
  function armStaleTimer(ms) {
    window.clearTimeout(staleTimer);
    staleTimer = 0;
    if (document.hidden) return;
    staleTimer = window.setTimeout(() => {
      if (document.hidden) return;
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

  // A busy button keeps the keyboard focus (a disabled one would drop it):
  // it is only marked, and clicks on it are ignored until it settles.
  function setBusy(key, button, label) {
    clearBusy(key, false);
    const original = button.textContent;
    button.setAttribute("aria-busy", "true");
    button.setAttribute("aria-disabled", "true");
    if (label) button.textContent = label;
    const ms = BUSY_MS[key] || BUSY_MS.default;
    const timer = window.setTimeout(() => clearBusy(key), ms);
    busy.set(key, { button, timer, original, push: pushCount });
  }

  function clearBusy(key, redraw = true) {
    const b = busy.get(key);
    if (!b) return;
    window.clearTimeout(b.timer);
    b.button.removeAttribute("aria-busy");
    b.button.removeAttribute("aria-disabled");
    b.button.textContent = b.original;
    busy.delete(key);
    if (redraw) render();
  }

  const NEW_PROVIDER_KEY = "openControlCenter:newProvider";
  const WORKING_LABEL = {
    restartEngine: () => "Restarting…",
    openSafari: () => "Opening " + browser.name + "…",
    openExtensionPrefs: () => "Opening…",
    openControlCenter: () => "Opening…",
    routeSeeds: () => "Routing…",
    openLoginItems: () => "Opening…",
  };

  function onAction(event) {
    const button = event.currentTarget;
    if (button.getAttribute("aria-disabled") === "true") return;
    const action = button.dataset.action;
    let body = {};
    if (action === "openControlCenter") body = { force: button.dataset.force !== "false" };
    // The control center opens at its form for a way out of that country.
    const newProvider = button.dataset.role === "new-provider";
    if (newProvider) body.newProvider = local.cc;
    if (action === "routeSeeds") {
      body = M.routeSeedsBody(local.seeds, local.cc, local.provider);
      local.routeRequested = true;
    }
    if (!post(action, body)) return;
    if (action === "refreshState") return;
    if (action === "closeWizard") return;
    const label = WORKING_LABEL[action];
    const key = newProvider ? NEW_PROVIDER_KEY : action + (button.dataset.force ? ":" + button.dataset.force : "");
    setBusy(key, button, label && label());
  }

  // --- Sites ----------------------------------------------------------------

  function sitesChanged() {
    local.routeRequested = false;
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
    t.helper = helperStarting() && !s.helperRunning
      ? ["Starting…", "Veldway is starting its helper. The first start can take up to half a minute."]
      : s.helperRunning
      ? s.helperBackground
        ? ["In the background", "The helper is running and starts again by itself when you log in."]
        : ["This session only", "The helper is running, but only until you log out. Allow Veldway in Login Items to keep it running."]
      : ["Not responding", "Veldway’s helper isn’t answering. Start it again; if that doesn’t help, allow Veldway in Login Items."];
    const name = browser.name;
    const Name = capitalized(name);
    t.browser = browser.known && !browser.found
      ? ["Not installed", "Veldway works inside Chromium, Google Chrome or Firefox, and none of them is installed. " +
          "Install one, for example with one of these commands in a terminal; this step notices by itself:"]
      : s.safariRunning
        ? ["Open", Name + " is open."]
        : ["Not open", "Veldway works inside " + name + ". Open it to go on."];
    t.extension = s.extensionEnabled
      ? ["On", s.safariRunning ? "The Veldway extension is on in " + name + "."
        : "The Veldway extension was on when " + name + " was last open."]
      : browser.known && !browser.found
        ? ["Waiting", "Install a browser first."]
        : browser.extensionInstalled === true
          ? ["Off", "Veldway is installed in " + name + " but switched off. Switch it on in " + name +
              "’s page for extensions; this step turns green by itself."]
          : guide()
            ? ["Not installed", "Add the Veldway extension to " + name + ". It takes a minute:"]
            : ["Off", "Switch on the Veldway extension in " + name + "."];
    const ownWaysOut = providers.list.filter((p) => p.id !== "direct");
    t.provider = s.providerConnected
      ? ["Connected", "A provider is connected, so Veldway has somewhere to send your traffic."]
      : !s.helperRunning
        ? ["Not connected", "Waiting for the helper."]
        : providers.known && ownWaysOut.length === 0
          ? ["None yet", "Veldway sends your sites out through a way out of your own in another country: an HTTP " +
              "or SOCKS5 proxy, an SSH server or Tor. Choose a site and its country below; the routing step helps " +
              "you set one up for that country."]
          : providers.known
            ? ["Not connected", "None of your ways out has carried traffic yet. Routing a site checks its way out; " +
                "the control center in " + name + " shows how each one is doing."]
            : ["Not connected", "Connect a provider in Veldway’s control center in " + name + "."];
    t.site =
      sites.length > 0 && local.cc
        ? [sites.length === 1 ? sites[0] : sites.length + " sites", "Chosen: " + sites.join(", ") + " from " + countryName(local.cc) + "."]
        : sites.length > 0
          ? ["Pick a country", "Choose the country the traffic should leave from."]
          : ["Not chosen", "Which site should go through Veldway, and from which country?"];
    // Without the helper's list of providers the page can only go by the
    // state; with it, the route step itself says what the country lacks.
    const blocker = !s.helperRunning
      ? "Start the helper first."
      : !(sites.length > 0 && local.cc)
        ? "Choose a site and a country first."
        : !providers.known && !s.providerConnected
          ? "Connect a provider first."
          : "";
    const facts = M.routeFacts(s, Object.assign({}, local, { providers }));
    const country = countryName(local.cc);
    const broken = M.waysOut(providers, local.cc, local.provider).filter((p) => p.state === "not working");
    t.route = s.helperRunning && facts.noWayOut
      ? ["No way out", "No way out in " + country + " yet. Set one up in the control center: a proxy, an SSH " +
          "server or Tor that leaves from " + country + ". This step goes on by itself once it is there."]
      : s.helperRunning && facts.notRouted.length > 0
        ? ["Not routed", "Veldway has your sites but cannot send them out yet. The helper says:"]
        : view.routeConfirmed
          ? ["Routed", Name + " sends " + (sites[0] || "your site") + " through Veldway."]
          : local.routeRequested
            ? ["Handed over", "Veldway has your sites and has started its engine. " + Name + " uses it once it picks up Veldway’s proxy."]
            : ["Not yet", blocker || "Hand the sites to Veldway: it adds them, starts its engine and opens the first one in your browser." +
                (broken.length > 0 ? " " + broken[0].name + ", your way out in " + country + ", did not work when it was last checked" +
                  (broken[0].lastError ? ": " + broken[0].lastError : "") + "." : "")];
    t.routeBlocked = blocker !== "" && !local.routeRequested;
    t.noWayOut = s.helperRunning && facts.noWayOut;
    t.notRouted = s.helperRunning ? facts.notRouted : [];
    t.engine = !s.helperRunning
      ? ["Waiting", "Waiting for the helper."]
      : s.engineNeedsRestart
        ? ["Needs a restart", "The engine isn’t working as it should. Restart it; this takes a few seconds."]
        : ["Ready", "The engine is ready and needs nothing from you."];
    t.handoff = local.handoffComplete
      ? ["Done", "You’re handed over to Veldway in " + name + "."]
      : ["Last step", "Open Veldway’s control center in " + name + " to manage your sites. You can close this window afterwards."];
    return t;
  }

  function capitalized(text) {
    return text.charAt(0).toUpperCase() + text.slice(1);
  }

  function guide() {
    return M.installGuide(browser);
  }

  // The steps to install the extension, rebuilt only when what they show
  // changes, so a push every 2 s leaves the focus (say, on Copy) alone.
  function renderGuide(g) {
    const list = $('[data-role="howto"]');
    const key = g ? JSON.stringify([g, browser.extensionSource]) : "";
    list.hidden = !g;
    if (key === lastGuideKey) return;
    lastGuideKey = key;
    list.textContent = "";
    if (!g) return;
    for (const pieces of g.steps) {
      const li = document.createElement("li");
      for (const piece of pieces) {
        if (typeof piece === "string") {
          li.append(piece);
        } else if (piece.b) {
          const strong = document.createElement("strong");
          strong.textContent = piece.b;
          li.append(strong);
        } else if (piece.code) {
          const code = document.createElement("code");
          code.textContent = piece.code;
          li.append(code);
        } else if (piece.address) {
          li.append(copyBox(piece.address, "copy-address", "Copy the address"));
        } else if (piece.path) {
          li.append(copyBox(browser.extensionSource, "copy-path", "Copy the path"));
        }
      }
      list.append(li);
    }
  }

  // Text the person has to type elsewhere (a path to pick in a file
  // chooser, an address): shown in full, selectable, with a button that puts
  // it on the clipboard.
  function copyBox(text, role, label) {
    const box = document.createElement("div");
    box.className = "path";
    const code = document.createElement("code");
    code.className = "path-text";
    code.dataset.role = role + "-text";
    code.textContent = text;
    const copy = document.createElement("button");
    copy.type = "button";
    copy.className = "copy";
    copy.dataset.role = role;
    copy.textContent = "Copy";
    copy.setAttribute("aria-label", label);
    copy.addEventListener("click", () => copyText(text, copy));
    box.append(code, copy);
    return box;
  }

  // The local page may use the clipboard API; execCommand is the fallback
  // for an engine without it.
  function copyText(text, button) {
    const done = (ok) => {
      button.textContent = ok ? "Copied" : "Select and copy it";
      announce(ok ? "Path copied" : "Could not copy; select the path and copy it");
      window.setTimeout(() => (button.textContent = "Copy"), 2500);
    };
    const fallback = () => {
      const area = document.createElement("textarea");
      area.value = text;
      area.className = "sr-only";
      document.body.append(area);
      area.select();
      let ok = false;
      try {
        ok = document.execCommand("copy");
      } catch (e) {
        ok = false;
      }
      area.remove();
      button.focus();
      done(ok);
    };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(() => done(true), fallback);
    } else {
      fallback();
    }
  }

  // Names of the browser in titles and buttons; a busy button keeps its
  // working label until it settles.
  function renderBrowser(shownGuide) {
    const name = browser.name;
    for (const el of $$("[data-template]")) {
      if (el.getAttribute("aria-busy") === "true") continue;
      setText(el, el.dataset.template.replace("{browser}", name).replace("{Browser}", capitalized(name)));
    }
    for (const icon of $$('[data-role="browser-icon"]')) {
      if (browser.icon) {
        if (icon.getAttribute("src") !== browser.icon) icon.setAttribute("src", browser.icon);
        icon.hidden = false;
      } else {
        icon.hidden = true;
        icon.removeAttribute("src");
      }
    }
    const missing = browser.known && !browser.found;
    const commands = $('[data-role="install-browser"]');
    if (missing && commands.childElementCount === 0) {
      for (const command of M.INSTALL_COMMANDS) {
        const li = document.createElement("li");
        const code = document.createElement("code");
        code.textContent = command;
        li.append(code);
        commands.append(li);
      }
    }
    commands.hidden = !missing;
    $('[data-action="openSafari"]').hidden = missing;
    const open = $('[data-role="extensions-page"]');
    const g = shownGuide || guide();
    if (!busy.has("openExtensionPrefs")) setText(open, (g && g.open) || "Open the extensions page");
    // Where the browser will not open its page for a program, the steps say
    // how to get there instead; once the extension is on, it can.
    open.hidden = missing || (shownGuide !== null && shownGuide.open === null);
  }

  // A list of plain lines, rebuilt only when they change.
  function renderList(list, lines) {
    list.hidden = lines.length === 0;
    const key = JSON.stringify(lines);
    if (list.dataset.key === key) return;
    list.dataset.key = key;
    list.textContent = "";
    for (const line of lines) {
      const li = document.createElement("li");
      li.textContent = line;
      list.append(li);
    }
  }

  // Pushes come every 2 s and mostly repeat the last one: only what changed
  // is written, so a repeated push costs no layout.
  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  function helperStarting() {
    return !helperSeen && Date.now() - loadedAt < M.RECOVERY_WORST_CASE_MS;
  }

  function deriveView() {
    // Until the application has said anything, no step is judged.
    if (!state) {
      return { steps: M.STEP_IDS.map((id) => ({ id, status: "todo" })), current: null, doneCount: 0,
        total: M.STEP_IDS.length, readyForHandoff: false };
    }
    return M.deriveSteps(M.withProfile(state, browser),
      Object.assign({ helperStarting: helperStarting(), browserMissing: browser.known && !browser.found, providers },
        local));
  }

  function stepOf(el) {
    const step = el && el.closest ? el.closest(".step") : null;
    return step ? step.dataset.step : null;
  }

  function render() {
    if (!ready) return;
    const s = M.withProviders(M.withProfile(state || M.EMPTY_STATE, browser), providers);
    const view = deriveView();
    const texts = stepTexts(s, view);
    if (!state) for (const id of M.STEP_IDS) texts[id] = ["", texts[id][1]];

    // The step that needs the user opens by itself when it changes; a step
    // whose field the user is typing in stays open.
    const currentChanged = view.current !== lastCurrent;
    if (currentChanged) {
      expanded.clear();
      if (view.current) expanded.add(view.current);
      if (isField(document.activeElement)) expanded.add(stepOf(document.activeElement));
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
      setText($('[data-role="status"]', el), status);
      const p = $('[data-role="text"]', el);
      if (p) setText(p, text);
      const head = $(".step-head", el);
      const open = expanded.has(st.id);
      head.setAttribute("aria-expanded", String(open));
      $(".step-body", el).hidden = !open;
      if (state && prev && prev !== st.status && st.status === "done") announce($(".title", el).textContent + ": " + status);
    }

    // Per-step details.
    $('[data-role="install"]').hidden = !(state && s.helperRunning && !s.installStable);
    // While the helper is starting, a second recovery would only race the first.
    const starting = helperStarting() && !s.helperRunning;
    $('[data-role="helper-retry"]').hidden = s.helperRunning || starting;
    $('[data-role="login-items"]').hidden = (s.helperRunning && s.helperBackground) || starting;
    // Not in the browser yet: how to install it; in it but off: how to
    // switch it on, where the button cannot do that.
    const shownGuide = s.extensionEnabled
      ? null
      : browser.extensionInstalled === true
        ? M.switchOnGuide(browser)
        : guide();
    renderBrowser(shownGuide);
    renderGuide(shownGuide);
    const route = $('[data-action="routeSeeds"]');
    if (!busy.has("routeSeeds")) route.disabled = texts.routeBlocked;
    // With no way out in the country, routing would only hold the sites back:
    // the step offers the control center's form for one instead.
    route.hidden = texts.noWayOut;
    const newProvider = $('[data-role="new-provider"]');
    newProvider.hidden = !texts.noWayOut;
    if (!busy.has(NEW_PROVIDER_KEY)) setText(newProvider, "Set up a way out in " + countryName(local.cc));
    renderList($('[data-role="route-problems"]'), texts.notRouted);
    // The ids to choose from, where a country has several ways out.
    const choices = M.waysOut(providers, local.cc, "");
    const choicesText = $("#provider-choices");
    choicesText.hidden = choices.length < 2;
    setText(choicesText, choices.length < 2 ? "" : "In " + countryName(local.cc) + ": " +
      choices.map((p) => (p.name !== p.id ? p.name + " (" + p.id + ")" : p.id)).join(", ") + ".");
    if (!busy.has("routeSeeds")) setText(route, local.routeRequested ? "Route again" : "Route through Veldway");
    const restart = $('.step[data-step="engine"] [data-action="restartEngine"]');
    restart.hidden = !(s.helperRunning && s.engineNeedsRestart);

    // Progress and footer.
    const width = Math.round((100 * view.doneCount) / view.total) + "%";
    if ($("#progress-bar").style.width !== width) $("#progress-bar").style.width = width;
    setText($("#progress-text"),
      state === null ? "Checking your setup…" : view.doneCount + " of " + view.total + " steps done");
    setText($("#helper-line"),
      state === null
        ? "Looking for the Veldway helper…"
        : s.helperRunning && s.controlPort
          ? "Helper on 127.0.0.1:" + s.controlPort
          : starting
            ? "Starting the Veldway helper…"
            : "Veldway helper not found");

    // The end is no longer true once the extension is off.
    if (showFinished && state && !s.extensionEnabled) showFinished = false;
    const finished = local.handoffComplete && showFinished;
    $("#finished").hidden = !finished;
    $("#steps").hidden = finished;

    if (!finished) keepFocusUseful(currentChanged);
    if (!sentSetupComplete && view.readyForHandoff) sentSetupComplete = post("setupComplete", {});
  }

  let showFinished = local.handoffComplete;

  // Busy buttons end when a state shows the outcome they wait for: a state
  // that arrived after the click (`fresh`), or a change from the one before.
  function settleBusy(prev, next) {
    const ended = [];
    for (const [key, b] of busy) {
      const fresh = b.push < pushCount;
      const changed = (field) => prev !== null && next[field] !== prev[field];
      let done = false;
      switch (key) {
        case "openSafari":
          done = next.safariRunning;
          break;
        case "openExtensionPrefs":
          done = changed("extensionEnabled");
          break;
        case "openControlCenter:true":
          done = changed("providerConnected");
          break;
        case "openControlCenter:false":
          // The hand-off always brings the browser up first; what it then
          // opened shows in the browser, not here.
          done = fresh && next.safariRunning;
          break;
        case "routeSeeds":
          // The helper took the sites: it runs with a provider and its engine
          // is fine (or it even sees the browser use it).
          done = next.siteRouted || (fresh && next.helperRunning && next.providerConnected && !next.engineNeedsRestart);
          break;
        case "restartEngine":
          done = b.finished === true || changed("engineNeedsRestart") || changed("helperRunning");
          break;
        default:
          break;
      }
      if (done) ended.push(key);
    }
    for (const key of ended) clearBusy(key, false);
  }

  function isField(el) {
    return el && (el.tagName === "INPUT" || el.tagName === "SELECT" || el.tagName === "TEXTAREA");
  }

  function usable(el) {
    return el && el !== document.body && el.isConnected && el.getClientRects().length > 0 && !el.disabled;
  }

  // The keyboard follows the wizard: when the next step comes up, its first
  // control takes the focus, unless the user is typing in a field; focus
  // left on a control that vanished goes there too.
  function keepFocusUseful(currentChanged) {
    const active = document.activeElement;
    const stranded = !usable(active);
    if (!stranded && (!currentChanged || isField(active))) {
      if (currentChanged) revealCurrent(active);
      return;
    }
    focusStep(lastCurrent, stranded);
  }

  // The focus stays in a field, but the next step should not hide below the
  // window's edge: scroll towards it as far as the field stays in sight.
  function revealCurrent(active) {
    if (!lastCurrent) return;
    const margin = 12;
    const step = stepEl(lastCurrent).getBoundingClientRect();
    let by = step.bottom + margin - window.innerHeight;
    if (by <= 0) return;
    by = Math.min(by, active.getBoundingClientRect().top - margin, step.top - margin);
    if (by > 0) window.scrollBy(0, by);
  }

  // The first usable control of a step; its heading when it has none and
  // `orHead` is set.
  // A field first, then the step's main button (an instruction list may
  // hold other buttons before it), then any.
  function focusStep(id, orHead) {
    if (!id) return;
    const body = $(".step-body", stepEl(id));
    const target = ["input, select", "button.primary", "button"]
      .map((sel) => Array.from(body.querySelectorAll(sel)).find((el) => usable(el)))
      .find((el) => el);
    if (target) target.focus();
    else if (orHead) $(".step-head", stepEl(id)).focus();
  }

  // --- Entry points for the application ---------------------------------

  window.vwState = function (pushed) {
    const next = M.normalizeState(pushed);
    const text = JSON.stringify(next);
    if (text !== lastStateText) console.info("Veldway wizard: state " + text);
    lastStateText = text;
    const prev = state;
    state = next;
    pushCount += 1;
    if (next.helperRunning) helperSeen = true;
    showBanner(null);
    armStaleTimer(STALE_MS);
    // Even a push equal to the last one can settle a busy button or finish
    // a step the user completed in the page meanwhile.
    settleBusy(prev, next);
    render();
  };

  // The browser the application works with; sent when the page loads and
  // whenever what it says changes.
  window.vwBrowser = function (described) {
    browser = M.normalizeBrowser(described);
    console.info("Veldway wizard: browser " + JSON.stringify(Object.assign({}, browser, { icon: browser.icon ? "yes" : "" })));
    render();
  };

  // The helper's ways out and its problems; sent when the page loads and
  // whenever they change, just before a state.
  window.vwProviders = function (described) {
    providers = M.normalizeProviders(described);
    const text = JSON.stringify(providers);
    if (text !== lastProvidersText) console.info("Veldway wizard: providers " + text);
    lastProvidersText = text;
    // The way out the control center was opened for has arrived.
    if (busy.has(NEW_PROVIDER_KEY) && M.waysOut(providers, local.cc, local.provider).length > 0) clearBusy(NEW_PROVIDER_KEY, false);
    render();
  };

  // The sites the application has stored, handed over once the page loads.
  window.vwStoredIntent = function (stored) {
    local.seeds = M.sitesFromStored(stored);
    console.info("Veldway wizard: stored sites " + JSON.stringify(local.seeds));
    if (!ready) return;
    renderSites();
    render();
  };

  window.vwHandoffComplete = function () {
    local.handoffComplete = true;
    showFinished = true;
    render();
    $("#finished").focus();
  };

  // A restart the page asked for has ended. The state that follows may look
  // just like the one before (the restart changed no flag), so the wait ends
  // with that state rather than when a flag changes.
  window.vwRestartFinished = function () {
    const b = busy.get("restartEngine");
    if (b) b.finished = true;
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
      render();
    });
    // Return in the last field of the form goes on to the next step rather
    // than adding an empty site.
    for (const field of [select, $("#provider-input")]) {
      field.addEventListener("keydown", (event) => {
        if (event.key !== "Enter") return;
        event.preventDefault();
        if (lastCurrent && lastCurrent !== "site") focusStep(lastCurrent, true);
      });
    }

    const provider = $("#provider-input");
    provider.value = local.provider;
    provider.addEventListener("input", () => {
      const ok = M.validProvider(provider.value);
      $("#provider-error").hidden = ok;
      if (ok) provider.removeAttribute("aria-invalid");
      else provider.setAttribute("aria-invalid", "true");
      if (ok) {
        local.provider = M.normalizeProvider(provider.value);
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

    // Keyboard users see where the focus is; a pointer click does not draw
    // the ring.
    document.addEventListener("keydown", () => document.documentElement.classList.remove("pointer"), true);
    document.addEventListener("mousedown", () => document.documentElement.classList.add("pointer"), true);
    // When the launch-time recovery has had its time, a helper still missing
    // is shown as such.
    window.setTimeout(render, Math.max(0, loadedAt + M.RECOVERY_WORST_CASE_MS - Date.now()) + 1);

    document.addEventListener("visibilitychange", () => {
      if (document.hidden) armStaleTimer(0);
      else armStaleTimer(state === null ? FIRST_STATE_MS : STALE_MS);
    });

    ready = true;
    renderSites();
    render();
    armStaleTimer(bridge() ? FIRST_STATE_MS : 0);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
