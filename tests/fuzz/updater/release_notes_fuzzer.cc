// libFuzzer target for release notes from a feed: whatever HTML an appcast
// carries, the text the offer window shows is valid UTF-8 and well-formed
// markup made only of our own spans and the five escapes, so no tag or
// attribute of the input ever reaches the label.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "linux/updater/release_notes.h"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "release notes fuzzer: %s\n", what);
    std::abort();
  }
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.substr(0, p.size()) == p) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string html(reinterpret_cast<const char*>(data), size);
  const std::string markup = vw::updater::releaseNotesMarkup(html);
  check(validUtf8(markup), "the markup is not valid UTF-8");
  int depth = 0;
  for (size_t i = 0; i < markup.size(); ++i) {
    const std::string_view rest = std::string_view(markup).substr(i);
    if (markup[i] == '<') {
      if (rest.substr(0, 7) == "</span>") {
        check(--depth >= 0, "a span closes that never opened");
      } else {
        check(depth == 0, "spans nest");
        check(startsWithAny(rest, {"<span weight=\"bold\"", "<span style=\"italic\"",
                                   "<span font_family=", "<span size="}),
              "a tag that is not one of ours");
        ++depth;
      }
      i = markup.find('>', i);
      check(i != std::string::npos, "a tag does not end");
    } else if (markup[i] == '&') {
      check(startsWithAny(rest, {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"}), "a bare ampersand");
    } else {
      check(markup[i] != '>', "a bare '>'");
    }
  }
  check(depth == 0, "a span is left open");
  return 0;
}
