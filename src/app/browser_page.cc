/*
 * Turns what the application knows of a browser into the wizard page's PageBrowser. The name,
 * family and extension flags are copied as they are, the icon becomes an inline data: URL, and the
 * extension source is built from the bundle path and the family. An icon value without a slash is
 * first looked up in the default GTK icon theme, and the file it names is read and base64-encoded.
 */
#include "app/browser_page.h"

#include <gtk/gtk.h>

namespace vw {
namespace {

// An icon is shown at 20 pixels; anything this large is not an icon.
constexpr gsize kMaxIconBytes = 512 * 1024;

// The size check comes first, so the start offset given to compare cannot wrap below zero.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string themeIconPath(const std::string& name) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return {};
  // Forcing the size at 48 gives a file for that size where the theme has one; only its path is
  // kept, and the info object is released right after.
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name.c_str(), 48, GTK_ICON_LOOKUP_FORCE_SIZE);
  if (!info) return {};
  const gchar* file = gtk_icon_info_get_filename(info);
  std::string path = file ? file : "";
  g_object_unref(info);
  return path;
}

}  // namespace

std::string BrowserPage::extensionSource(const std::string& bundlePath, const std::string& family) {
  const std::string resources = bundlePath + "/" + kExtensionResources;
  if (family == "chromium") return resources + "/chromium-extension";
  if (family == "firefox") return resources + "/Veldway.xpi";
  // Any other family gets an empty source, so the page has no extension to offer.
  return {};
}

std::string BrowserPage::iconDataUrl(const std::string& icon) {
  if (icon.empty()) return {};
  // A value with a slash is used as a path as it stands. A theme name that cannot be found gives
  // an empty path, which ends in no known suffix and so returns empty.
  const std::string path = icon.find('/') == std::string::npos ? themeIconPath(icon) : icon;
  std::string mime;
  if (endsWith(path, ".png"))
    mime = "image/png";
  else if (endsWith(path, ".svg"))
    mime = "image/svg+xml";
  else if (endsWith(path, ".ico"))
    mime = "image/x-icon";
  else
    return {};
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &data, &size, nullptr)) return {};
  std::string url;
  // An empty file, or one over 512 KiB (524288 bytes), yields an empty URL; the read buffer is
  // freed in both cases.
  if (size > 0 && size <= kMaxIconBytes) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(data), size);
    url = "data:" + mime + ";base64," + encoded;
    g_free(encoded);
  }
  g_free(data);
  return url;
}

std::optional<PageBrowser> BrowserPage::describe(const std::optional<Facts>& facts,
                                                 const std::string& bundlePath) {
  if (!facts) return std::nullopt;
  PageBrowser page;
  page.name = facts->name;
  page.family = facts->family;
  page.icon = iconDataUrl(facts->icon);
  page.extensionInstalled = facts->extensionInstalled;
  page.extensionOn = facts->extensionOn;
  page.extensionSource = extensionSource(bundlePath, facts->family);
  return page;
}

}  // namespace vw
