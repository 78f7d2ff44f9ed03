/*
 * Writes the per-user native-messaging manifests that tell browsers which executable inside this
 * bundle to start for the extension. wanted() builds one manifest per host in kHosts for each
 * browser folder, with text from manifestText. install() checks that the hosts exist in the
 * bundle, then writes only the manifests whose text differs from what is on disk. Each write goes
 * to a temp file that is renamed over the target, and each result is logged. configHome resolves
 * the base folder that the constructor's caller passes in.
 */
#include "linux/desktop/native_host_manifests.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "linux/files/read_file.h"

namespace vw {
namespace {

namespace fs = std::filesystem;

// manifestText's `chromium` flag chooses which of these two values a manifest allows.
constexpr const char* kChromiumExtensionOrigin = "chrome-extension://elfjjaiphfnhpoaoklefhghofmiiaonk/";
constexpr const char* kFirefoxAddonId = "veldway@quillfern.dev";

// `name` is both the manifest's "name" value and, with ".json" added, its file name.
struct Host {
  const char* name;
  const char* description;
  const char* executable;  // in the appex's MacOS folder
};
constexpr Host kHosts[] = {
    {"dev.quillfern.veldway", "Veldway Extension native messaging host", "Veldway Extension"},
    {"dev.quillfern.veldway.control", "Veldway control relay: the extension's channel to the Veldway helper",
     "Veldway Control"},
};

// ordered_json keeps keys in insertion order, so the same inputs always give byte-identical text.
// That lets install skip files that are already up to date.
std::string manifestText(const Host& host, const fs::path& executable, bool chromium) {
  nlohmann::ordered_json m;
  m["name"] = host.name;
  m["description"] = host.description;
  m["path"] = executable.string();
  m["type"] = "stdio";
  if (chromium) {
    m["allowed_origins"] = {kChromiumExtensionOrigin};
  } else {
    m["allowed_extensions"] = {kFirefoxAddonId};
  }
  return m.dump(2) + "\n";
}

// A missing or unreadable file reads as "", which never equals a manifest text, so that manifest
// gets written.
std::string readAll(const fs::path& file) { return readWholeFile(file.string()).value_or(""); }

}  // namespace

fs::path NativeHostManifests::configHome(const std::string& home) {
  // A relative or empty XDG_CONFIG_HOME is ignored.
  if (const char* env = std::getenv("XDG_CONFIG_HOME"); env && *env == '/') return env;
  return fs::path(home) / ".config";
}

// Two folders always, plus up to two more, each with both hosts: four to eight manifests. An
// is_directory error counts as "no such folder".
std::vector<NativeHostManifests::Manifest> NativeHostManifests::wanted() const {
  std::error_code ec;
  std::vector<std::pair<fs::path, bool>> folders = {
      {configHome_ / "chromium/NativeMessagingHosts", true},
      {home_ / ".mozilla/native-messaging-hosts", false},
  };
  if (fs::is_directory(configHome_ / "google-chrome", ec)) {
    folders.emplace_back(configHome_ / "google-chrome/NativeMessagingHosts", true);
  }
  if (fs::is_directory(configHome_ / "mozilla", ec)) {
    folders.emplace_back(configHome_ / "mozilla/native-messaging-hosts", false);
  }
  const fs::path macos = bundlePath_ / "Contents/PlugIns/Veldway Extension.appex/Contents/MacOS";
  std::vector<Manifest> out;
  for (const auto& [folder, chromium] : folders) {
    for (const auto& host : kHosts) {
      out.push_back({folder / (std::string(host.name) + ".json"),
                     manifestText(host, macos / host.executable, chromium)});
    }
  }
  return out;
}

void NativeHostManifests::install(Log& log) const {
  std::error_code ec;
  const fs::path macos = bundlePath_ / "Contents/PlugIns/Veldway Extension.appex/Contents/MacOS";
  // Only kHosts[1]'s executable is checked. When it is absent, no manifest at all is written.
  if (!fs::exists(macos / kHosts[1].executable, ec)) {
    log.line("Veldway: no browser extension hosts in " + macos.string() +
             "; native-messaging manifests not written");
    return;
  }
  for (const auto& m : wanted()) {
    if (readAll(m.file) == m.text) continue;
    // The temp file sits in the target's own folder, so the rename stays on one filesystem and
    // browsers see either the old file or the new one.
    const fs::path temp = m.file.parent_path() / ("." + m.file.filename().string() + ".tmp");
    fs::create_directories(m.file.parent_path(), ec);
    bool ok = !ec;
    if (ok) {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << m.text;
      out.close();
      // Checking the stream after close also catches write failures that show up only at flush.
      ok = static_cast<bool>(out);
    }
    if (ok) fs::rename(temp, m.file, ec);
    if (!ok || ec) {
      // The reason is taken before remove, which overwrites ec.
      const std::string reason = ec ? ": " + ec.message() : std::string();
      fs::remove(temp, ec);
      log.line("Veldway: cannot write the native-messaging manifest " + m.file.string() + reason);
      continue;
    }
    log.line("Veldway: wrote the native-messaging manifest " + m.file.string());
  }
}

}  // namespace vw
