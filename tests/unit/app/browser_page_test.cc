/*
 * Tests two static helpers of BrowserPage. iconDataUrl turns an icon file into a base64 data URL
 * whose media type follows the file extension; it gives an empty string for unsupported kinds and
 * for empty, oversized, missing or unnamed files. describe turns a browser's facts and the bundle
 * path into page fields and picks the extension package by browser family.
 */
#include "app/browser_page.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vw {
namespace {

namespace fs = std::filesystem;

class BrowserPageTest : public ::testing::Test {
 protected:
  BrowserPageTest() {
    // The process id in the folder name keeps simultaneous runs from sharing files.
    dir_ = fs::temp_directory_path() / ("vw-browser-page-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  ~BrowserPageTest() override {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string file(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  fs::path dir_;
};

TEST_F(BrowserPageTest, IconFilesBecomeInlineImagesOfTheirKind) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // prefix of the URL; empty: no icon
  };
  const Case cases[] = {
      {"a.png", "\x89PNG", "data:image/png;base64,iVBORw=="},
      {"a.svg", "<svg/>", "data:image/svg+xml;base64,PHN2Zy8+"},
      {"a.xpm", "/* XPM */", ""},  // not something the page shows
      {"empty.png", "", ""},       // nothing to show
      {"huge.png", std::string(600 * 1024, 'x'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BrowserPage::iconDataUrl(file(c.name, c.bytes)), c.want) << c.name;
  EXPECT_EQ(BrowserPage::iconDataUrl((dir_ / "missing.png").string()), "");
  EXPECT_EQ(BrowserPage::iconDataUrl(""), "");
}

TEST_F(BrowserPageTest, TheExtensionComesFromTheBundleForTheBrowsersFamily) {
  const std::string bundle = "/home/p/Applications/Veldway.app";
  const std::string resources = bundle + "/Contents/PlugIns/Veldway Extension.appex/Contents/Resources";
  // A chromium-family browser gets the unpacked extension folder. The installed and on flags pass
  // through unchanged, and an empty icon path gives an empty icon.
  auto page = BrowserPage::describe(BrowserPage::Facts{"Chromium", "chromium", "", false, true}, bundle);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->name, "Chromium");
  EXPECT_EQ(page->extensionSource, resources + "/chromium-extension");
  EXPECT_EQ(page->extensionInstalled, false);
  EXPECT_EQ(page->extensionOn, true);
  EXPECT_EQ(page->icon, "");
  // A firefox-family browser gets the .xpi package instead, and an unknown installed state stays
  // empty rather than becoming false.
  page =
      BrowserPage::describe(BrowserPage::Facts{"Firefox", "firefox", "", std::nullopt, std::nullopt}, bundle);
  EXPECT_EQ(page->extensionSource, resources + "/Veldway.xpi");
  EXPECT_FALSE(page->extensionInstalled.has_value());
  // No facts means no page at all.
  EXPECT_FALSE(BrowserPage::describe(std::nullopt, bundle));
}

}  // namespace
}  // namespace vw
