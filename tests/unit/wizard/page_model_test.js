// The wizard page's rules (resources/wizard/wizard-model.js), run with node.
"use strict";
const assert = require("node:assert/strict");
const path = require("node:path");

const source = process.env.VW_SOURCE_DIR || path.join(__dirname, "..", "..", "..");
const M = require(path.join(source, "resources", "wizard", "wizard-model.js"));

const failures = [];
function check(name, fn) {
  try {
    fn();
  } catch (e) {
    failures.push(name + ": " + e.message);
  }
}

const allGood = {
  extensionEnabled: true, helperRunning: true, helperBackground: true, installStable: true,
  providerConnected: true, siteRouted: true, engineNeedsRestart: false, safariRunning: true, controlPort: 8770,
};
const picked = { seeds: ["example.org"], cc: "de" };

function statuses(state, local) {
  return M.deriveSteps(state, local).steps.map((s) => s.id + "=" + s.status).join(" ");
}

check("first push with nothing running points at the helper", () => {
  const v = M.deriveSteps({}, {});
  assert.equal(v.current, "helper");
  assert.equal(v.steps[0].status, "attention");
  assert.equal(v.doneCount, 0);
});

check("steps go in order once the helper runs", () => {
  const v = M.deriveSteps({ helperRunning: true }, {});
  assert.equal(v.current, "browser");
  assert.equal(statuses({ helperRunning: true }, {}),
    "helper=done browser=current extension=todo provider=todo site=todo route=todo engine=done handoff=todo");
});

check("an engine that needs a restart comes first", () => {
  const v = M.deriveSteps(Object.assign({}, allGood, { engineNeedsRestart: true, siteRouted: false }), picked);
  assert.equal(v.current, "engine");
  assert.equal(v.steps.find((s) => s.id === "engine").status, "attention");
});

check("routing asked for counts as done until the helper says otherwise", () => {
  const state = Object.assign({}, allGood, { siteRouted: false });
  assert.equal(M.deriveSteps(state, picked).current, "route");
  const asked = Object.assign({ routeRequested: true }, picked);
  assert.equal(M.deriveSteps(state, asked).current, "handoff");
  assert.equal(M.deriveSteps(state, asked).routeConfirmed, false);
  assert.equal(M.deriveSteps(allGood, picked).routeConfirmed, true);
});

// The helper's providers as the application hands them over.
const direct = { id: "direct", name: "Direct (this machine)", cc: "", connected: true, state: "working" };
const deFra = { id: "de-fra", name: "Frankfurt", cc: "de", connected: true, state: "working" };
const unrouted = "example.org is not routed: no provider for DE is set up";
function ways(list, problems) {
  return M.normalizeProviders({ providers: list, problems: problems || [] });
}

check("the route step by the ways out of the chosen country", () => {
  const ready = Object.assign({}, allGood, { siteRouted: false });
  const cases = [
    // name, state, providers, local, expected: [route status, current, provider done, noWayOut]
    ["not known yet", ready, M.normalizeProviders(null), picked, ["current", "route", true, false]],
    ["only direct", ready, ways([direct]), picked, ["attention", "route", false, true]],
    ["another country only", ready, ways([direct, Object.assign({}, deFra, { cc: "nl" })]), picked,
      ["attention", "route", true, true]],
    ["one for the country, not checked", Object.assign({}, ready, { providerConnected: false }),
      ways([direct, Object.assign({}, deFra, { connected: false, state: "not checked" })]), picked,
      ["current", "route", false, false]],
    ["the one the person named", ready, ways([direct, Object.assign({}, deFra, { id: "tor", cc: "se" })]),
      Object.assign({ provider: "tor" }, picked), ["current", "route", true, false]],
    ["routed without a way out: the helper asks for attention, yet it is no engine fault",
      Object.assign({}, ready, { engineNeedsRestart: true }), ways([direct], [unrouted]),
      Object.assign({ routeRequested: true }, picked), ["attention", "route", false, true]],
    ["another problem still needs the engine", Object.assign({}, ready, { engineNeedsRestart: true }),
      ways([direct, deFra], [unrouted, "the engine is not running"]), Object.assign({ routeRequested: true }, picked),
      ["todo", "engine", true, false]],
  ];
  for (const [name, state, providers, local, [route, current, providerDone, noWayOut]] of cases) {
    const v = M.deriveSteps(state, Object.assign({ providers }, local));
    const status = (id) => v.steps.find((s) => s.id === id).status;
    assert.equal(status("route"), route, name);
    assert.equal(v.current, current, name);
    assert.equal(status("provider") === "done", providerDone, name);
    assert.equal(M.routeFacts(state, Object.assign({ providers }, local)).noWayOut, noWayOut, name);
  }
});

check("direct alone never counts as a connected provider", () => {
  assert.equal(M.withProviders(allGood, ways([direct])).providerConnected, false);
  assert.equal(M.withProviders(allGood, ways([direct, deFra])).providerConnected, true);
  assert.equal(M.withProviders(allGood, M.normalizeProviders(null)).providerConnected, true);
  assert.equal(M.withProviders(Object.assign({}, allGood, { providerConnected: false }), ways([deFra])).providerConnected, false);
});

check("only the problems of chosen sites, word for word", () => {
  const p = ways([direct], [unrouted, "other.example is not routed: x", "example.org.evil is not routed: y", 7]);
  assert.deepEqual(M.notRouted(p, ["example.org"]), [unrouted]);
  assert.deepEqual(M.normalizeProviders({ providers: "x", problems: [1, "a"] }), { known: false, list: [], problems: ["a"] });
});

check("a site without a country is not chosen", () => {
  assert.equal(M.deriveSteps(allGood, { seeds: ["a.com"], cc: "" }).current, "site");
  assert.equal(M.deriveSteps(allGood, { seeds: [], cc: "de" }).current, "site");
});

check("everything done", () => {
  const v = M.deriveSteps(allGood, Object.assign({ handoffComplete: true }, picked));
  assert.equal(v.current, null);
  assert.equal(v.doneCount, 8);
});

check("odd pushes keep the defaults", () => {
  assert.deepEqual(M.normalizeState({ helperRunning: "yes", controlPort: "8770", extra: 1 }), M.EMPTY_STATE);
  assert.equal(M.normalizeState({ controlPort: 8789 }).controlPort, 8789);
  assert.equal(M.normalizeState({ controlPort: 8770.5 }).controlPort, null);
  assert.deepEqual(M.normalizeState(null), M.EMPTY_STATE);
});

check("site names", () => {
  const cases = [
    ["example.com", "example.com"], ["  Example.COM ", "example.com"], ["https://www.example.com/path?q", "example.com"],
    ["www.com", "www.com"], ["sub.example.co.uk.", "sub.example.co.uk"], ["example.com:8443", "example.com"],
    ["localhost", null], ["exa mple.com", null], ["-bad.com", null], ["bad-.com", null], ["", null],
    ["1.2.3.4", null], ["ex_ample.com", null], ["a..com", null], [42, null],
  ];
  for (const [input, want] of cases) assert.equal(M.normalizeSite(input), want, JSON.stringify(input));
});

check("message bodies", () => {
  assert.deepEqual(M.seedsChangedBody(["a.com", "b.com"]), { seeds: ["a.com", "b.com"] });
  assert.deepEqual(M.intentChangedBody(["a.com", "b.com"]), { intent: "b.com" });
  assert.deepEqual(M.intentChangedBody([]), { intent: "" });
  assert.deepEqual(M.routeSeedsBody(["a.com"], "DE", ""), { seeds: ["a.com"], cc: "de" });
  assert.deepEqual(M.routeSeedsBody(["a.com"], "de", " Direct "), { seeds: ["a.com"], cc: "de", provider: "direct" });
});

check("provider ids", () => {
  assert.equal(M.validProvider(""), true);
  assert.equal(M.validProvider("nl-ams"), true);
  assert.equal(M.validProvider("bad id"), false);
});

check("countries are unique two-letter codes", () => {
  const codes = M.COUNTRIES.map((c) => c[0]);
  assert.equal(new Set(codes).size, codes.length);
  for (const c of codes) assert.match(c, /^[a-z]{2}$/);
});

check("a helper the launch may still be starting is the current step, not an alarm", () => {
  const starting = M.deriveSteps({}, { helperStarting: true });
  assert.equal(starting.current, "helper");
  assert.equal(starting.steps[0].status, "current");
  // Starting says nothing about a helper that runs.
  assert.equal(M.deriveSteps({ helperRunning: true }, { helperStarting: true }).steps[0].status, "done");
});

check("the launch recovery's worst case: every wait of its longest path, plus the port scans", () => {
  // 2.0 + 12 x 1.0 + 2.0 + 12 x 1.0 + 0.1 + 12 x 0.35 = 32.3 s of waits, 37 passes of 0.1 s.
  assert.equal(M.RECOVERY_WORST_CASE_MS, 36000);
});

check("ready for the hand-off once every other step is done", () => {
  const state = Object.assign({}, allGood, { siteRouted: false });
  assert.equal(M.deriveSteps(state, picked).readyForHandoff, false);
  assert.equal(M.deriveSteps(state, Object.assign({ routeRequested: true }, picked)).readyForHandoff, true);
  assert.equal(M.deriveSteps(allGood, picked).readyForHandoff, true);
  assert.equal(M.deriveSteps(Object.assign({}, allGood, { extensionEnabled: false }), picked).readyForHandoff, false);
});

check("stored sites", () => {
  const cases = [
    [{ seeds: ["a.com", "b.com"], intent: "b.com" }, ["a.com", "b.com"]],
    [{ seeds: null, intent: "c.com" }, ["c.com"]],
    [{ seeds: ["a.com"], intent: "" }, []],
    [{ seeds: null, intent: null }, []],
    [{ seeds: ["A.com", "bad site", "a.com"], intent: null }, ["a.com"]],
    [{ seeds: ["a.com", 3], intent: "d.com" }, ["d.com"]],
    [null, []],
    ["a.com", []],
  ];
  for (const [stored, want] of cases) assert.deepEqual(M.sitesFromStored(stored), want, JSON.stringify(stored));
});

check("the browser as the application describes it", () => {
  const cases = [
    [undefined, { known: false, found: false, name: "your browser" }],
    [{ name: null }, { known: true, found: false }],
    [{ name: "  " }, { known: true, found: false }],
    [{ name: "Chromium", family: "chromium", extensionInstalled: false, extensionSource: "/x" },
      { known: true, found: true, name: "Chromium", family: "chromium", extensionInstalled: false }],
    [{ name: "Opera", family: "opera", extensionInstalled: "yes" }, { found: true, family: "", extensionInstalled: null }],
  ];
  for (const [given, want] of cases) {
    const b = M.normalizeBrowser(given);
    for (const [k, v] of Object.entries(want)) assert.equal(b[k], v, JSON.stringify(given) + " " + k);
  }
  // No guide without a family it knows or without the bundle's path.
  assert.equal(M.installGuide(M.normalizeBrowser({ name: "Opera", family: "opera", extensionSource: "/x" })), null);
  assert.equal(M.installGuide(M.normalizeBrowser({ name: "Chromium", family: "chromium" })), null);
  assert.equal(M.installGuide(M.normalizeBrowser({ name: null })), null);
  const g = M.installGuide(M.normalizeBrowser({ name: "Firefox", family: "firefox", extensionSource: "/x.xpi" }));
  assert.equal(g.steps.filter((step) => step.some((piece) => piece.path)).length, 1, "the path is shown once");
});

check("no browser installed is an alarm on the browser step, and the rest goes on", () => {
  const state = { helperRunning: true, providerConnected: true };
  const v = M.deriveSteps(state, { browserMissing: true });
  assert.equal(v.current, "browser");
  assert.equal(v.steps[1].status, "attention");
  assert.equal(M.deriveSteps(state, picked).steps.find((s) => s.id === "site").status, "done");
});

check("with the browser closed, the profile's record of the extension counts", () => {
  const closed = { helperRunning: true, extensionEnabled: false, safariRunning: false };
  const cases = [
    [{ extensionOn: true }, closed, true],
    [{ extensionOn: false }, closed, false],
    [{}, closed, false],
    // Running, the live extension decides, whatever the profile said.
    [{ extensionOn: true }, Object.assign({}, closed, { safariRunning: true }), false],
  ];
  for (const [fields, state, on] of cases) {
    const b = M.normalizeBrowser(Object.assign({ name: "Chromium", family: "chromium" }, fields));
    assert.equal(M.withProfile(state, b).extensionEnabled, on, JSON.stringify([fields, state]));
  }
  assert.equal(M.normalizeBrowser({ name: "Chromium", extensionOn: "yes" }).extensionOn, null);
});

check("switching the extension on: Chromium's address to copy, elsewhere the button", () => {
  const chromium = M.switchOnGuide(M.normalizeBrowser({ name: "Chromium", family: "chromium" }));
  assert.equal(chromium.open, null);
  assert.deepEqual(chromium.steps.flat().filter((p) => p.address).map((p) => p.address), ["chrome://extensions"]);
  assert.equal(chromium.steps.flat().some((p) => p.path), false, "nothing to install");
  assert.equal(M.switchOnGuide(M.normalizeBrowser({ name: "Firefox", family: "firefox" })), null);
  assert.equal(M.switchOnGuide(M.normalizeBrowser(null)), null);
});

if (failures.length) {
  console.error(failures.join("\n"));
  process.exit(1);
}
console.log("wizard page model: all checks passed");
