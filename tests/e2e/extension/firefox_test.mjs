// The Firefox build of the extension: the .xpi from the bundle is a
// well-formed add-on with its fixed id, and a headless Firefox ESR installs
// and starts it in a fresh profile. Run through tests/support/isolate.sh.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

const appex = path.join(process.env.VW_BUNDLE_DIR, "Contents/PlugIns/Veldway Extension.appex/Contents");
const xpi = path.join(appex, "Resources/Veldway.xpi");
const ADDON_ID = "veldway@quillfern.dev";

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
    ...manifest.declarative_net_request.rule_resources.map((r) => r.path),
    ...Object.values(manifest.icons),
  ];
  for (const file of referenced) assert.ok(names.includes(file), "the .xpi holds " + file);
  assert.ok(manifest.permissions.includes("proxy") && manifest.permissions.includes("nativeMessaging"));
  assert.deepEqual(manifest.host_permissions, ["<all_urls>"]);
});

test("Firefox ESR installs and starts it in a fresh profile", async (t) => {
  assert.ok(process.env.VW_ISOLATED === "1", "run through tests/support/isolate.sh");
  const profile = path.join(process.env.HOME, "firefox-profile");
  fs.mkdirSync(path.join(profile, "extensions"), { recursive: true });
  fs.copyFileSync(xpi, path.join(profile, "extensions", ADDON_ID + ".xpi"));
  // Unsigned add-ons from the profile folder, enabled without asking, the
  // background started without waiting for a window to paint, and the
  // extension's console on standard output.
  fs.writeFileSync(
    path.join(profile, "user.js"),
    [
      ["xpinstall.signatures.required", false],
      ["extensions.autoDisableScopes", 0],
      ["extensions.enabledScopes", 15],
      ["extensions.webextensions.background-delayed-startup", false],
      ["devtools.console.stdout.content", true],
      ["browser.shell.checkDefaultBrowser", false],
      ["datareporting.policy.dataSubmissionEnabled", false],
      ["app.update.enabled", false],
    ]
      .map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`)
      .join(""),
  );
  const firefox = spawn("/usr/bin/firefox-esr", ["--headless", "--no-remote", "--profile", profile, "about:blank"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  firefox.stdout.on("data", (d) => (output += d));
  firefox.stderr.on("data", (d) => (output += d));
  const exited = new Promise((r) => firefox.on("exit", r));
  t.after(async () => {
    firefox.kill("SIGTERM");
    const timer = setTimeout(() => firefox.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(timer);
  });

  const deadline = Date.now() + 45000;
  let addon;
  while (Date.now() < deadline) {
    try {
      const db = JSON.parse(fs.readFileSync(path.join(profile, "extensions.json"), "utf8"));
      addon = db.addons.find((a) => a.id === ADDON_ID);
    } catch {
      addon = undefined;
    }
    if (addon && addon.active && output.includes("Veldway: background started")) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  assert.ok(addon, "Firefox knows the add-on\n" + output.slice(-3000));
  assert.equal(addon.active, true);
  assert.equal(addon.appDisabled, false);
  assert.equal(addon.location, "app-profile");
  assert.ok(addon.userPermissions.permissions.includes("proxy"));
  assert.match(output, /Veldway: background started/, "the background script ran");
});
