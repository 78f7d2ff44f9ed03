/*
 * Builds the JavaScript snippets the wizard evaluates in its page, and reads the helper's status
 * and providers replies into the values those snippets carry. Every script but the state one goes
 * through pageCall, which serialises a JSON body and guards the call, so a page without that
 * function sees nothing happen. signalsFromStatus turns one status record into three helper
 * signals. anyProviderConnected, providerServes and providersScript all share providerList, so a
 * malformed providers body reads the same way in each of them: as no list at all.
 */
#include "core/wizard/wizard_state.h"

#include "core/common/helper_requests.h"

namespace vw {
namespace {

// Bare literals, so stateScript emits JavaScript booleans rather than quoted strings.
const char* boolText(bool b) { return b ? "true" : "false"; }

// "siteCount" when it is an integer, else the size of a "sites" object, else
// 0 — reduced to the only question the rules ask: is there at least one site?
bool hasSites(const nlohmann::json& record) {
  auto count = record.find("siteCount");
  if (count != record.end() && count->is_number_integer()) {
    // Unsigned is checked first because reading a count above the int64 range as int64_t would
    // wrap it negative and report no sites.
    if (count->is_number_unsigned()) return count->get<uint64_t>() >= 1;
    return count->get<int64_t>() >= 1;
  }
  auto sites = record.find("sites");
  // A "sites" array, string or number is ignored and yields false; an object with any key counts.
  if (sites != record.end() && sites->is_object()) return !sites->empty();
  return false;
}

// A guarded call of window.NAME with `body`. dump() escapes what would end
// the literal early; "<" is escaped too, as the text may be logged or shown
// inside markup.
std::string pageCall(const std::string& name, const nlohmann::json& body) {
  const std::string text = body.dump(-1, ' ', /*ensure_ascii=*/true);
  std::string escaped;
  for (char c : text) escaped += c == '<' ? std::string("\\u003c") : std::string(1, c);
  return "window." + name + " && window." + name + "(" + escaped + ")";
}

}  // namespace

std::string browserScript(const std::optional<PageBrowser>& browser) {
  // With no browser the page gets only {"name":null}; the other fields are absent rather than
  // empty.
  if (!browser) return pageCall("vwBrowser", {{"name", nullptr}});
  // Unknown extension states become null, so the page can tell "not known" from false.
  return pageCall("vwBrowser", {{"name", browser->name},
                                {"family", browser->family},
                                {"icon", browser->icon},
                                {"extensionInstalled", browser->extensionInstalled
                                                           ? nlohmann::json(*browser->extensionInstalled)
                                                           : nlohmann::json(nullptr)},
                                {"extensionOn", browser->extensionOn ? nlohmann::json(*browser->extensionOn)
                                                                     : nlohmann::json(nullptr)},
                                {"extensionSource", browser->extensionSource}});
}

std::string restartFinishedScript(bool accepted) {
  return pageCall("vwRestartFinished", {{"accepted", accepted}});
}

std::string storedIntentScript(const std::optional<std::vector<std::string>>& seeds,
                               const std::optional<std::string>& intent) {
  // An empty stored list gives [] and only an absent one gives null.
  nlohmann::json body = {{"seeds", seeds ? nlohmann::json(*seeds) : nlohmann::json(nullptr)},
                         {"intent", intent ? nlohmann::json(*intent) : nlohmann::json(nullptr)}};
  return pageCall("vwStoredIntent", body);
}

// Built by hand because a nlohmann object would reorder the keys alphabetically and quote them.
// Here the order is the one written, and controlPort is a decimal number or the literal null.
std::string stateScript(const WizardState& s) {
  std::string out = "window.vwState && window.vwState({";
  out += "extensionEnabled:";
  out += boolText(s.extensionEnabled);
  out += ",helperRunning:";
  out += boolText(s.helper.helperRunning);
  out += ",helperBackground:";
  out += boolText(s.helper.helperBackground);
  out += ",installStable:";
  out += boolText(s.installStable);
  out += ",providerConnected:";
  out += boolText(s.helper.providerConnected);
  out += ",siteRouted:";
  out += boolText(s.helper.siteRouted);
  out += ",engineNeedsRestart:";
  out += boolText(s.helper.engineNeedsRestart);
  out += ",safariRunning:";
  out += boolText(s.safariRunning);
  out += ",controlPort:";
  out += s.helper.controlPort ? std::to_string(*s.helper.controlPort) : std::string("null");
  out += "})";
  return out;
}

HelperSignals signalsFromStatus(const nlohmann::json& record) {
  HelperSignals out;
  out.helperBackground = boolField(record, "launchAgent", false);
  const bool running = boolField(record, "running", false);
  // Missing proxyPortOpen or proxyTrafficOk fields count as open and healthy, so only an explicit
  // false can ask for a restart.
  const bool proxyPortOpen = boolField(record, "proxyPortOpen", true);
  const bool trafficBad = !boolField(record, "proxyTrafficOk", true);
  const bool needsAttention = boolField(record, "needsAttention", false);

  // needsAttention overrides everything else. Example: {running:true, proxyPortOpen:false} with no
  // sites gives restart true and routed false. With sites and running false, restart is true as
  // well. helperRunning, providerConnected and controlPort keep their defaults here.
  if (needsAttention) {
    out.siteRouted = false;
    out.engineNeedsRestart = true;
  } else if (!hasSites(record)) {
    out.siteRouted = false;
    out.engineNeedsRestart = (running && !proxyPortOpen) || trafficBad;
  } else if (trafficBad || !(running && proxyPortOpen)) {
    out.siteRouted = false;
    out.engineNeedsRestart = true;
  } else {
    out.engineNeedsRestart = false;
    // Routed only when the engine is healthy and the record marks the site both active and ours.
    out.siteRouted = boolField(record, "active", false) && boolField(record, "isOurs", false);
  }
  return out;
}

namespace {

// The "providers" list of a GET "/providers" body, when it is a list of
// objects only.
std::optional<nlohmann::json> providerList(const std::optional<std::string>& body) {
  // A missing or empty body, unparseable text and a non-object root all give no list.
  if (!body || body->empty()) return std::nullopt;
  auto j = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto providers = j.find("providers");
  if (providers == j.end() || !providers->is_array()) return std::nullopt;
  // One non-object entry rejects the whole list rather than being skipped.
  for (const auto& p : *providers) {
    if (!p.is_object()) return std::nullopt;
  }
  return std::move(*providers);
}

std::string textField(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-string id reads as empty, which is not "direct".
bool isDirect(const nlohmann::json& provider) { return textField(provider, "id") == "direct"; }

// Bounds for what the page is handed: the helper keeps at most 256
// providers, and a page needs no novel of problems.
constexpr size_t kMaxPageProviders = 256;
constexpr size_t kMaxPageProblems = 64;

}  // namespace

bool anyProviderConnected(const std::optional<std::string>& body) {
  const auto list = providerList(body);
  if (!list) return false;
  for (const auto& p : *list) {
    if (!isDirect(p) && boolField(p, "connected", false)) return true;
  }
  return false;
}

bool providerServes(const std::optional<std::string>& body, const std::string& cc,
                    const std::optional<std::string>& provider) {
  const auto list = providerList(body);
  if (!list) return false;
  for (const auto& p : *list) {
    // The pinned match is tested before the "direct" skip, so pinning "direct" itself counts. An
    // empty provider id pins nothing.
    if (provider && !provider->empty() && textField(p, "id") == *provider) return true;
    if (isDirect(p)) continue;
    // Example: cc "de" with [{id:"a", cc:"de", connected:false}] returns true. An empty cc never
    // matches providers whose cc is missing.
    if (boolField(p, "connected", false) || (!cc.empty() && textField(p, "cc") == cc)) return true;
  }
  return false;
}

std::string providersScript(const std::optional<std::string>& providersBody,
                            const std::optional<nlohmann::json>& statusRecord) {
  // null when no usable list came back, an array (possibly empty) otherwise, so the page can tell
  // "no helper answered" from "none configured".
  nlohmann::json providers = nullptr;
  if (const auto list = providerList(providersBody)) {
    providers = nlohmann::json::array();
    for (const auto& p : *list) {
      if (providers.size() == kMaxPageProviders) break;
      // Entries without an id are dropped and do not count toward the 256 cap.
      if (textField(p, "id").empty()) continue;
      auto lastError = p.find("lastError");
      providers.push_back(
          {{"id", textField(p, "id")},
           {"name", textField(p, "name")},
           {"cc", textField(p, "cc")},
           {"kind", textField(p, "kind")},
           {"connected", boolField(p, "connected", false)},
           {"state", textField(p, "state")},
           {"lastError",
            lastError != p.end() && lastError->is_string() ? *lastError : nlohmann::json(nullptr)},
           {"hint", textField(p, "hint")}});
    }
  }
  // Always an array, even without a status record. Non-string problems are dropped, and at most 64
  // are kept.
  nlohmann::json problems = nlohmann::json::array();
  if (statusRecord && statusRecord->is_object()) {
    auto listed = statusRecord->find("problems");
    if (listed != statusRecord->end() && listed->is_array()) {
      for (const auto& problem : *listed) {
        if (problems.size() == kMaxPageProblems) break;
        if (problem.is_string()) problems.push_back(problem);
      }
    }
  }
  return pageCall("vwProviders", {{"providers", std::move(providers)}, {"problems", std::move(problems)}});
}

}  // namespace vw
