// A headless Firefox ESR with the bundle's add-on, in a profile of the test's
// own: the native-messaging manifest that lets Firefox start the control
// relay, the .xpi in the profile's extensions, the permissions a person
// grants, and the preferences that let an unsigned add-on run at once.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

export const appex = path.join(process.env.VW_BUNDLE_DIR, "Contents/PlugIns/Veldway Extension.appex/Contents");
export const xpi = path.join(appex, "Resources/Veldway.xpi");
export const ADDON_ID = "veldway@quillfern.dev";

// Writes the profile under `home` and returns its folder. `permissions` are
// the add-on's granted permissions ("internal:privateBrowsingAllowed" is
// "Run in Private Windows"); `prefs` are added to the common preferences.
export function makeFirefoxProfile(home, { permissions = [], prefs = [] } = {}) {
  const hosts = path.join(home, ".mozilla/native-messaging-hosts");
  fs.mkdirSync(hosts, { recursive: true });
  fs.writeFileSync(
    path.join(hosts, "dev.quillfern.veldway.control.json"),
    JSON.stringify({
      name: "dev.quillfern.veldway.control",
      description: "test",
      path: path.join(appex, "MacOS/Veldway Control"),
      type: "stdio",
      allowed_extensions: [ADDON_ID],
    }),
  );
  const profile = path.join(home, "firefox-profile");
  fs.mkdirSync(path.join(profile, "extensions"), { recursive: true });
  fs.copyFileSync(xpi, path.join(profile, "extensions", ADDON_ID + ".xpi"));
  // The access to all sites a person grants in the control center.
  fs.writeFileSync(
    path.join(profile, "extension-preferences.json"),
    JSON.stringify({ [ADDON_ID]: { permissions, origins: ["<all_urls>"], data_collection: [] } }),
  );
  // Unsigned add-ons from the profile folder, enabled without asking, and
  // the background started without waiting for a window to paint.
  fs.writeFileSync(
    path.join(profile, "user.js"),
    [
      ["xpinstall.signatures.required", false],
      ["extensions.autoDisableScopes", 0],
      ["extensions.enabledScopes", 15],
      ["extensions.webextensions.background-delayed-startup", false],
      ["browser.shell.checkDefaultBrowser", false],
      ["datareporting.policy.dataSubmissionEnabled", false],
      ["app.update.enabled", false],
      ...prefs,
    ]
      .map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`)
      .join(""),
  );
  return profile;
}

// Starts Firefox on `profile` with `args` and stops it when the test ends
// (politely, then by force after 5 s).
export function startFirefox(t, profile, args, stdio = ["ignore", "ignore", "ignore"]) {
  const firefox = spawn("/usr/bin/firefox-esr", ["--headless", "--no-remote", "--profile", profile, ...args], { stdio });
  const exited = new Promise((r) => firefox.on("exit", r));
  t.after(async () => {
    firefox.kill("SIGTERM");
    const timer = setTimeout(() => firefox.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(timer);
  });
  return firefox;
}
