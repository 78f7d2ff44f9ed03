// Finding the person's browser through desktop records the test writes:
// mimeapps.list defaults, desktop entries in the user's and the system's data
// folders, programs on PATH, icons in the hicolor theme.
#include "linux/desktop/browser_locator.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vw {
namespace {

namespace fs = std::filesystem;

// Builds a throwaway XDG layout under a fresh temporary folder and an XdgEnvironment that points
// only into it, so locateBrowser sees just the records each case writes; the destructor removes
// the whole tree and ignores errors.
class FakeDesktop {
 public:
  FakeDesktop() {
    // mkdtemp fills in the six X's inside the array itself, so the pattern has to be a writable
    // char array rather than a string literal.
    char pattern[] = "/tmp/vw-xdg.XXXXXX";
    root_ = ::mkdtemp(pattern);
    env_.configHome = root_ + "/config";
    env_.configDirs = {root_ + "/etc-xdg"};
    env_.dataHome = root_ + "/data-home";
    // There are two data folders, but entry, defaultBrowser's system list and icon all write to
    // the second, dataDirs[1]; the first stays empty.
    env_.dataDirs = {root_ + "/usr-local-share", root_ + "/usr-share"};
    // PATH holds only this folder, which is why the parameterized test can require command[0] to
    // start with root + "/bin/".
    env_.path = {root_ + "/bin"};
    fs::create_directories(root_ + "/bin");
  }
  ~FakeDesktop() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // An executable program named `name` in the PATH folder; its path.
  std::string program(const std::string& name) {
    const std::string path = root_ + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    // owner_all replaces the permission bits with read, write and execute for the owner, which
    // makes the script runnable by the test's own user.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // A desktop entry in the system folder (or the user's own).
  void entry(const std::string& id, const std::string& body, bool user = false) {
    // With user set, the entry goes to dataHome/applications, so it can shadow a system entry with
    // the same id, as the Hidden case does.
    const std::string dir = (user ? env_.dataHome : env_.dataDirs[1]) + "/applications";
    fs::create_directories(dir);
    std::ofstream(dir + "/" + id) << body;
  }
  void browserEntry(const std::string& id, const std::string& name, const std::string& program,
                    const std::string& icon = "") {
    // Writes a standard launcher entry whose Exec ends in the %U field code, plus a Desktop Action
    // section with a second Exec; Icon= is left empty unless one is given.
    entry(id, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + program + " %U\nIcon=" + icon +
                  "\n[Desktop Action new-window]\nExec=" + program + " --new-window\n");
  }
  void defaultBrowser(const std::string& id, const std::string& folder = "config") {
    // Any folder other than "config" (the cases pass "system") writes the system list. Append mode
    // lets two calls to the same folder stack their sections. Each call also adds an Added
    // Associations line naming other.desktop, which no case installs.
    const std::string dir = folder == "config" ? env_.configHome : env_.dataDirs[1] + "/applications";
    fs::create_directories(dir);
    std::ofstream(dir + "/mimeapps.list", std::ios::app)
        << "[Added Associations]\nx-scheme-handler/https=other.desktop;\n"
        << "[Default Applications]\nx-scheme-handler/https=" << id << "\nx-scheme-handler/http=" << id
        << "\n";
  }
  std::string icon(const std::string& size, const std::string& name, const std::string& ext = ".png") {
    // Icons go into hicolor/<size>/apps in the system data folder; the returned path is what the
    // test compares with iconPath.
    const std::string dir = env_.dataDirs[1] + "/icons/hicolor/" + size + "/apps";
    fs::create_directories(dir);
    std::ofstream(dir + "/" + name + ext) << "icon";
    return dir + "/" + name + ext;
  }

  // Builds DesktopRecords from env_ on each call, so it reads the files as they are at that
  // moment.
  std::optional<LocatedBrowser> locate() const { return locateBrowser(DesktopRecords(env_)); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  XdgEnvironment env_;
};

struct LocateCase {
  std::string label;
  std::function<void(FakeDesktop&)> setup;
  // When this is empty, locate is expected to return nothing, and desktopId and isDefault are not
  // checked.
  std::optional<std::string> name;  // absent: no browser
  std::string desktopId;
  bool isDefault = false;
};

// Makes gtest print the case's label instead of a byte dump of the struct.
void PrintTo(const LocateCase& c, std::ostream* os) { *os << c.label; }

class LocateTest : public ::testing::TestWithParam<LocateCase> {};

TEST_P(LocateTest, FindsTheBrowserTheDesktopNames) {
  FakeDesktop desktop;
  GetParam().setup(desktop);
  const auto browser = desktop.locate();
  if (!GetParam().name) {
    // gtest evaluates a streamed message only when the check fails, and that happens only if
    // browser holds a value, so dereferencing it here does not touch an empty optional.
    EXPECT_FALSE(browser) << browser->name;
    return;
  }
  ASSERT_TRUE(browser);
  // The expected names differ from the entries' Name= values: "Firefox ESR" is expected as
  // "Firefox" and "Chromium Web Browser" as "Chromium".
  EXPECT_EQ(browser->name, *GetParam().name);
  EXPECT_EQ(browser->desktopId, GetParam().desktopId);
  EXPECT_EQ(browser->isDefault, GetParam().isDefault);
  ASSERT_FALSE(browser->command.empty());
  // rfind with a start position of 0 works as a starts-with check. It also covers the Exec that
  // begins with env and an assignment: the program must still resolve into the test's bin folder.
  EXPECT_EQ(browser->command[0].rfind(desktop.root() + "/bin/", 0), 0u) << browser->command[0];
}

// The fallback cases show that the pick among these three does not follow the order they are
// written: with no usable default Chromium is expected, and Google Chrome once Chromium is hidden.
void installAll(FakeDesktop& d) {
  d.browserEntry("firefox-esr.desktop", "Firefox ESR", d.program("firefox-esr"));
  d.browserEntry("google-chrome.desktop", "Google Chrome", d.program("google-chrome-stable"));
  d.browserEntry("chromium.desktop", "Chromium Web Browser", d.program("chromium"));
}

INSTANTIATE_TEST_SUITE_P(
    Desktop, LocateTest,
    ::testing::Values(
        LocateCase{"DefaultFirefoxOverInstalledChromium",
                   [](FakeDesktop& d) {
                     installAll(d);
                     d.defaultBrowser("firefox-esr.desktop");
                   },
                   "Firefox", "firefox-esr.desktop", true},
        LocateCase{"DefaultChromeFromTheSystemList",
                   [](FakeDesktop& d) {
                     installAll(d);
                     d.defaultBrowser("google-chrome.desktop", "system");
                   },
                   "Google Chrome", "google-chrome.desktop", true},
        LocateCase{"UserListWinsOverTheSystemList",
                   [](FakeDesktop& d) {
                     installAll(d);
                     d.defaultBrowser("google-chrome.desktop", "system");
                     d.defaultBrowser("chromium.desktop");
                   },
                   "Chromium", "chromium.desktop", true},
        LocateCase{"DefaultIsAnotherBrowserSoTheFirstOfOursInstalled",
                   [](FakeDesktop& d) {
                     installAll(d);
                     d.browserEntry("org.gnome.Epiphany.desktop", "Web", d.program("epiphany"));
                     // The default is a real, installed browser entry, yet it is not one the
                     // locator accepts, so the case expects a fallback with isDefault false.
                     d.defaultBrowser("org.gnome.Epiphany.desktop");
                   },
                   "Chromium", "chromium.desktop", false},
        LocateCase{"NoDefaultFirefoxAlone",
                   [](FakeDesktop& d) {
                     d.browserEntry("firefox-esr.desktop", "Firefox ESR", d.program("firefox-esr"));
                   },
                   "Firefox", "firefox-esr.desktop", false},
        LocateCase{"DefaultNamedButNotInstalledFallsBack",
                   [](FakeDesktop& d) {
                     d.browserEntry("firefox-esr.desktop", "Firefox ESR", d.program("firefox-esr"));
                     // The default names an id that has no entry, so it cannot be used.
                     d.defaultBrowser("chromium.desktop");
                   },
                   "Firefox", "firefox-esr.desktop", false},
        LocateCase{"EntryOfAnotherNameThatStartsChromium",
                   [](FakeDesktop& d) {
                     // The Exec starts with env and a variable assignment; the expected result
                     // keeps the entry's file name as desktopId.
                     d.browserEntry("userapp-chromium-X1.desktop", "Chromium",
                                    "env GDK_BACKEND=x11 " + d.program("chromium"));
                     d.defaultBrowser("userapp-chromium-X1.desktop");
                   },
                   "Chromium", "userapp-chromium-X1.desktop", true},
        LocateCase{"ProgramMissingIsNotInstalled",
                   [](FakeDesktop& d) {
                     // The program path does not exist, so this entry is skipped even though
                     // Chromium is otherwise preferred over Firefox.
                     d.browserEntry("chromium.desktop", "Chromium", "/nonexistent/chromium");
                     d.browserEntry("firefox-esr.desktop", "Firefox ESR", d.program("firefox-esr"));
                   },
                   "Firefox", "firefox-esr.desktop", false},
        LocateCase{"HiddenByTheUserIsNotInstalled",
                   [](FakeDesktop& d) {
                     installAll(d);
                     // A user entry with Hidden=true and the same id hides the system Chromium,
                     // even though it is the default.
                     d.entry("chromium.desktop", "[Desktop Entry]\nHidden=true\n", /*user=*/true);
                     d.defaultBrowser("chromium.desktop");
                   },
                   "Google Chrome", "google-chrome.desktop", false},
        LocateCase{"OnlyAnotherBrowserInstalled",
                   [](FakeDesktop& d) {
                     d.browserEntry("org.gnome.Epiphany.desktop", "Web", d.program("epiphany"));
                     d.defaultBrowser("org.gnome.Epiphany.desktop");
                   },
                   std::nullopt, ""},
        LocateCase{"NothingInstalled", [](FakeDesktop&) {}, std::nullopt, ""}),
    [](const auto& info) { return info.param.label; });

TEST(LocateTest, CommandAndIconComeFromTheEntry) {
  FakeDesktop desktop;
  const std::string program = desktop.program("chromium");
  desktop.icon("48x48", "chromium");
  // Two sizes exist; only the 128 pixel file is expected as iconPath.
  const std::string big = desktop.icon("128x128", "chromium");
  desktop.entry("chromium.desktop",
                "[Desktop Entry]\nName=Chromium Web Browser\nName[de]=Chromium-Webbrowser\n"
                "Exec=chromium --flag=\"a b\" %U\nIcon=chromium\n");
  const auto browser = desktop.locate();
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->command, (std::vector<std::string>{program, "--flag=a b"}));
  EXPECT_EQ(browser->icon, "chromium");
  EXPECT_EQ(browser->iconPath, big) << "the 128 pixel icon is preferred";
}

TEST(DesktopRecordsTest, ExecSplitsLikeTheDesktopDoes) {
  // Cases: field codes such as %U, %u, %F and %i are removed, %% becomes %, an escaped quote
  // inside quotes stays, an env prefix with its assignments is skipped, and an empty Exec gives no
  // words.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/usr/bin/chromium %U", {"/usr/bin/chromium"}},
      {"firefox-esr %u", {"firefox-esr"}},
      {"\"/opt/My Browser/chrome\" --a %F", {"/opt/My Browser/chrome", "--a"}},
      {"prog \"quote \\\" inside\"", {"prog", "quote \" inside"}},
      {"prog 100%% %i", {"prog", "100%"}},
      {"env A=1 B=2 /usr/bin/chromium --x", {"/usr/bin/chromium", "--x"}},
      {"", {}},
  };
  for (const auto& [exec, want] : cases) EXPECT_EQ(DesktopRecords::splitExec(exec), want) << exec;
}

}  // namespace
}  // namespace vw
