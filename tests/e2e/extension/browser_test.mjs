// The Veldway extension in a real headless Chromium: the unpacked extension
// from the bundle, the control relay from the bundle (found through the
// profile's NativeMessagingHosts), the real helper, and an origin web server
// on an address of a network namespace this test made. Run through
// tests/support/isolate.sh. Screenshots of the control center and the popup
// are kept in the build folder (tests/e2e/extension/screens/).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import dgram from "node:dgram";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Chromium } from "./cdp.mjs";
import { HOST_ADDR, SSH_ADDR, SSH_OUT_ADDR, helper, startLab, startSshServer, until } from "./lab.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const bundle = process.env.VW_BUNDLE_DIR;
const appex = path.join(bundle, "Contents/PlugIns/Veldway Extension.appex/Contents");
const extensionDir = path.join(appex, "Resources/chromium-extension");
const relay = path.join(appex, "MacOS/Veldway Control");
const screens = path.join(process.env.VW_BUILD_DIR, "tests/e2e/extension/screens");
const EXTENSION_ID = "elfjjaiphfnhpoaoklefhghofmiiaonk";
const ORIGIN = `chrome-extension://${EXTENSION_ID}`;
const home = process.env.HOME;
const profile = path.join(home, "chromium-profile");

let lab;
let browser;
let origin;
let controlPort;
let status;

before(async () => {
  fs.mkdirSync(screens, { recursive: true });
  lab = await startLab(here);
  ({ origin, controlPort, status } = lab);

  const hosts = path.join(profile, "NativeMessagingHosts");
  fs.mkdirSync(hosts, { recursive: true });
  fs.writeFileSync(
    path.join(hosts, "dev.quillfern.veldway.control.json"),
    JSON.stringify({
      name: "dev.quillfern.veldway.control",
      description: "test",
      path: relay,
      type: "stdio",
      allowed_origins: [`${ORIGIN}/`],
    }),
  );
  browser = await Chromium.launch({ userDataDir: profile, extensionDir });
});

after(async () => {
  if (browser) await browser.close();
  if (lab) await lab.stop();
});

const pages = () => [...browser.targets.values()].filter((t) => t.type === "page");
const optionsPages = () => pages().filter((t) => t.url.startsWith(`${ORIGIN}/options.html`));

const text = (page, id) => page.evaluate(`document.getElementById(${JSON.stringify(id)}).innerText`);

// The popup as a page of its own, told which page it is about, at its size.
async function openPopup(url) {
  const page = await browser.newPage(`${ORIGIN}/popup.html?url=${encodeURIComponent(url)}`);
  await page.send("Emulation.setDeviceMetricsOverride", { width: 340, height: 420, deviceScaleFactor: 1, mobile: false });
  await page.waitFor(`document.getElementById("site-state").innerText`, "the popup's first state");
  return page;
}

async function openOptions() {
  const page = await browser.newPage(`${ORIGIN}/options.html`);
  await page.waitFor(`document.getElementById("updated").textContent.startsWith("Updated")`, "the control center's first state");
  return page;
}

// Loads http://HOST/ in a fresh tab: {request} with the origin's view of it,
// or, when nothing reached the origin, {error} with the browser's reason or
// {status, text} of the refusal the engine answered with.
async function visit(host) {
  origin.drain();
  const page = await browser.newPage("about:blank");
  try {
    const nav = await page.send("Page.navigate", { url: `http://${host}/` });
    if (nav.errorText) return { request: null, error: nav.errorText };
    const status = await page.waitFor(
      `(performance.getEntriesByType("navigation")[0] || {}).responseStatus`,
      "the response",
    );
    if (status !== 200) return { request: null, status, text: await page.evaluate(`document.body.innerText`) };
    return { request: await origin.nextRequest(8000), error: "" };
  } finally {
    await page.send("Page.close").catch(() => {});
  }
}

const background = () => browser.waitForTarget((t) => t.type === "service_worker" && t.url === `${ORIGIN}/background.js`, "the background");

test("the extension loads with its fixed ID and reaches the helper through the relay", async () => {
  const worker = await browser.attach((await background()).targetId);
  // Links on pages are not looked up or connected to ahead of time.
  const prediction = await until(async () => {
    const p = await worker.evaluate(`chrome.privacy.network.networkPredictionEnabled.get({})`);
    return p.levelOfControl === "controlled_by_this_extension" && p;
  }, "network prediction in the extension's hands");
  assert.equal(prediction.value, false);
  const page = await openOptions();
  // Not allowed in incognito windows here, and the state says so.
  assert.equal(await page.evaluate(`vwGetState(true).then((r) => r.state.privateWindowsAllowed)`), false);
  assert.match(await page.evaluate(`document.getElementById("facts").innerText`), /Running for this session only/);
  // The providers as the helper sees them, and the entry it skipped.
  await page.waitFor(`document.getElementById("provider-rows").innerText.includes("Amsterdam")`, "the providers");
  assert.match(await page.evaluate(`document.getElementById("provider-problems").innerText`), /Skipped: .*de-fra/);
  await page.send("Page.close");
});

test("the control center adds a site and starts the engine, by keyboard alone", async () => {
  const page = await openOptions();
  await page.evaluate(`document.getElementById("domain").focus()`);
  await page.type("https://www.Chosen.test/some/page");
  await page.enter();
  await until(async () => (await status()).sites["chosen.test"], "the site at the helper");
  const site = (await status()).sites["chosen.test"];
  assert.equal(site.cc, "nl");
  await page.waitFor(`document.querySelector('#site-rows th') && document.querySelector('#site-rows th').innerText.includes("chosen.test")`, "the site in the list");
  assert.equal(await page.evaluate(`document.activeElement.id`), "domain", "focus stays in the form for the next site");

  // Not running yet: the person is told, and the chosen site is held back
  // instead of going direct; other sites are not affected.
  await page.waitFor(`document.getElementById("summary").innerText.includes("blocked")`, "the engine-down warning");
  assert.match(await text(page, "summary"), /chosen\.test is held back: .*because the engine is stopped\. Choose “Start the engine” below\./);
  assert.match(await text(page, "site-rows"), /Held back: blocked, not sent directly\. The engine is stopped\./);
  const held = await visit("www.chosen.test");
  assert.equal(held.request, null, "a chosen site never goes direct while the engine is down");
  assert.match(held.error, /PROXY_CONNECTION_FAILED/);
  const other = await visit("other.test");
  assert.ok(other.request && other.request.program.toLowerCase().includes("chrom"), "other sites still load directly");
  await page.screenshot(path.join(screens, "control-center-engine-stopped.png"), fs);

  // Reach the engine button from the top of the page with Tab alone.
  await page.evaluate(`document.activeElement.blur(); window.scrollTo(0, 0)`);
  for (let i = 0; i < 40 && (await page.evaluate(`document.activeElement.id`)) !== "up"; i++) await page.tab();
  assert.equal(await page.evaluate(`document.activeElement.id`), "up");
  await page.enter();
  await until(async () => (await status()).running === true, "the engine running");
  await page.waitFor(`document.querySelector("#facts dd:nth-of-type(2)").innerText === "Running"`, "the running state");
  await page.waitFor(`document.getElementById("provider-rows").innerText.includes("Working")`, "the provider working");
  await page.waitFor(`document.getElementById("summary").className.includes("ok")`, "the all-clear");
  await page.screenshot(path.join(screens, "control-center.png"), fs);
  await page.send("Page.close");
});

test("a chosen site goes to the engine, another one directly; switched off, the browser's own settings return", async () => {
  const engine = await until(async () => (await status()).proxyPort, "the engine's port");
  assert.ok(engine);
  const chosen = await visit("www.chosen.test");
  assert.ok(chosen.request, "the chosen site's page reached the origin");
  assert.equal(chosen.request.host, "www.chosen.test");
  assert.equal(chosen.request.program, "tinyproxy", "the chosen site left through its provider");

  const other = await visit("other.test");
  assert.ok(other.request, "the other site's page reached the origin");
  assert.equal(other.request.program.toLowerCase().includes("chrom"), true, "the other site went directly: " + other.request.program);

  const page = await openOptions();
  await page.evaluate(`document.getElementById("enabled").focus()`);
  await page.space();
  await page.waitFor(`document.getElementById("summary").innerText.includes("off")`, "switched off");
  const direct = await visit("chosen.test");
  assert.ok(direct.request);
  assert.ok(direct.request.program.toLowerCase().includes("chrom"), "switched off, nothing goes through the engine: " + direct.request.program);
  await page.space();
  await page.waitFor(`!document.getElementById("summary").innerText.includes("off")`, "switched on again");
  await page.send("Page.close");
});

test("a chosen site fails closed while its provider is down, and the control center says why", async (t) => {
  const page = await openOptions();
  // The site's counters come from the engine.
  await page.waitFor(`document.querySelector("#site-rows tr td.num") && Number(document.querySelector("#site-rows tr td.num").innerText) >= 1`, "the site's request count");

  await lab.provider.stop();
  t.after(() => lab.provider.start());
  const held = await visit("www.chosen.test");
  assert.equal(held.request, null, "nothing reached the origin, directly or otherwise");
  assert.equal(held.status, 502);
  assert.match(held.text, /chosen\.test/, "the engine's page names the site");
  const problems = await until(async () => {
    const s = await status();
    return s.problems.find((p) => String(p).includes("chosen.test")) && s.problems;
  }, "the helper naming the site");
  assert.ok(problems.length);
  // The control center says the site is held back (not that it went
  // directly), names the provider as the person knows it, and what to do.
  await page.waitFor(`document.getElementById("summary").innerText.includes("chosen.test is held back")`, "the control center naming it");
  const banner = await text(page, "summary");
  assert.match(banner, /blocked, not sent directly/);
  assert.match(banner, /Amsterdam is not working/);
  assert.match(banner, /add the site again below with that provider/);
  assert.match(await page.evaluate(`document.getElementById("summary").className`), /\bbad\b/, "held back is shown as an error, not a warning");
  const details = await text(page, "problems");
  assert.match(details, /chosen\.test is held back \(blocked, not sent directly\): its provider Amsterdam/);
  assert.doesNotMatch(details + banner, /nl-ams|is not routed/, "no provider id, nothing that reads as going directly");
  assert.match(await text(page, "site-rows"), /Held back: blocked, not sent directly/);
  await page.screenshot(path.join(screens, "control-center-provider-down.png"), fs);
  const popup = await openPopup("http://chosen.test/");
  await popup.waitFor(`document.getElementById("site-state").innerText.includes("Held back")`, "the popup holding the site back");
  assert.match(await text(popup, "site-state"), /Held back: blocked, not sent directly, because its provider Amsterdam is not working/);
  await popup.screenshot(path.join(screens, "popup-provider-down.png"), fs);
  await popup.send("Page.close");

  await lab.provider.start();
  const again = await until(async () => {
    const v = await visit("www.chosen.test");
    return v.request && v;
  }, "the site routed again", 30000);
  assert.equal(again.request.program, "tinyproxy");
  await page.send("Page.close");
});

// Tabs to the element with this id (the form's fields in their order).
async function tabTo(page, id) {
  for (let i = 0; i < 20 && (await page.evaluate(`document.activeElement.id`)) !== id; i++) await page.tab();
  assert.equal(await page.evaluate(`document.activeElement.id`), id, "focus reached #" + id);
}

const providerState = (page, id) =>
  page.evaluate(`(document.querySelector('#provider-rows tr[data-provider="${id}"] .pv-state') || {}).innerText || ""`);

test("the control center sets up a provider, checks it, changes it and removes it, by keyboard", async (t) => {
  const providers = async () => (await helper(controlPort, "GET", "/providers")).body.providers;
  t.after(async () => {
    await helper(controlPort, "POST", "/remove", { domain: "berlin.test" }).catch(() => {});
    await helper(controlPort, "POST", "/providers/remove", { id: "de-berlin" }).catch(() => {});
  });
  // Opened at the new-provider form for Germany, as the wizard links to it.
  const page = await browser.newPage(`${ORIGIN}/options.html#new-provider=de`);
  await page.waitFor(`document.getElementById("updated").textContent.startsWith("Updated")`, "the control center's first state");
  await page.waitFor(`document.activeElement.id === "pv-kind"`, "the form focused");
  assert.equal(await page.evaluate(`document.getElementById("pv-country").value`), "de");
  assert.equal(await page.evaluate(`document.getElementById("pv-kind").value`), "http");

  await tabTo(page, "pv-host");
  await page.type("127.0.0.1");
  await tabTo(page, "pv-port");
  await page.type("70000");
  await tabTo(page, "pv-name");
  await page.type("Berlin");
  await page.enter();
  // Bad input is refused in the page, with the field to mend focused.
  await page.waitFor(`document.getElementById("pv-error").innerText.includes("1 to 65535")`, "the port refused");
  assert.equal(await page.evaluate(`document.activeElement.id`), "pv-port");
  await page.screenshot(path.join(screens, "control-center-provider-form.png"), fs);
  await page.evaluate(`document.getElementById("pv-port").select()`);
  await page.type("3128");
  await page.enter();

  // Saved at the helper as an HTTP proxy of Germany, checked at once.
  const added = await until(async () => (await providers()).find((p) => p.id === "de-berlin"), "the provider at the helper");
  assert.deepEqual([added.name, added.cc, added.kind, added.host, added.port], ["Berlin", "de", "http", "127.0.0.1", 3128]);
  await page.waitFor(`(document.querySelector('#provider-rows tr[data-provider="de-berlin"] .pv-state') || {}).innerText === "Working"`, "the provider working");
  assert.match(await text(page, "pv-result"), /Berlin works\./);

  // A site of Germany goes through it.
  await page.evaluate(`document.getElementById("domain").focus()`);
  await page.type("berlin.test");
  await page.evaluate(`(() => { const c = document.getElementById("country"); c.value = "de"; c.dispatchEvent(new Event("change")); document.getElementById("domain").focus(); })()`);
  await page.enter();
  await until(async () => (await status()).sites["berlin.test"], "the site at the helper");
  await page.waitFor(`document.querySelector('#provider-rows tr[data-provider="de-berlin"] td:nth-child(5)').innerText.includes("berlin.test")`, "the site shown with its provider");
  const routed = await visit("berlin.test");
  assert.ok(routed.request, "the site's page reached the origin");
  assert.equal(routed.request.program, "tinyproxy", "the site left through the new provider");
  await page.screenshot(path.join(screens, "control-center-provider-working.png"), fs);
  const popup = await openPopup("http://berlin.test/");
  await popup.waitFor(`document.getElementById("site-state").innerText.includes("Way out")`, "the popup naming the way out");
  assert.match(await text(popup, "site-state"), /Routed through Veldway\. Way out: Berlin in Germany/);
  await popup.send("Page.close");

  // Edit: the same provider, now at a port where nothing listens.
  await page.evaluate(`document.querySelector('button[data-pv-action="edit:de-berlin"]').focus()`);
  await page.enter();
  await page.waitFor(`document.activeElement.id === "pv-kind" && document.getElementById("pv-host").value === "127.0.0.1"`, "the form filled");
  assert.equal(await page.evaluate(`document.getElementById("pv-name").value`), "Berlin");
  await tabTo(page, "pv-port");
  await page.evaluate(`document.getElementById("pv-port").select()`);
  await page.type("9");
  await page.enter();
  await page.waitFor(`(document.querySelector('#provider-rows tr[data-provider="de-berlin"] .pv-state') || {}).innerText.startsWith("Not working: ")`, "the provider not working", 20000);
  const failing = await providerState(page, "de-berlin");
  assert.match(failing, /^Not working: .*127\.0\.0\.1:9/, "the reason names the address");
  assert.equal((await providers()).filter((p) => p.id === "de-berlin").length, 1, "changed, not added again");
  const held = await visit("berlin.test");
  assert.equal(held.request, null, "with its provider down the site is held back, never sent directly");
  await page.screenshot(path.join(screens, "control-center-provider-failing.png"), fs);

  // Remove: asked first in the page, naming the site that will be held back.
  await page.evaluate(`document.querySelector('button[data-pv-action="remove:de-berlin"]').focus()`);
  await page.enter();
  await page.waitFor(`!document.getElementById("pv-confirm").hidden`, "the confirmation");
  assert.match(await text(page, "pv-confirm-text"), /Remove Berlin\? berlin\.test uses it: that site is then held back/);
  assert.equal(await page.evaluate(`document.activeElement.id`), "pv-confirm-no", "keeping it is what Enter does first");
  assert.ok((await providers()).some((p) => p.id === "de-berlin"), "nothing removed before the answer");
  await page.evaluate(`document.getElementById("pv-confirm-yes").focus()`);
  await page.enter();
  await until(async () => !(await providers()).some((p) => p.id === "de-berlin"), "the provider gone at the helper");
  await page.waitFor(`!document.querySelector('#provider-rows tr[data-provider="de-berlin"]')`, "the row gone");
  assert.match(await text(page, "pv-result"), /Berlin removed\./);
  await page.send("Page.close");
});

test("an SSH server set up in the control center: its key compared and accepted, the chosen page through it, and its loss said plainly", async (t) => {
  const ssh = await startSshServer(lab.originPid);
  assert.equal((await helper(controlPort, "POST", "/up", {})).status, 200);
  t.after(async () => {
    await helper(controlPort, "POST", "/remove", { domain: "berlin.test" }).catch(() => {});
    await helper(controlPort, "POST", "/providers/remove", { id: "ch-zurich" }).catch(() => {});
    await ssh.close();
  });
  const row = (id) => `document.querySelector('#provider-rows tr[data-provider="${id}"] .pv-state')`;
  const page = await browser.newPage(`${ORIGIN}/options.html#new-provider=ch`);
  await page.waitFor(`document.getElementById("updated").textContent.startsWith("Updated")`, "the control center's first state");
  await page.evaluate(`(() => { const k = document.getElementById("pv-kind"); k.value = "ssh"; k.dispatchEvent(new Event("change")); })()`);
  // No password for an SSH server: the person's keys log in.
  assert.equal(await page.evaluate(`document.getElementById("pv-pass").closest(".field").hidden`), true);
  assert.equal(await page.evaluate(`document.getElementById("pv-ssh-help").hidden`), false);
  await page.evaluate(`document.getElementById("pv-host").focus()`);
  await page.type(SSH_ADDR);
  await page.evaluate(`document.getElementById("pv-user").focus()`);
  await page.type("root");
  await page.evaluate(`document.getElementById("pv-name").focus()`);
  await page.type("Zurich");
  await page.screenshot(path.join(screens, "control-center-ssh-form.png"), fs);
  await page.enter();

  // The server's key is not known: shown with its fingerprint, nothing routed until it is accepted.
  await page.waitFor(`(${row("ch-zurich")} || {}).innerText?.startsWith("Host key to accept")`, "the host key prompt", 20000);
  assert.equal(await page.evaluate(`${row("ch-zurich")}.querySelector(".fingerprint").innerText`), ssh.fingerprint);
  await page.screenshot(path.join(screens, "control-center-ssh-host-key.png"), fs);
  assert.equal(fs.existsSync(path.join(home, ".ssh/known_hosts")), false);

  await page.evaluate(`document.querySelector('button[data-pv-action="accept:ch-zurich"]').focus()`);
  await page.enter();
  await until(() => fs.existsSync(path.join(home, ".ssh/known_hosts")), "the key in known_hosts");
  assert.match(fs.readFileSync(path.join(home, ".ssh/known_hosts"), "utf8"), new RegExp("^" + SSH_ADDR.replaceAll(".", "\\.") + " ssh-ed25519 "));
  await until(async () => {
    const p = (await helper(controlPort, "GET", "/providers")).body.providers.find((x) => x.id === "ch-zurich");
    return p && p.tunnel && p.tunnel.state === "up";
  }, "the tunnel up", 20000);

  // A chosen site of Switzerland loads through it, leaving from the server's side.
  await helper(controlPort, "POST", "/add", { domain: "berlin.test", cc: "ch", provider: "ch-zurich" });
  await page.waitFor(`document.querySelector('#provider-rows tr[data-provider="ch-zurich"] td:nth-child(5)').innerText.includes("berlin.test")`, "the site shown with its provider");
  const routed = await visit("berlin.test");
  assert.ok(routed.request, "the page reached the origin: " + JSON.stringify(routed));
  assert.equal(routed.request.from, SSH_OUT_ADDR, "the page came from the SSH server's side");
  await page.waitFor(`(${row("ch-zurich")} || {}).innerText === "Working"`, "the provider working", 20000);
  await page.screenshot(path.join(screens, "control-center-ssh-working.png"), fs);

  // The server goes away: said in plain words, and the site is held back.
  await ssh.stop();
  await page.waitFor(`(${row("ch-zurich")} || {}).innerText?.startsWith("Not working:")`, "the provider failing", 30000);
  assert.match(await providerState(page, "ch-zurich"), /connection to root@10\.78\.0\.2 was lost|cannot reach root@10\.78\.0\.2/);
  const held = await visit("berlin.test");
  assert.equal(held.request, null, "with its server gone the site is held back, never sent directly");
  await page.screenshot(path.join(screens, "control-center-ssh-failing.png"), fs);
  await page.send("Page.close");
});

test("the nudge opens the control center", async () => {
  for (const t of optionsPages()) await browser.send("Target.closeTarget", { targetId: t.targetId }).catch(() => {});
  await until(() => optionsPages().length === 0, "no control center open");
  await helper(controlPort, "POST", "/ui/open-options", {});
  await browser.waitForTarget((t) => t.type === "page" && t.url === `${ORIGIN}/options.html`, "the control center after the nudge");
});

test("the hand-off page shows the control center in its place, without a network", async () => {
  const page = await browser.newPage("https://veldway.quillfern.dev/veldway-open");
  const url = await page.waitFor(`location.href.startsWith("${ORIGIN}/") && location.href`, "the redirect");
  assert.equal(url, `${ORIGIN}/options.html`);
  await page.waitFor(`document.getElementById("updated").textContent.startsWith("Updated")`, "its state");
  await page.send("Page.close");
});

test("the popup routes the current site and stops routing it", async () => {
  const page = await browser.newPage(`${ORIGIN}/popup.html?url=${encodeURIComponent("https://news.example.org/today")}`);
  await page.send("Emulation.setDeviceMetricsOverride", { width: 340, height: 330, deviceScaleFactor: 1, mobile: false });
  await page.waitFor(`!document.getElementById("route-controls").hidden`, "the route button");
  await page.screenshot(path.join(screens, "popup.png"), fs);
  await page.evaluate(`document.getElementById("route").focus()`);
  await page.enter();
  await until(async () => (await status()).sites["news.example.org"], "the popup's site at the helper");
  await page.waitFor(`!document.getElementById("unroute-controls").hidden`, "the stop button");
  await page.screenshot(path.join(screens, "popup-routed.png"), fs);
  await page.evaluate(`document.getElementById("unroute").focus()`);
  await page.enter();
  await until(async () => !(await status()).sites["news.example.org"], "the site gone at the helper");
  await page.waitFor(`!document.getElementById("route-controls").hidden`, "the route button again");
  await page.send("Page.close");
});

test("a change shows in the state the extension answers with, even while a refresh was running", async () => {
  const page = await openOptions();
  // The refresh asked for first reads the helper before the site is added.
  const sites = await page.evaluate(`(async () => {
    const running = vwGetState(true);
    const r = await vwRequest("POST", "/add", { domain: "fresh.example.org", cc: "nl" });
    await running;
    return Object.keys(r.state.status.sites);
  })()`);
  assert.ok(sites.includes("fresh.example.org"), "the answer to the change shows it: " + sites.join(", "));
  await helper(controlPort, "POST", "/remove", { domain: "fresh.example.org" });
  await page.send("Page.close");
});

test("the control center removes a site", async () => {
  await helper(controlPort, "POST", "/add", { domain: "gone.example.org", cc: "nl" });
  const page = await openOptions();
  await page.waitFor(`document.querySelector('button[data-domain="gone.example.org"]')`, "the site's remove button");
  await page.evaluate(`document.querySelector('button[data-domain="gone.example.org"]').focus()`);
  await page.enter();
  await until(async () => !(await status()).sites["gone.example.org"], "the site gone at the helper");
  await page.waitFor(`document.getElementById("remove-result").innerText.includes("removed")`, "the confirmation");
  assert.ok((await status()).sites["chosen.test"], "only that site is gone");
  await page.send("Page.close");
});

test("while the extension may not run in incognito windows, the control center and the popup say so and how to allow it", async () => {
  const page = await openOptions();
  await page.waitFor(`!document.getElementById("private").hidden`, "the private-window warning");
  const warning = await text(page, "private");
  assert.match(warning, /Incognito windows are not routed/);
  assert.match(warning, /your chosen sites go directly there/);
  assert.match(warning, /chrome:\/\/extensions.*“Allow in Incognito”/);
  // It stays: the next state from the background leaves it in place.
  const shown = await text(page, "updated");
  await page.waitFor(`document.getElementById("updated").innerText !== ${JSON.stringify(shown)}`, "the next state");
  assert.equal(await page.evaluate(`document.getElementById("private").hidden`), false);
  await page.send("Page.close");
  const popup = await openPopup("http://chosen.test/");
  await popup.waitFor(`!document.getElementById("private").hidden`, "the popup's private-window warning");
  assert.match(await text(popup, "private"), /“Allow in Incognito”/);
  await popup.send("Page.close");
});

// Starts WebRTC's address gathering in `page` against a STUN server of the
// test's own (on this side of the origin's link); returns the candidates
// once gathering ends or `waitMs` passed.
function gatherCandidates(page, waitMs) {
  return page.evaluate(`(async () => {
    const pc = new RTCPeerConnection({ iceServers: [{ urls: "stun:${HOST_ADDR}:3478" }] });
    const found = [];
    pc.onicecandidate = (e) => e.candidate && e.candidate.candidate && found.push(e.candidate.candidate);
    pc.createDataChannel("probe");
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((done) => {
      pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && done();
      setTimeout(done, ${waitMs});
    });
    pc.close();
    return found;
  })()`);
}

test("the WebRTC switch keeps a chosen page's WebRTC from sending UDP around the proxy, and the popup warns while it is off", async (t) => {
  const stun = dgram.createSocket("udp4");
  const seen = [];
  stun.on("message", (msg, from) => seen.push(from.address + ":" + from.port));
  await new Promise((resolve) => stun.bind(3478, HOST_ADDR, resolve));
  t.after(() => stun.close());

  // A page of the chosen site, loaded through its provider.
  origin.drain();
  const site = await browser.newPage("about:blank");
  t.after(() => site.send("Page.close").catch(() => {}));
  const nav = site.send("Page.navigate", { url: "http://www.chosen.test/" });
  const request = await origin.nextRequest(8000);
  await nav;
  assert.equal(request && request.program, "tinyproxy", "the chosen page came through its provider");
  await site.waitFor(`document.getElementById("origin")`, "the chosen page");

  // Off (the browser's own setting): the page's WebRTC reaches the STUN
  // server straight from this machine, and the popup says so.
  const popup = await openPopup("http://chosen.test/");
  await popup.waitFor(`document.getElementById("webrtc-warning").innerText.includes("WebRTC can reveal your address")`, "the popup's WebRTC warning");
  await popup.screenshot(path.join(screens, "popup-webrtc-off.png"), fs);
  await popup.send("Page.close");
  await gatherCandidates(site, 3000);
  assert.ok(seen.length > 0, "without the switch WebRTC sends UDP around the proxy (the test's own check)");

  // On, by keyboard: the browser's setting is Veldway's, and nothing more
  // reaches the STUN server.
  const page = await openOptions();
  assert.match(await text(page, "webrtc-help"), /whole browser.*calls on other sites may fail/);
  await page.waitFor(`document.getElementById("webrtc-state").innerText.includes("Off: WebRTC can reveal your address")`, "the switch off");
  await page.evaluate(`document.getElementById("webrtc").focus()`);
  await page.space();
  await page.waitFor(`document.getElementById("webrtc-state").innerText.startsWith("On:")`, "the switch on");
  const setting = await page.evaluate(`chrome.privacy.network.webRTCIPHandlingPolicy.get({})`);
  assert.deepEqual(setting, { levelOfControl: "controlled_by_this_extension", value: "disable_non_proxied_udp" });
  await page.evaluate(`document.querySelector("#h-webrtc").scrollIntoView()`);
  await page.screenshot(path.join(screens, "control-center-webrtc-on.png"), fs);
  seen.length = 0;
  const candidates = await gatherCandidates(site, 6000);
  assert.deepEqual(seen, [], "WebRTC sent UDP around the proxy");
  assert.deepEqual(candidates.filter((c) => / udp /i.test(c)), []);
  const quiet = await openPopup("http://chosen.test/");
  await quiet.waitFor(`document.getElementById("site-state").innerText.startsWith("Routed")`, "the popup's state");
  assert.equal(await text(quiet, "webrtc-warning"), "");
  await quiet.send("Page.close");

  // Off again: the browser's own setting returns.
  await page.space();
  await page.waitFor(`document.getElementById("webrtc-state").innerText.startsWith("Off:")`, "the switch off again");
  assert.equal((await page.evaluate(`chrome.privacy.network.webRTCIPHandlingPolicy.get({})`)).levelOfControl, "controllable_by_this_extension");
  await page.send("Page.close");
});

test("with the helper down, the remembered sites are shown held back, adding waits for the helper and the providers are not shown as current", async (t) => {
  const page = await openOptions();
  await page.waitFor(`document.getElementById("provider-rows").innerText.includes("Working")`, "the providers as the helper sees them");
  await lab.helperd.stop();
  t.after(async () => {
    if (!(await helper(8770, "GET", "/status").catch(() => null))) controlPort = await lab.helperd.start();
  });
  await page.waitFor(`document.getElementById("summary").innerText.includes("held back")`, "the helper-down state");
  const banner = await text(page, "summary");
  assert.match(banner, /chosen\.test/);
  assert.match(banner, /blocked, not sent directly, because the Veldway helper is not running/);
  assert.match(banner, /Open the Veldway app to start it/);
  assert.match(await text(page, "sites"), /chosen\.test\s+Held back until the Veldway helper runs/);
  assert.equal(await page.evaluate(`document.getElementById("no-sites").hidden`), true);
  assert.equal(await page.evaluate(`document.getElementById("add").disabled`), true, "Add site waits for the helper");
  assert.match(await text(page, "add-unavailable"), /needs the Veldway helper/);
  assert.match(await text(page, "providers-stale"), /Not current/);
  const states = await page.evaluate(`[...document.querySelectorAll("#provider-rows td:nth-child(4)")].map((td) => td.innerText)`);
  assert.ok(states.length && states.every((s) => s === "Not known"), "no provider state from before: " + states.join(", "));
  await page.screenshot(path.join(screens, "control-center-helper-down.png"), fs);

  // It is true: the site does not load, directly or otherwise.
  const held = await visit("chosen.test");
  assert.equal(held.request, null, "a remembered site never goes direct while the helper is down");

  const popup = await openPopup("http://chosen.test/");
  await popup.waitFor(`document.getElementById("site-state").innerText.startsWith("Held back")`, "the popup holding it back");
  const said = await text(popup, "site-state");
  assert.match(said, /blocked, not sent directly, because the Veldway helper is not running\. Open the Veldway app/);
  assert.doesNotMatch(said, /Start Veldway to route this site/);
  await popup.screenshot(path.join(screens, "popup-helper-down.png"), fs);
  await popup.send("Page.close");

  // Back: everything is current again.
  controlPort = await lab.helperd.start();
  await page.waitFor(`!document.getElementById("add").disabled && document.getElementById("providers-stale").hidden`, "the helper back", 20000);
  await page.send("Page.close");
});

test("running the extension leaves its folder in the signed bundle as it was built", () => {
  // Chromium writes indexes of static rulesets into an unpacked extension's
  // folder; ours lies inside the signed bundle, so nothing may appear there.
  assert.deepEqual(fs.readdirSync(extensionDir).filter((name) => name.startsWith("_")), []);
});

test("a page the application opens waits until the helper has its route", async () => {
  // The application's way: the address in the relay's own file, then SIGUSR2.
  const relayPid = () =>
    execFileSync("ps", ["-eo", "pid,args"]).toString().split("\n").map((l) => l.trim()).find((l) => l.includes("Veldway Control") && l.includes(ORIGIN));
  const pid = Number((await until(relayPid, "the control relay")).split(" ")[0]);
  const before = new Set(pages().map((t) => t.targetId));
  const isOpened = (t) => t.type === "page" && !before.has(t.targetId) && t.url.startsWith("http://www.chosen.test/");
  const opened = () => pages().find(isOpened);
  await lab.helperd.stop();
  let stopped = true;
  try {
    origin.drain();
    const dir = path.join(home, ".veldway/relay");
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `${pid}.tmp`), "http://www.chosen.test/");
    fs.renameSync(path.join(dir, `${pid}.tmp`), path.join(dir, `${pid}.open`));
    process.kill(pid, "SIGUSR2");
    // The helper cannot be asked: no tab for several of the extension's looks.
    await until(() => !fs.existsSync(path.join(dir, `${pid}.open`)), "the relay taking the request");
    const waitUntil = Date.now() + 6000;
    while (Date.now() < waitUntil) {
      assert.equal(opened(), undefined, "opened while the helper could not be asked");
      await new Promise((r) => setTimeout(r, 200));
    }
    await lab.helperd.start();
    stopped = false;
    const tab = await browser.waitForTarget(isOpened, "the page once the helper is back", 30000);
    const request = await origin.nextRequest(10000);
    assert.ok(request, "the page reached the origin");
    assert.equal(request.program, "tinyproxy", "the page went through the engine");
    await browser.send("Target.closeTarget", { targetId: tab.targetId });
  } finally {
    if (stopped) await lab.helperd.start();
  }
});

test("after a restart with the helper down, the chosen site is held back before the helper has answered", async () => {
  // Chromium keeps the PAC from before, which names the engine's old port.
  const oldPort = (await status()).proxyPort;
  assert.ok(oldPort);
  await browser.close();
  browser = null;
  await lab.helperd.stop();
  // Someone else takes the old engine port, and every control port accepts
  // but never answers, so the extension's question to the helper stays open.
  const reachedOldPort = [];
  const sockets = new Set();
  const listen = (port, onConnection) =>
    new Promise((resolve, reject) => {
      const server = net.createServer((socket) => {
        sockets.add(socket);
        socket.on("close", () => sockets.delete(socket));
        onConnection(socket);
      });
      server.on("error", reject);
      server.listen(port, "127.0.0.1", () => resolve(server));
    });
  const servers = [await listen(oldPort, (socket) => (reachedOldPort.push(socket.remotePort), socket.destroy()))];
  try {
    for (let port = 8770; port < 8790; port++) servers.push(await listen(port, () => {}));
    browser = await Chromium.launch({ userDataDir: profile, extensionDir });
    const worker = await browser.attach((await background()).targetId);
    const pac = await until(async () => {
      const p = await worker.evaluate(`chrome.proxy.settings.get({}).then((s) => (s.value.pacScript && s.value.pacScript.data) || "")`);
      return p.includes("PROXY 127.0.0.1:9") && p;
    }, "the closed PAC in place while the helper has not answered", 10000);
    assert.ok(!pac.includes(":" + oldPort), "the old engine port is gone from the PAC");
    const held = await visit("www.chosen.test");
    assert.equal(held.request, null, "the chosen site never goes direct");
    assert.match(held.error, /PROXY_CONNECTION_FAILED/);
    assert.deepEqual(reachedOldPort, [], "nothing went to the old engine port");
  } finally {
    for (const socket of sockets) socket.destroy();
    for (const server of servers) server.close();
  }
});
