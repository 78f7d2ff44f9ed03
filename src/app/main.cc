// Veldway's entry point. The wiring itself lives in VeldwayApp, which the
// end-to-end test host shares.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

#include "app/desktop_entry.h"
#include "app/veldway_app.h"

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Veldway: cannot open a display; set DISPLAY (or run scripts/run-app.sh)\n");
    return 1;
  }
  vw::VeldwayApp::Overrides launch;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], vw::DesktopEntry::kCheckForUpdatesArgument) == 0) launch.checkForUpdates = true;
  return vw::VeldwayApp::launch(launch);
}
