// The Firefox build of the extension: the .xpi from the bundle is a
// well-formed add-on with its fixed id, and a headless Firefox ESR installs
// it in a fresh profile, starts the control relay for it and routes a chosen
// site through the engine, in a private window too, and holds it back while
// its provider or the helper is down. Run through tests/support/isolate.sh.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { ADDON_ID, makeFirefoxProfile, startFirefox, xpi } from "./firefox.mjs";
import { helper, startLab, until } from "./lab.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

test("the .xpi is a well-formed Manifest V3 add-on with its fixed id", () => {
  const names = execFileSync("unzip", ["-Z1", xpi]).toString().trim().split("\n");
  assert.ok(names.includes("manifest.json"), "the manifest sits at the root");
  const manifest = JSON.parse(execFileSync("unzip", ["-p", xpi, "manifest.json"]).toString());
  assert.equal(manifest.manifest_version, 3);
  assert.equal(manifest.browser_specific_settings.gecko.id, ADDON_ID);
  assert.equal(manifest.key, undefined, "Chromium's key stays out of the Firefox build");
  assert.equal(manifest.background.service_worker, undefined);
  const referenced = [
    ...manifest.background.scripts,
    manifest.action.default_popup,
    manifest.options_ui.page,
    ...Object.values(manifest.icons),
  ];
  for (const file of referenced) assert.ok(names.includes(file), "the .xpi holds " + file);
  for (const permission of ["proxy", "nativeMessaging", "privacy"]) assert.ok(manifest.permissions.includes(permission), permission);
  assert.deepEqual(manifest.host_permissions, ["<all_urls>"]);
});

test("Firefox ESR installs it, starts the relay for it, routes a chosen site through the engine and holds it back while its provider or the helper is down", async (t) => {
  const home = process.env.HOME;
  const lab = await startLab(here);
  t.after(() => lab.stop());
  await helper(lab.controlPort, "POST", "/add", { domain: "chosen.test", cc: "nl" });
  assert.equal((await helper(lab.controlPort, "POST", "/up", {})).status, 200);

  // "Run in Private Windows" allowed, and the extension's console on
  // standard output.
  const profile = makeFirefoxProfile(home, {
    permissions: ["internal:privateBrowsingAllowed"],
    prefs: [["devtools.console.stdout.content", true]],
  });
  // A page that keeps asking for the chosen site, and one in a private
  // window asking for another name of it: the test cannot click in Firefox,
  // so the pages do the asking.
  const firefox = startFirefox(
    t,
    profile,
    ["http://other.test/ask-chosen", "--private-window", "http://other.test/ask-chosen?host=private.chosen.test"],
    ["ignore", "pipe", "pipe"],
  );
  let output = "";
  firefox.stdout.on("data", (d) => (output += d));
  firefox.stderr.on("data", (d) => (output += d));

  const addon = await until(() => {
    const db = JSON.parse(fs.readFileSync(path.join(profile, "extensions.json"), "utf8"));
    const a = db.addons.find((x) => x.id === ADDON_ID);
    return a && a.active && output.includes("Veldway: background started") && a;
  }, "the add-on active and its background started\n" + output.slice(-2000), 60000);
  assert.equal(addon.appDisabled, false);
  assert.equal(addon.location, "app-profile");

  // Firefox starts the relay only for the add-on its manifest names.
  const relayRunning = () =>
    execFileSync("ps", ["-eo", "args"]).toString().split("\n").find((l) => l.includes("Veldway Control") && l.includes(ADDON_ID));
  assert.ok(await until(relayRunning, "the control relay started by Firefox", 90000));

  // Until its first look at the helper the extension knows no sites; from
  // then on, the chosen site goes through the engine every time, from the
  // private window too.
  const routed = { "www.chosen.test": 0, "private.chosen.test": 0 };
  const deadline = Date.now() + 60000;
  while (Object.values(routed).some((n) => n < 3) && Date.now() < deadline) {
    const request = await lab.origin.nextRequest(5000);
    if (!request) continue;
    assert.ok(request.host in routed, request.host);
    if (request.program === "tinyproxy") routed[request.host]++;
    else assert.equal(routed[request.host], 0, "once routed, the chosen site never goes direct again: " + JSON.stringify(request));
  }
  assert.deepEqual(routed, { "www.chosen.test": 3, "private.chosen.test": 3 }, "the chosen site went through the engine and its provider");

  // Names a page links to are not looked up or connected to ahead of time.
  const prefs = () => fs.readFileSync(path.join(profile, "prefs.js"), "utf8");
  await until(
    () =>
      ['"network.dns.disablePrefetch", true', '"network.prefetch-next", false', '"network.http.speculative-parallel-limit", 0'].every((p) =>
        prefs().includes(`user_pref(${p});`),
      ),
    "network prediction turned off in Firefox's preferences",
    30000,
  );

  // With its provider down the chosen site is refused, never sent directly;
  // the page goes on asking every second meanwhile.
  await lab.provider.stop();
  const downUntil = Date.now() + 8000;
  while (Date.now() < downUntil) {
    const request = await lab.origin.nextRequest(2000);
    if (request) assert.equal(request.program, "tinyproxy", "with its provider down the chosen site went directly");
  }
  await lab.provider.start();
  const back = await until(() => lab.origin.nextRequest(5000), "the chosen site again once its provider is back", 60000);
  assert.equal(back.program, "tinyproxy", "the chosen site went directly");

  // With the helper and its engine stopped the extension answers with the
  // closed port: nothing reaches the origin, directly or otherwise.
  // (A request already on its way through the provider may still arrive.)
  await lab.helperd.stop();
  const stoppedUntil = Date.now() + 10000;
  while (Date.now() < stoppedUntil) {
    const request = await lab.origin.nextRequest(2000);
    if (request) assert.equal(request.program, "tinyproxy", "with the helper stopped the chosen site went directly");
  }
  await lab.helperd.start();
  const again = await until(() => lab.origin.nextRequest(5000), "the chosen site again once the helper is back", 60000);
  assert.equal(again.program, "tinyproxy", "the chosen site went directly");
});
