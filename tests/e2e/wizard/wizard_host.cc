// A test host for the setup wizard: the application exactly as it is wired
// (VeldwayApp), with the few changes a test needs:
//  - the bundle is the one named on the command line;
//  - the windowless stand-in browser instead of the person's, with URLs
//    going to URL_OPENER (a program that records them), unless it is "-":
//    then the person's own browser, as the application finds it;
//  - the launch sequence is left out, so the test decides whether a helper
//    runs;
//  - with VW_WIZARD_BROWSER set, the page is told about that browser instead
//    of the one installed here: "none", or NAME|FAMILY|ICON;
// plus one test hook: each line written to COMMAND_FIFO is evaluated in the
// page, so a test can click the page's own buttons.
//
//   vw-wizard-host BUNDLE_PATH COMMAND_FIFO URL_OPENER
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/veldway_app.h"

namespace {
struct Commands {
  vw::GtkWizardView* view = nullptr;
  std::string pending;
};

gboolean onCommand(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* commands = static_cast<Commands*>(data);
  char buffer[4096];
  gsize read = 0;
  if (g_io_channel_read_chars(channel, buffer, sizeof buffer, &read, nullptr) != G_IO_STATUS_NORMAL)
    return TRUE;
  commands->pending.append(buffer, read);
  for (auto nl = commands->pending.find('\n'); nl != std::string::npos; nl = commands->pending.find('\n')) {
    const std::string line = commands->pending.substr(0, nl);
    commands->pending.erase(0, nl + 1);
    if (!line.empty()) commands->view->evaluateJavaScript(line);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vw-wizard-host BUNDLE_PATH COMMAND_FIFO URL_OPENER\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "vw-wizard-host: cannot open a display\n");
    return 1;
  }
  vw::VeldwayApp::Overrides overrides;
  overrides.bundlePath = argv[1];
  if (std::string(argv[3]) != "-") {
    overrides.standInBrowser = true;
    overrides.urlOpener = argv[3];
  }
  overrides.runLaunchSequence = false;
  if (const char* given = std::getenv("VW_WIZARD_BROWSER")) {
    const std::string text = given;
    overrides.browserFacts = [text]() -> std::optional<vw::BrowserPage::Facts> {
      if (text == "none") return std::nullopt;
      vw::BrowserPage::Facts facts;
      const auto bar = text.find('|'), bar2 = text.find('|', bar + 1);
      facts.name = text.substr(0, bar);
      facts.family = text.substr(bar + 1, bar2 - bar - 1);
      if (bar2 != std::string::npos) facts.icon = text.substr(bar2 + 1);
      return facts;
    };
  }
  const std::string fifo = argv[2];
  return vw::VeldwayApp::launch(overrides, [&fifo](vw::VeldwayApp& app) {
    auto* commands = new Commands{&app.wizardView(), {}};    // lives as long as the process
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // read-write: no EOF when a writer goes away
    if (fd < 0) {
      std::perror("vw-wizard-host: command fifo");
      _exit(1);
    }
    GIOChannel* channel = g_io_channel_unix_new(fd);
    g_io_channel_set_encoding(channel, nullptr, nullptr);
    g_io_add_watch(channel, G_IO_IN, onCommand, commands);
  });
}
