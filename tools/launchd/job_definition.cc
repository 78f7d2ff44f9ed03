/*
 * Turns the bytes of a job property list into a JobSpec, and a JobSpec into the environment its
 * program starts with. libplist parses the data; the root must be a dictionary, whose keys a
 * Reader fetches with type checks, recording a message in its error field while returning nullopt,
 * so each caller checks reader.error after a batch of reads. The program comes from Program, else
 * BundleProgram resolved inside the registering bundle, else the first ProgramArguments entry.
 * jobEnvironment builds a fresh environment from a fixed PATH, a short list of names taken from
 * the parent, the job's EnvironmentVariables and XPC_SERVICE_NAME.
 */
#include "launchd/job_definition.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "linux/plist/plist_json.h"

namespace vw::launchd {
namespace {

// Lets a unique_ptr own the parsed tree so it is freed on every return path of parseJobPlist.
struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Wording for type errors; node kinds not listed, such as dates or data, read as "another type".
const char* typeName(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN:
      return "a boolean";
    case PLIST_UINT:
      return "an integer";
    case PLIST_REAL:
      return "a real";
    case PLIST_STRING:
      return "a string";
    case PLIST_ARRAY:
      return "an array";
    case PLIST_DICT:
      return "a dictionary";
    default:
      return "another type";
  }
}

// Reads the keys of one job dictionary; the first problem ends the parse.
class Reader {
 public:
  explicit Reader(plist_t dict) : dict_(dict) {}

  // Accessors return nullopt both for an absent key and for a wrong type, so only this field tells
  // the two apart.
  std::optional<std::string> error;

  plist_t item(const char* key) { return plist_dict_get_item(dict_, key); }

  std::optional<std::string> string(const char* key) {
    plist_t node = item(key);
    if (!node) return std::nullopt;
    if (plist_get_node_type(node) != PLIST_STRING) return fail(key, "a string", node);
    return std::string(plist_get_string_ptr(node, nullptr));
  }

  std::optional<bool> boolean(const char* key) {
    plist_t node = item(key);
    if (!node) return std::nullopt;
    if (plist_get_node_type(node) != PLIST_BOOLEAN) return fail(key, "a boolean", node);
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
  }

  // Whole seconds, as launchd reads its interval keys.
  std::optional<Duration> seconds(const char* key) {
    plist_t node = item(key);
    if (!node) return std::nullopt;
    // Only integer nodes are accepted: a real such as 10.5 is refused rather than rounded.
    if (plist_get_node_type(node) == PLIST_UINT) {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // libplist keeps negative integers as their two's complement.
      if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        // A plist -1 arrives as 2^64 - 1 and fails the test above, as does anything over 2^31 - 1
        // seconds.
        error = std::string(key) + " must be a non-negative number of seconds";
        return std::nullopt;
      }
      return std::chrono::seconds(value);
    }
    fail(key, "an integer", node);
    return std::nullopt;
  }

  std::optional<std::vector<std::string>> strings(const char* key) {
    plist_t node = item(key);
    if (!node) return std::nullopt;
    if (plist_get_node_type(node) != PLIST_ARRAY) return fail(key, "an array of strings", node);
    // An empty array yields an empty vector, not nullopt; one non-string entry refuses the whole
    // array.
    std::vector<std::string> out;
    for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
      plist_t entry = plist_array_get_item(node, i);
      if (plist_get_node_type(entry) != PLIST_STRING) {
        error = std::string(key) + " must hold only strings";
        return std::nullopt;
      }
      out.emplace_back(plist_get_string_ptr(entry, nullptr));
    }
    return out;
  }

 private:
  // Keeps an earlier message, so the reported type mismatch is the first one; returns nullopt_t so
  // callers can return its result directly.
  std::nullopt_t fail(const char* key, const char* wanted, plist_t node) {
    if (!error) error = std::string(key) + " must be " + wanted + ", not " + typeName(node);
    return std::nullopt;
  }

  plist_t dict_;
};

// An absent key, or a dictionary without a boolean SuccessfulExit, gives Never; only a top-level
// type other than boolean or dictionary sets an error.
KeepAlive readKeepAlive(Reader& reader) {
  plist_t node = reader.item("KeepAlive");
  if (!node) return KeepAlive::Never;
  if (plist_get_node_type(node) == PLIST_BOOLEAN) {
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value ? KeepAlive::Always : KeepAlive::Never;
  }
  if (plist_get_node_type(node) == PLIST_DICT) {
    // Of the conditions only SuccessfulExit is served; the others (paths,
    // network state, other jobs) never hold here, so they keep nothing alive.
    plist_t success = plist_dict_get_item(node, "SuccessfulExit");
    if (success && plist_get_node_type(success) == PLIST_BOOLEAN) {
      uint8_t value = 0;
      plist_get_bool_val(success, &value);
      return value ? KeepAlive::WhileSuccessful : KeepAlive::UntilSuccess;
    }
    return KeepAlive::Never;
  }
  reader.error = std::string("KeepAlive must be a boolean or a dictionary, not ") + typeName(node);
  return KeepAlive::Never;
}

}  // namespace

JobSpecResult parseJobPlist(std::string_view data, const std::string& plistPath,
                            const std::string& bundlePath) {
  // Both checks come before libplist sees the data; the size limit exists because
  // plist_from_memory takes a 32-bit length.
  if (data.empty()) return JobSpecError{"the property list is empty"};
  if (data.size() > std::numeric_limits<uint32_t>::max())
    return JobSpecError{"the property list is too large"};
  plist_t raw = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &raw);
  // Wrapped before the null check; a unique_ptr holding null never calls its deleter.
  PlistPtr root(raw);
  if (!raw) return JobSpecError{"not a property list"};
  if (plist_get_node_type(raw) != PLIST_DICT) return JobSpecError{"the property list is not a dictionary"};

  Reader reader(raw);
  JobSpec job;
  job.plistPath = plistPath;
  job.bundlePath = bundlePath;

  auto label = reader.string("Label");
  // Checked at once, so a Label of the wrong type reports its own message rather than "no Label".
  if (reader.error) return JobSpecError{*reader.error};
  if (!label || label->empty()) return JobSpecError{"the job has no Label"};
  job.label = *label;

  auto program = reader.string("Program");
  auto bundleProgram = reader.string("BundleProgram");
  auto arguments = reader.strings("ProgramArguments");
  if (reader.error) return JobSpecError{*reader.error};

  // The first non-empty source wins: Program beats BundleProgram, which beats ProgramArguments; an
  // empty string counts as absent and falls through.
  if (program && !program->empty()) {
    job.program = *program;
  } else if (bundleProgram && !bundleProgram->empty()) {
    if (bundlePath.empty()) {
      return JobSpecError{"BundleProgram needs the bundle of the application that registers the job"};
    }
    if (bundleProgram->front() == '/') return JobSpecError{"BundleProgram must be a path inside the bundle"};
    // For example bundle /opt/X.app with BundleProgram Contents/MacOS/helper gives
    // /opt/X.app/Contents/MacOS/helper.
    job.program = bundlePath + "/" + *bundleProgram;
  } else if (arguments && !arguments->empty() && !arguments->front().empty()) {
    job.program = arguments->front();
    // Only a bare name is looked up in PATH: "sleep" is searched for, "bin/tool" and
    // "/usr/bin/tool" are not.
    job.searchPath = job.program.find('/') == std::string::npos;
  } else {
    return JobSpecError{"the job names no program (Program, BundleProgram or ProgramArguments)"};
  }
  // A non-empty ProgramArguments is argv as given even when Program names the executable;
  // otherwise argv holds just the program path.
  job.arguments = arguments && !arguments->empty() ? *arguments : std::vector<std::string>{job.program};

  // Absent keys keep the JobSpec defaults; any type error from this batch of reads surfaces at the
  // single check below.
  job.runAtLoad = reader.boolean("RunAtLoad").value_or(false);
  job.keepAlive = readKeepAlive(reader);
  if (auto t = reader.seconds("ThrottleInterval")) job.throttleInterval = *t;
  if (auto t = reader.seconds("ExitTimeOut")) job.exitTimeout = *t;
  job.workingDirectory = reader.string("WorkingDirectory").value_or("");
  job.standardInPath = reader.string("StandardInPath").value_or("");
  job.standardOutPath = reader.string("StandardOutPath").value_or("");
  job.standardErrorPath = reader.string("StandardErrorPath").value_or("");
  if (reader.error) return JobSpecError{*reader.error};

  if (plist_t env = reader.item("EnvironmentVariables")) {
    if (plist_get_node_type(env) != PLIST_DICT) {
      return JobSpecError{std::string("EnvironmentVariables must be a dictionary, not ") + typeName(env)};
    }
    std::optional<std::string> bad;
    // Bad entries add nothing and only the first is named, but any bad entry refuses the whole
    // job.
    forEachDictEntry(env, [&](const std::string& name, const void* entry) {
      // The callback receives the entry as const void*, while the libplist getters take a
      // non-const plist_t.
      plist_t value = const_cast<plist_t>(entry);
      if (plist_get_node_type(value) != PLIST_STRING || name.empty() || name.find('=') != std::string::npos) {
        if (!bad) bad = "EnvironmentVariables entry \"" + name + "\" must be a string with a plain name";
        return;
      }
      job.environment.emplace_back(name, plist_get_string_ptr(value, nullptr));
    });
    if (bad) return JobSpecError{*bad};
  }
  return job;
}

JobSpecResult parseJobPlistFile(const std::string& path, const std::string& bundlePath) {
  // Read in binary mode so a binary plist reaches the parser byte for byte; a file that cannot be
  // opened gives "cannot read" with its path.
  std::ifstream in(path, std::ios::binary);
  if (!in) return JobSpecError{"cannot read " + path};
  std::ostringstream data;
  data << in.rdbuf();
  return parseJobPlist(data.str(), path, bundlePath);
}

std::vector<std::string> jobEnvironment(const JobSpec& job, const std::vector<std::string>& parent) {
  // What a login session gives every agent, and what a GUI agent on this
  // desktop needs to reach the user's display and session bus.
  static const std::set<std::string> kPassed = {
      "HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "LANG", "TZ", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
      "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
      // Sanitizer settings, so an instrumented build's jobs behave like the daemon.
      "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
  // Ordered pairs so set() replaces in place: a name keeps the position where it was first set and
  // its last value wins.
  std::vector<std::pair<std::string, std::string>> vars;
  auto set = [&vars](const std::string& name, const std::string& value) {
    for (auto& [n, v] : vars) {
      if (n == name) {
        v = value;
        return;
      }
    }
    vars.emplace_back(name, value);
  };
  set("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
  // PATH is not in the passed list, so the fixed PATH above stays unless the job's own variables
  // replace it; parent entries without '=' are skipped.
  for (const auto& entry : parent) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    // rfind at position 0 is a prefix test: LC_ALL and LC_TIME pass, XLC_ALL does not.
    if (kPassed.count(name) || name.rfind("LC_", 0) == 0) set(name, entry.substr(eq + 1));
  }
  set("XPC_FLAGS", "0x0");
  // Job variables come after the inherited ones, so a job's LANG=de_DE replaces an inherited
  // LANG=C in its slot; they may also replace PATH and XPC_FLAGS.
  for (const auto& [name, value] : job.environment) set(name, value);
  // Last, so a job cannot hide which service it is.
  set("XPC_SERVICE_NAME", job.label);

  // Flattened to "NAME=value" strings in the order names were first set.
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace vw::launchd
