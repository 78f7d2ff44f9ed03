// The setup wizard's rules, without the page: which step is done, which one
// is current, what a site name must look like, and the bodies of the messages
// the page sends to the application. Loaded by Main.html and by the page's
// own tests (node), so it touches no DOM.
(function (root) {
  "use strict";

  // The state the application pushes, with the values it has before the
  // first push.
  const EMPTY_STATE = Object.freeze({
    extensionEnabled: false,
    helperRunning: false,
    helperBackground: false,
    installStable: false,
    providerConnected: false,
    siteRouted: false,
    engineNeedsRestart: false,
    safariRunning: false,
    controlPort: null,
  });

  const STEP_IDS = ["helper", "browser", "extension", "provider", "site", "route", "engine", "handoff"];

  // Two-letter exit countries offered in the picker (ISO 3166-1 alpha-2).
  const COUNTRIES = [
    ["at", "Austria"], ["au", "Australia"], ["be", "Belgium"], ["br", "Brazil"], ["ca", "Canada"],
    ["ch", "Switzerland"], ["cz", "Czechia"], ["de", "Germany"], ["dk", "Denmark"], ["es", "Spain"],
    ["fi", "Finland"], ["fr", "France"], ["gb", "United Kingdom"], ["hk", "Hong Kong"], ["ie", "Ireland"],
    ["in", "India"], ["it", "Italy"], ["jp", "Japan"], ["kr", "South Korea"], ["mx", "Mexico"],
    ["nl", "Netherlands"], ["no", "Norway"], ["nz", "New Zealand"], ["pl", "Poland"], ["pt", "Portugal"],
    ["ro", "Romania"], ["se", "Sweden"], ["sg", "Singapore"], ["tr", "Türkiye"], ["ua", "Ukraine"],
    ["us", "United States"], ["za", "South Africa"],
  ];

  // How long the launch-time recovery may take at worst before it gives up:
  // the wait for the agent to unregister before it is registered again, twelve
  // one-second passes for the agent, the per-user agent's own unregister wait
  // and twelve more passes, the quick re-probe, then twelve passes 0.35 s
  // apart for a helper started for the session; each pass also scans the
  // ports, allowed a tenth of a second here. Until then a missing helper is
  // being started, not broken. A recovery the page asks for has the same
  // worst case.
  const RECOVERY_WAITS_S = [2.0, 12 * 1.0, 2.0, 12 * 1.0, 1 * 0.1, 12 * 0.35];
  const RECOVERY_PASSES = 12 + 12 + 1 + 12;
  const RECOVERY_WORST_CASE_MS = Math.ceil(
    1000 * (RECOVERY_WAITS_S.reduce((a, b) => a + b, 0) + RECOVERY_PASSES * 0.1));

  // The sites the application has stored, as it hands them to the page: the
  // stored list, unless the stored intent is the empty string (the user
  // cleared the choice) or only an intent is stored.
  function sitesFromStored(stored) {
    if (!stored || typeof stored !== "object") return [];
    const intent = typeof stored.intent === "string" ? stored.intent : null;
    if (intent === "") return [];
    let list = [];
    if (Array.isArray(stored.seeds) && stored.seeds.every((x) => typeof x === "string")) list = stored.seeds;
    else if (intent) list = [intent];
    const out = [];
    for (const raw of list) {
      const site = normalizeSite(raw);
      if (site && !out.includes(site)) out.push(site);
    }
    return out;
  }

  // Merges a pushed object over the empty state, keeping only known fields of
  // the right type, so a partial or odd push never breaks the page.
  function normalizeState(pushed) {
    const out = Object.assign({}, EMPTY_STATE);
    if (!pushed || typeof pushed !== "object") return out;
    for (const key of Object.keys(EMPTY_STATE)) {
      if (key === "controlPort") {
        const p = pushed.controlPort;
        out.controlPort = Number.isInteger(p) && p > 0 && p < 65536 ? p : null;
      } else if (typeof pushed[key] === "boolean") {
        out[key] = pushed[key];
      }
    }
    return out;
  }

  // A site as the user types it, reduced to a host name: scheme, path, port
  // and a trailing dot dropped, lower case. Null when it is not a usable
  // host name (letters, digits, inner hyphens; at least two labels).
  function normalizeSite(text) {
    if (typeof text !== "string") return null;
    let s = text.trim().toLowerCase();
    s = s.replace(/^[a-z][a-z0-9+.-]*:\/\//, "");
    s = s.replace(/[/?#].*$/, "");
    s = s.replace(/:\d+$/, "");
    s = s.replace(/\.$/, "");
    if (s.startsWith("www.") && s.split(".").length > 2) s = s.slice(4);
    if (s.length === 0 || s.length > 253) return null;
    const labels = s.split(".");
    if (labels.length < 2) return null;
    const label = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;
    if (!labels.every((l) => label.test(l))) return null;
    if (/^[0-9]+$/.test(labels[labels.length - 1])) return null;
    return s;
  }

  function normalizeCountry(code) {
    if (typeof code !== "string") return "";
    const cc = code.trim().toLowerCase();
    return /^[a-z]{2}$/.test(cc) ? cc : "";
  }

  // Provider ids as the helper accepts them; empty means "keep the current".
  function normalizeProvider(text) {
    if (typeof text !== "string") return "";
    return text.trim().toLowerCase();
  }

  function validProvider(text) {
    const p = normalizeProvider(text);
    return p === "" || /^[a-z0-9._-]{1,64}$/.test(p);
  }

  // The helper's ways out and problems, as the application hands them over
  // through window.vwProviders beside the state. Until it has (or while no
  // helper answers) they are not known, and the page goes by the state alone.
  const UNKNOWN_PROVIDERS = Object.freeze({ known: false, list: [], problems: [] });
  // Built into the helper: traffic leaves from this machine, so it is no way
  // out to another country, whatever it says about being connected.
  const DIRECT = "direct";

  function normalizeProviders(described) {
    if (!described || typeof described !== "object") return Object.assign({}, UNKNOWN_PROVIDERS);
    const problems = Array.isArray(described.problems)
      ? described.problems.filter((p) => typeof p === "string").slice(0, 64) : [];
    if (!Array.isArray(described.providers)) return { known: false, list: [], problems };
    const text = (v) => (typeof v === "string" ? v : "");
    const list = [];
    for (const p of described.providers) {
      if (!p || typeof p !== "object" || typeof p.id !== "string" || p.id === "") continue;
      list.push({
        id: p.id, name: text(p.name) || p.id, cc: normalizeCountry(p.cc), kind: text(p.kind),
        connected: p.connected === true, state: text(p.state), lastError: text(p.lastError), hint: text(p.hint),
      });
    }
    return { known: true, list, problems };
  }

  // The ways out a site chosen for `cc` can take: the provider the person
  // named when it is listed, else every provider of that country.
  function waysOut(providers, cc, provider) {
    const p = providers || UNKNOWN_PROVIDERS;
    const named = normalizeProvider(provider);
    if (named !== "") {
      const hit = p.list.filter((x) => x.id === named);
      if (hit.length > 0) return hit;
    }
    const country = normalizeCountry(cc);
    return p.list.filter((x) => x.id !== DIRECT && country !== "" && x.cc === country);
  }

  // What the helper says about chosen sites it does not route, word for word
  // ("example.com is not routed: no provider for DE is set up").
  function notRouted(providers, seeds) {
    const p = providers || UNKNOWN_PROVIDERS;
    return p.problems.filter((text) => (seeds || []).some((site) => text.startsWith(site + " is not routed: ")));
  }

  // The pushed state as the person should see it once the ways out are known:
  // a provider is connected only when one that is not "direct" carries
  // traffic, and a site without a way out is no engine fault (the helper asks
  // for attention, but a restart cannot give it one).
  function withProviders(state, providers) {
    const s = normalizeState(state);
    const p = providers || UNKNOWN_PROVIDERS;
    if (p.known) s.providerConnected = s.providerConnected && p.list.some((x) => x.id !== DIRECT && x.connected);
    if (s.engineNeedsRestart && p.problems.length > 0 && p.problems.every((text) => / is not routed: /.test(text))) {
      s.engineNeedsRestart = false;
    }
    return s;
  }

  // The steps, each "done", "current", "attention" (needs the user and
  // blocks the rest), or "todo". `local` is what only the page knows: the
  // sites picked, the country, the provider named, whether routing was asked
  // for, whether the hand-off finished, and the ways out (normalizeProviders).
  // `helperStarting` says the helper may still be on its way up (see
  // RECOVERY_WORST_CASE_MS): a missing helper is then the current step, not
  // an alarm.
  function deriveSteps(state, local) {
    const l = Object.assign(
      { seeds: [], cc: "", provider: "", routeRequested: false, handoffComplete: false, helperStarting: false,
        browserMissing: false, providers: UNKNOWN_PROVIDERS },
      local || {});
    const s = withProviders(state, l.providers);
    const siteReady = l.seeds.length > 0 && normalizeCountry(l.cc) !== "";
    const route = routeFacts(s, l);
    const done = {
      helper: s.helperRunning,
      browser: s.safariRunning,
      extension: s.extensionEnabled,
      provider: s.providerConnected,
      site: siteReady,
      route: (s.siteRouted || (l.routeRequested && s.helperRunning && !s.engineNeedsRestart)) &&
        !route.noWayOut && route.notRouted.length === 0,
      engine: s.helperRunning && !s.engineNeedsRestart,
      handoff: l.handoffComplete,
    };
    const attention = {
      helper: !s.helperRunning && !l.helperStarting,
      // Nothing the wizard can open: the person has to install a browser.
      browser: l.browserMissing === true,
      route: s.helperRunning && siteReady && (route.noWayOut || route.notRouted.length > 0),
      engine: s.helperRunning && s.engineNeedsRestart,
    };
    // A way out is set up for a country, so the route step (which knows the
    // country) leads there; the provider step only reports.
    let current = STEP_IDS.find((id) => !done[id] && id !== "provider") || (done.provider ? null : "provider");
    // A helper that is down or an engine that needs a restart is what the
    // user should look at first, whatever else is left.
    if (!s.helperRunning) current = "helper";
    else if (attention.engine) current = "engine";
    else if (attention.route) current = "route";
    const steps = STEP_IDS.map((id) => ({
      id,
      status: done[id] ? "done" : id === current ? (attention[id] ? "attention" : "current") : "todo",
    }));
    const doneCount = steps.filter((st) => st.status === "done").length;
    // Everything but the hand-off: the window may stop floating, so the
    // browser that routing opened can come to the front.
    const readyForHandoff = steps.slice(0, -1).every((st) => st.status === "done");
    return { steps, current, doneCount, total: STEP_IDS.length, routeConfirmed: s.siteRouted, readyForHandoff };
  }


  // What the route step has to say beyond the state: the chosen country has
  // no way out (the helper's providers are known and none leaves from
  // there), and the helper's own words for chosen sites it does not route.
  function routeFacts(state, local) {
    const l = local || {};
    const p = l.providers || UNKNOWN_PROVIDERS;
    const siteReady = (l.seeds || []).length > 0 && normalizeCountry(l.cc) !== "";
    return {
      noWayOut: p.known && siteReady && waysOut(p, l.cc, l.provider).length === 0,
      notRouted: notRouted(p, l.seeds),
    };
  }

  // The browser the application works with, as it describes it through
  // window.vwBrowser: its name, its family (which decides how our extension
  // gets into it), its icon, whether our extension is installed there (null:
  // not known) and where the bundle keeps the extension for it. Before the
  // application has said anything the page speaks of "your browser"; once it
  // said that none is installed, `found` is false.
  const UNKNOWN_BROWSER = Object.freeze({
    known: false, found: false, name: "your browser", family: "", icon: "",
    extensionInstalled: null, extensionOn: null, extensionSource: "",
  });
  const FAMILIES = ["chromium", "firefox"];

  function normalizeBrowser(described) {
    if (!described || typeof described !== "object") return Object.assign({}, UNKNOWN_BROWSER);
    const name = typeof described.name === "string" ? described.name.trim() : "";
    if (name === "") return Object.assign({}, UNKNOWN_BROWSER, { known: true });
    const family = FAMILIES.includes(described.family) ? described.family : "";
    // Only an inline image: the page loads nothing from outside its folder.
    const icon = typeof described.icon === "string" && /^data:image\/(png|svg\+xml|x-icon|vnd\.microsoft\.icon);base64,[A-Za-z0-9+/=]+$/.test(described.icon)
      ? described.icon : "";
    const installed = typeof described.extensionInstalled === "boolean" ? described.extensionInstalled : null;
    const on = typeof described.extensionOn === "boolean" ? described.extensionOn : null;
    const source = typeof described.extensionSource === "string" ? described.extensionSource : "";
    return { known: true, found: true, name: name.slice(0, 60), family, icon, extensionInstalled: installed,
      extensionOn: on, extensionSource: source };
  }

  // What to install when no supported browser is there, as Debian names it.
  const INSTALL_COMMANDS = ["sudo apt install chromium", "sudo apt install firefox-esr"];

  // How a person gets our extension into the browser, one instruction per
  // entry. An instruction is a list of pieces: plain text, {b: text} for a
  // label they see on screen, {code: text} for something they type,
  // {address: text} for an address to go to and {path: true} for the
  // bundle's folder or file, both shown with a copy button. `open` is the
  // label of the button that opens the browser's page for extensions, or
  // null where the browser does not let another program open it (Chromium
  // takes its chrome:// pages only from its address bar). Null when the page
  // cannot tell (no browser, an unknown family, or no path from the bundle).
  function installGuide(browser) {
    const b = browser || UNKNOWN_BROWSER;
    if (!b.found || !b.extensionSource) return null;
    const back = ["Come back here: this step turns green by itself once Veldway is on in " + b.name + "."];
    if (b.family === "chromium") {
      return {
        open: null,
        steps: [
          ["In " + b.name + ", go to this address (type or paste it into the address bar):",
            { address: "chrome://extensions" }],
          ["Switch on ", { b: "Developer mode" }, " at the top right of that page."],
          ["Choose ", { b: "Load unpacked" }, " and select this folder (in the file chooser, Ctrl+L lets you paste it):",
            { path: true }],
          back,
        ],
      };
    }
    if (b.family === "firefox") {
      return {
        open: "Open the add-ons page",
        steps: [
          ["In a new tab, go to ", { code: "about:config" }, ", accept the warning, search for ",
            { code: "xpinstall.signatures.required" }, " and set it to ", { b: "false" }, "."],
          ["Choose ", { b: "Open the add-ons page" }, " below (", { code: "about:addons" }, "), click the gear button, choose ",
            { b: "Install Add-on From File…" }, " and select this file (Ctrl+L lets you paste it):", { path: true }],
          ["Confirm with ", { b: "Add" }, ". Then, on Veldway’s ", { b: "Permissions" },
            " tab in the add-ons page, allow access to all websites: without it Veldway cannot route your sites."],
          back,
        ],
      };
    }
    return null;
  }

  // How a person switches on the extension that is installed but off, in the
  // same form as installGuide. Chromium opens its extensions page only from
  // its address bar (and an extension that is off cannot open it), so the
  // address is offered to copy; elsewhere the page's button opens it (null).
  function switchOnGuide(browser) {
    const b = browser || UNKNOWN_BROWSER;
    if (!b.found || b.family !== "chromium") return null;
    return {
      open: null,
      steps: [
        ["In " + b.name + ", go to this address (type or paste it into the address bar):",
          { address: "chrome://extensions" }],
        ["Find ", { b: "Veldway" }, " there and switch it on."],
        ["Come back here: this step turns green by itself once Veldway is on in " + b.name + "."],
      ],
    };
  }

  // The pushed state with what the browser's profile says: while the browser
  // is closed the extension cannot show itself, and the profile records
  // whether it is switched on.
  function withProfile(state, browser) {
    const s = normalizeState(state);
    if (!s.safariRunning && !s.extensionEnabled && browser && browser.extensionOn === true) s.extensionEnabled = true;
    return s;
  }

  // Message bodies, exactly as the application reads them.
  function seedsChangedBody(seeds) {
    return { seeds: seeds.slice() };
  }
  function intentChangedBody(seeds) {
    return { intent: seeds.length > 0 ? seeds[seeds.length - 1] : "" };
  }
  function routeSeedsBody(seeds, cc, provider) {
    const body = { seeds: seeds.slice(), cc: normalizeCountry(cc) };
    const p = normalizeProvider(provider);
    if (p !== "") body.provider = p;
    return body;
  }

  const api = {
    EMPTY_STATE,
    STEP_IDS,
    RECOVERY_WORST_CASE_MS,
    sitesFromStored,
    COUNTRIES,
    normalizeState,
    normalizeSite,
    normalizeCountry,
    normalizeProvider,
    validProvider,
    deriveSteps,
    normalizeProviders,
    waysOut,
    notRouted,
    withProviders,
    routeFacts,
    normalizeBrowser,
    installGuide,
    switchOnGuide,
    withProfile,
    INSTALL_COMMANDS,
    seedsChangedBody,
    intentChangedBody,
    routeSeedsBody,
  };
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  else root.VeldwayWizardModel = api;
})(typeof window !== "undefined" ? window : globalThis);
