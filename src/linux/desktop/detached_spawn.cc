#include "linux/desktop/detached_spawn.h"

#include <glib.h>
#include <unistd.h>

namespace vw {
namespace {

void newSession(gpointer) { setsid(); }

}  // namespace

std::optional<std::string> spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return "nothing to start";
  std::vector<gchar*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
  args.push_back(nullptr);
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib forks through an intermediate
  // child, so the program is adopted by init and never left as our zombie.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL);
  GError* error = nullptr;
  const gboolean ok =
      g_spawn_async(nullptr, args.data(), nullptr, flags, newSession, nullptr, nullptr, &error);
  if (ok) return std::nullopt;
  std::string text = error ? error->message : "cannot start " + argv[0];
  if (error) g_error_free(error);
  return text;
}

}  // namespace vw
