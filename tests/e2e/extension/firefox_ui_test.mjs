// The control center in a headless Firefox ESR, driven over WebDriver BiDi:
// the private-window warning as Firefox words it, and the WebRTC switch
// against a STUN server of the test's own, asked from a page of a chosen site.
// Run through tests/support/isolate.sh.
import assert from "node:assert/strict";
import dgram from "node:dgram";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { BiDi } from "./bidi.mjs";
import { ADDON_ID, makeFirefoxProfile, startFirefox } from "./firefox.mjs";
import { HOST_ADDR, helper, startLab, until } from "./lab.mjs";

// Firefox gives each profile's add-on a random address; the test fixes it.
const UUID = "6f1c2a30-5d4e-4b7a-9c1d-2e3f4a5b6c7d";
const BASE = `moz-extension://${UUID}/`;
const BIDI_PORT = 9222;
const here = path.dirname(fileURLToPath(import.meta.url));

test("Firefox's control center warns about private windows, and its WebRTC switch stops a chosen page's STUN requests", async (t) => {
  const home = process.env.HOME;
  const lab = await startLab(here);
  t.after(() => lab.stop());
  await helper(lab.controlPort, "POST", "/add", { domain: "chosen.test", cc: "nl" });
  assert.equal((await helper(lab.controlPort, "POST", "/up", {})).status, 200);

  const stun = dgram.createSocket("udp4");
  let seen = 0;
  stun.on("message", () => seen++);
  await new Promise((resolve) => stun.bind(3478, HOST_ADDR, resolve));
  t.after(() => stun.close());

  const profile = makeFirefoxProfile(home, { prefs: [["extensions.webextensions.uuids", JSON.stringify({ [ADDON_ID]: UUID })]] });
  startFirefox(t, profile, [`--remote-debugging-port=${BIDI_PORT}`, BASE + "options.html"]);
  const bidi = await BiDi.connect(BIDI_PORT, 60000);
  t.after(() => bidi.close());

  const options = await bidi.contextAt(BASE + "options.html", "the control center");
  await bidi.waitFor(options, `document.getElementById("updated").textContent.startsWith("Updated")`, "the control center's state", 60000);

  // Private windows: Firefox's own words for allowing them, lasting.
  await bidi.waitFor(options, `!document.getElementById("private").hidden`, "the private-window warning");
  const warning = await bidi.evaluate(options, `document.getElementById("private").innerText`);
  assert.match(warning, /Private windows are not routed/);
  assert.match(warning, /about:addons.*“Run in Private Windows” to “Allow”/);
  assert.equal(await bidi.evaluate(options, `document.getElementById("private-open").hidden`), true);

  // Off: a page of the chosen site reaches the STUN server from this machine.
  assert.match(await bidi.evaluate(options, `document.getElementById("webrtc-help").innerText`), /calls then do not connect on any site/);
  await bidi.waitFor(options, `document.getElementById("webrtc-state").innerText.startsWith("Off:")`, "the switch off");
  // Firefox keeps a chosen page's own WebRTC to its proxy, but not that of
  // a frame from a site that is not chosen, which the page can work with.
  const probeUrl = `http://www.chosen.test/webrtc-frame?stun=${HOST_ADDR}:3478&from=other.test`;
  await bidi.evaluate(options, `browser.tabs.create({ url: ${JSON.stringify(probeUrl)} }).then(() => true)`);
  const probe = await bidi.contextAt(probeUrl, "the chosen site's page");
  await bidi.waitFor(probe, `document.title === "frame"`, "the chosen site's page loaded");
  await until(() => seen > 0, "WebRTC asking the STUN server while the switch is off (the test's own check)");

  await bidi.evaluate(options, `browser.tabs.create({ url: browser.runtime.getURL("popup.html?url=" + encodeURIComponent("http://chosen.test/")) }).then(() => true)`);
  const popup = await bidi.contextAt(BASE + "popup.html", "the popup");
  await bidi.waitFor(popup, `document.getElementById("webrtc-warning").innerText.includes("WebRTC can reveal your address")`, "the popup's WebRTC warning");

  // On: Firefox keeps WebRTC to a proxy, and nothing more reaches the server.
  await bidi.evaluate(options, `document.getElementById("webrtc").click() || true`);
  await bidi.waitFor(options, `document.getElementById("webrtc-state").innerText.startsWith("On:")`, "the switch on");
  assert.deepEqual(JSON.parse(await bidi.evaluate(options, `browser.privacy.network.webRTCIPHandlingPolicy.get({}).then(JSON.stringify)`)), {
    levelOfControl: "controlled_by_this_extension",
    value: "proxy_only",
  });
  await new Promise((r) => setTimeout(r, 2000));  // requests of connections made before
  seen = 0;
  await new Promise((r) => setTimeout(r, 5000));  // the page makes a new connection every second
  assert.equal(seen, 0, "WebRTC sent UDP around the proxy with the switch on");
  await bidi.waitFor(popup, `document.getElementById("webrtc-warning").innerText === ""`, "the popup without the warning");

  // Off again: Firefox's own setting returns.
  await bidi.evaluate(options, `document.getElementById("webrtc").click() || true`);
  await bidi.waitFor(options, `document.getElementById("webrtc-state").innerText.startsWith("Off:")`, "the switch off again");
  assert.equal(await bidi.evaluate(options, `browser.privacy.network.webRTCIPHandlingPolicy.get({}).then((d) => d.levelOfControl)`), "controllable_by_this_extension");
});
