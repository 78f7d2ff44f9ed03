// The extension's own PAC (used while the engine's cannot be had, and to
// hold chosen sites back while the engine is down) and its site matching,
// evaluated as a browser would: the script alone in a fresh context.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { test } from "node:test";
import vm from "node:vm";

const require = createRequire(import.meta.url);
const routing = require(path.join(process.env.VW_SOURCE_DIR, "src/extension/web/routing.js"));

const sites = ["example.com", "news.example.org", "xn--bcher-kva.example"];
const hosts = [
  ["example.com", true],
  ["EXAMPLE.com", true],
  ["example.com.", true],
  ["www.example.com", true],
  ["a.b.example.com", true],
  ["notexample.com", false],
  ["example.com.evil.net", false],
  ["com", false],
  ["news.example.org", true],
  ["example.org", false],
  ["sports.news.example.org", true],
  ["xn--bcher-kva.example", true],
  ["127.0.0.1", false],
  ["localhost", false],
];

test("the PAC sends exactly the chosen sites and their subdomains to the proxy", () => {
  const context = vm.createContext({});
  vm.runInContext(routing.vwPacScript(sites, "127.0.0.1:8790"), context);
  for (const [host, chosen] of hosts) {
    const answer = context.FindProxyForURL(`https://${host}/path`, host);
    assert.equal(answer, chosen ? "PROXY 127.0.0.1:8790" : "DIRECT", host);
    // A chosen site is never offered a direct fallback.
    if (chosen) assert.ok(!answer.includes("DIRECT"), host);
  }
});

test("the background's matching agrees with the PAC", () => {
  const set = new Set(sites);
  for (const [host, chosen] of hosts) assert.equal(routing.vwIsChosen(host, set), chosen, host);
});

test("the site of a page is its host without www, only for web pages", () => {
  const cases = [
    ["https://www.example.com/a?b", "example.com"],
    ["http://News.Example.org:8080/", "news.example.org"],
    ["https://www.com/", "www.com"],
    ["chrome://extensions", ""],
    ["file:///etc/passwd", ""],
    ["https://10.0.0.1/", ""],
    ["https://[::1]/", ""],
    ["https://localhost/", ""],
    ["not a url", ""],
  ];
  for (const [url, site] of cases) assert.equal(routing.vwSiteOfUrl(url), site, url);
});
