// An SSH server set up as a person would in Firefox ESR's control center,
// driven over WebDriver BiDi: the new-provider form with the SSH kind, the
// server's key shown with its fingerprint and accepted, and a chosen page
// that then loads through the server. Screenshots are kept in the build
// folder (tests/e2e/extension/screens/). Run through tests/support/isolate.sh.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { BiDi } from "./bidi.mjs";
import { ADDON_ID, makeFirefoxProfile, startFirefox } from "./firefox.mjs";
import { SSH_ADDR, SSH_OUT_ADDR, helper, startLab, startSshServer, until } from "./lab.mjs";

// Firefox gives each profile's add-on a random address; the test fixes it.
const UUID = "0b8e4f2c-7a61-4d3e-9f25-c4a1d6e8b370";
const BASE = `moz-extension://${UUID}/`;
const BIDI_PORT = 9223;
const here = path.dirname(fileURLToPath(import.meta.url));
const screens = path.join(process.env.VW_BUILD_DIR, "tests/e2e/extension/screens");

test("Firefox's control center sets up an SSH server: its key compared and accepted, and the chosen page through it", async (t) => {
  const home = process.env.HOME;
  fs.mkdirSync(screens, { recursive: true });
  const lab = await startLab(here);
  t.after(() => lab.stop());
  const ssh = await startSshServer(lab.originPid);
  t.after(() => ssh.close());
  assert.equal((await helper(lab.controlPort, "POST", "/up", {})).status, 200);

  const profile = makeFirefoxProfile(home, { prefs: [["extensions.webextensions.uuids", JSON.stringify({ [ADDON_ID]: UUID })]] });
  startFirefox(t, profile, [`--remote-debugging-port=${BIDI_PORT}`, BASE + "options.html#new-provider=ch"]);
  const bidi = await BiDi.connect(BIDI_PORT, 60000);
  t.after(() => bidi.close());
  const page = await bidi.contextAt(BASE + "options.html", "the control center");
  await bidi.send("browsingContext.setViewport", { context: page, viewport: { width: 1100, height: 900 } });
  await bidi.waitFor(page, `document.getElementById("updated").textContent.startsWith("Updated")`, "the control center's state", 60000);

  // The form with the SSH kind: no password, the person's own keys log in.
  await bidi.waitFor(page, `document.getElementById("pv-kind") !== null`, "the new-provider form");
  await bidi.evaluate(page, `(() => { const k = document.getElementById("pv-kind"); k.value = "ssh"; k.dispatchEvent(new Event("change")); return true; })()`);
  assert.equal(await bidi.evaluate(page, `document.getElementById("pv-pass").closest(".field").hidden`), true);
  assert.equal(await bidi.evaluate(page, `document.getElementById("pv-ssh-help").hidden`), false);
  for (const [field, value] of [
    ["pv-host", SSH_ADDR],
    ["pv-user", "root"],
    ["pv-name", "Zurich"],
  ]) {
    await bidi.evaluate(page, `document.getElementById("${field}").focus() || true`);
    await bidi.type(page, value);
    assert.equal(await bidi.evaluate(page, `document.getElementById("${field}").value`), value, "typed into " + field);
  }
  await bidi.evaluate(page, `document.getElementById("pv-form").scrollIntoView() || true`);
  await bidi.screenshot(page, path.join(screens, "firefox-ssh-form.png"), fs);
  await bidi.enter(page);

  // The server's key is not known yet: shown with its fingerprint, and not
  // trusted until the person accepts it.
  const row = `document.querySelector('#provider-rows tr[data-provider="ch-zurich"] .pv-state')`;
  await bidi.waitFor(page, `(${row} || {}).innerText?.startsWith("Host key to accept")`, "the host key prompt", 20000);
  assert.equal(await bidi.evaluate(page, `${row}.querySelector(".fingerprint").innerText`), ssh.fingerprint);
  assert.equal(fs.existsSync(path.join(home, ".ssh/known_hosts")), false);
  // Its keys log in: nothing about a password to enter, even with no desktop keyring here.
  assert.doesNotMatch(
    await bidi.evaluate(page, `document.querySelector('#provider-rows tr[data-provider="ch-zurich"] td').innerText`),
    /password/i,
  );
  await bidi.evaluate(page, `document.getElementById("provider-rows").scrollIntoView() || true`);
  await bidi.screenshot(page, path.join(screens, "firefox-ssh-host-key.png"), fs);

  await bidi.evaluate(page, `document.querySelector('button[data-pv-action="accept:ch-zurich"]').focus() || true`);
  await bidi.enter(page);
  await until(() => fs.existsSync(path.join(home, ".ssh/known_hosts")), "the key in known_hosts");
  assert.match(fs.readFileSync(path.join(home, ".ssh/known_hosts"), "utf8"), new RegExp("^" + SSH_ADDR.replaceAll(".", "\\.") + " ssh-ed25519 "));

  // A chosen site of Switzerland loads through it, leaving from the server's side.
  await helper(lab.controlPort, "POST", "/add", { domain: "berlin.test", cc: "ch", provider: "ch-zurich" });
  await bidi.waitFor(
    page,
    `document.querySelector('#provider-rows tr[data-provider="ch-zurich"] td:nth-child(5)').innerText.includes("berlin.test")`,
    "the site shown with its provider",
    20000,
  );
  lab.origin.drain();
  const { context: tab } = await bidi.send("browsingContext.create", { type: "tab" });
  await bidi.send("browsingContext.navigate", { context: tab, url: "http://berlin.test/", wait: "none" });
  const request = await lab.origin.nextRequest(20000);
  assert.ok(request, "the page reached the origin");
  assert.equal(request.host, "berlin.test");
  assert.equal(request.from, SSH_OUT_ADDR, "the page came from the SSH server's side: " + JSON.stringify(request));
  await bidi.waitFor(tab, `document.readyState === "complete" && location.href === "http://berlin.test/"`, "the page loaded");
  await bidi.send("browsingContext.close", { context: tab });

  await bidi.waitFor(page, `(${row} || {}).innerText === "Working"`, "the provider working", 20000);
  await bidi.screenshot(page, path.join(screens, "firefox-ssh-working.png"), fs);
});
