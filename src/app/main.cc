// Veldway's entry point. The wiring itself lives in VeldwayApp, which the
// end-to-end test host shares.
#include <gtk/gtk.h>

#include <cstdio>

#include "app/desktop_entry.h"
#include "app/veldway_app.h"

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Veldway: cannot open a display; set DISPLAY (or run scripts/run-app.sh)\n");
    return 1;
  }
  vw::VeldwayApp::Overrides launch;
  launch.checkForUpdates = vw::DesktopEntry::asksToCheckForUpdates(argc, argv);
  return vw::VeldwayApp::launch(launch);
}
