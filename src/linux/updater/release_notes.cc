/*
 * Turns release-note HTML into Pango markup. Renderer::run first removes invalid UTF-8 and control
 * bytes, then walks the text. A '<' goes to tag(), which hands element names to element(); an '&'
 * is decoded by decodeEntity; any other byte goes to text(). Text collects in pending_ under the
 * current style counters, and flush() writes it as one escaped span whenever a tag or a line break
 * arrives, so spans never nest. A dropped element raises skipDepth_, which hides all text and
 * styling until its closing tag.
 */
#include "linux/updater/release_notes.h"

#include <cctype>
#include <cstdint>
#include <string_view>
#include <utility>

namespace vw::updater {
namespace {

// The cast to unsigned char keeps bytes at or above 0x80 valid for tolower. Only ASCII letters
// change, which is enough to match tag names without regard to case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  // NUL, values above the Unicode range and surrogate halves become U+FFFD, so every input yields
  // encodable UTF-8. For example, "&#0;" gives U+FFFD.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For example, U+00E9 (233) gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The entity at `at` ('&'), decoded into `out`; returns the position after
// it, or at + 1 (and a literal '&') when it is not one we know.
size_t decodeEntity(const std::string& s, size_t at, std::string& out) {
  const size_t semi = s.find(';', at);
  // The ';' must come within 10 bytes of the '&'. Otherwise a literal '&' is written and scanning
  // resumes on the next byte, so "AT&T" stays as written.
  if (semi == std::string::npos || semi - at > 10) {
    out += '&';
    return at + 1;
  }
  const std::string name = s.substr(at + 1, semi - at - 1);
  if (!name.empty() && name[0] == '#') {
    // For example, "#x2014" sets hex and leaves the digits "2014".
    const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    const std::string digits = name.substr(hex ? 2 : 1);
    if (digits.empty() ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
      out += '&';
      return at + 1;
    }
    // Only the first 7 digits are parsed, which keeps the value in range for stoul. For example,
    // "#12345678" parses 1234567, which is above 0x10FFFF and so becomes U+FFFD.
    appendUtf8(out, static_cast<std::uint32_t>(std::stoul(digits.substr(0, 7), nullptr, hex ? 16 : 10)));
    return semi + 1;
  }
  static const struct {
    const char* name;
    const char* text;
  } kNamed[] = {{"amp", "&"},         {"lt", "<"},         {"gt", ">"},         {"quot", "\""},
                {"apos", "'"},        {"nbsp", "\u00a0"},  {"ndash", "\u2013"}, {"mdash", "\u2014"},
                {"hellip", "\u2026"}, {"rsquo", "\u2019"}, {"lsquo", "\u2018"}, {"ldquo", "\u201c"},
                {"rdquo", "\u201d"},  {"bull", "\u2022"},  {"copy", "\u00a9"}};
  // Names match case-sensitively, so "&AMP;" falls through to a literal '&'.
  for (const auto& e : kNamed) {
    if (name == e.name) {
      out += e.text;
      return semi + 1;
    }
  }
  out += '&';
  return at + 1;
}

// Drops bytes that are not valid UTF-8 (Pango refuses such markup).
std::string validUtf8(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4. A stray continuation byte or 0xF8 and above gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    // Each following byte must have the form 10xxxxxx.
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // Bytes below 0x20 other than newline and tab are dropped even though they are valid. A bad
    // byte skips only itself, so the valid text after it is kept.
    if (ok && (c >= 0x20 || c == '\n' || c == '\t')) out.append(s, i, n);
    i += ok ? n : 1;
  }
  return out;
}

// Every style field counts open tags, so "<b><b>" needs two closing tags before bold ends.
class Renderer {
 public:
  std::string run(const std::string& input) {
    const std::string html = validUtf8(input);
    for (size_t i = 0; i < html.size();) {
      if (html[i] == '<') {
        // Tags are still parsed inside a dropped element, so that its closing tag can be seen.
        i = tag(html, i);
      } else if (skipDepth_ > 0) {
        ++i;
      } else if (html[i] == '&') {
        std::string decoded;
        i = decodeEntity(html, i, decoded);
        text(decoded);
      } else {
        // A multi-byte character arrives here one byte at a time, and its bytes are rejoined in
        // pending_.
        text(std::string(1, html[i]));
        ++i;
      }
    }
    // The last flush writes any text still pending. Trailing newlines are then removed, so the
    // output ends at its last text.
    flush();
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    return out_;
  }

 private:
  // Returns the position after the tag (or comment) that starts at `at`.
  size_t tag(const std::string& s, size_t at) {
    // A comment is skipped whole. An unterminated comment consumes the rest of the input.
    if (s.compare(at, 4, "<!--") == 0) {
      const size_t end = s.find("-->", at + 4);
      return end == std::string::npos ? s.size() : end + 3;
    }
    // Find the closing '>' outside quoted attribute values.
    size_t i = at + 1;
    char quote = 0;
    // Quotes are tracked so that a '>' inside a value such as title="a>b" does not end the tag. A
    // tag with no '>' runs to the end of the input.
    for (; i < s.size(); ++i) {
      if (quote) {
        if (s[i] == quote) quote = 0;
      } else if (s[i] == '"' || s[i] == '\'') {
        quote = s[i];
      } else if (s[i] == '>') {
        break;
      }
    }
    const size_t end = i < s.size() ? i + 1 : s.size();
    std::string_view body(s.data() + at + 1, (i < s.size() ? i : s.size()) - at - 1);
    const bool closing = !body.empty() && body[0] == '/';
    if (closing) body.remove_prefix(1);
    size_t n = 0;
    while (n < body.size() && std::isalnum(static_cast<unsigned char>(body[n]))) ++n;
    if (n == 0) {
      // "<" that opens no tag ("a < b"): shown as written.
      if (skipDepth_ == 0 && !closing) text("<");
      // Only the '<' is consumed, so the bytes after it are read again as text.
      return at + 1;
    }
    element(lower(body.substr(0, n)), closing);
    return end;
  }

  void element(const std::string& name, bool closing) {
    // Dropped elements are counted, so nested ones such as <svg><svg></svg></svg> balance. A stray
    // closing tag at depth 0 is ignored.
    static const char* const kDropped[] = {"script",   "style", "head",  "title",    "iframe",   "object",
                                           "embed",    "svg",   "math",  "template", "noscript", "select",
                                           "textarea", "video", "audio", "canvas"};
    for (const char* dropped : kDropped) {
      if (name == dropped) {
        if (closing) {
          if (skipDepth_ > 0) --skipDepth_;
        } else {
          ++skipDepth_;
        }
        return;
      }
    }
    // Inside a dropped element, other tags change nothing.
    if (skipDepth_ > 0) return;
    // A space before a styled run stays outside its style.
    if (pendingSpace_ && !atLineStart_ && pre_ == 0) {
      pending_ += ' ';
      pendingSpace_ = false;
    }
    flush();
    const int step = closing ? -1 : 1;
    // Counters stop at zero, so a stray closing tag such as </b> cannot cancel a later opening
    // one.
    auto adjust = [step](int& depth) { depth = depth + step < 0 ? 0 : depth + step; };
    if (name == "b" || name == "strong") {
      adjust(bold_);
    } else if (name == "i" || name == "em" || name == "cite") {
      adjust(italic_);
    } else if (name == "code" || name == "tt" || name == "kbd" || name == "samp") {
      adjust(mono_);
    } else if (name == "pre") {
      adjust(mono_);
      adjust(pre_);
      // Both <pre> and </pre> start a new paragraph.
      paragraph();
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      adjust(heading_);
      paragraph();
    } else if (name == "br") {
      newline();
    } else if (name == "li") {
      // A closing </li> does nothing; the next item or block starts its own line.
      if (!closing) {
        flush();
        if (!out_.empty() && out_.back() != '\n') newline();
        pendingSpace_ = false;
        // The bullet goes straight to out_, past pending_, so it is never inside a style span.
        // Tags not listed here, such as <a> or <span>, only flush, so links keep just their text.
        out_ += "\u2022 ";
        atLineStart_ = false;
      }
    } else if (name == "p" || name == "div" || name == "ul" || name == "ol" || name == "blockquote" ||
               name == "table" || name == "section" || name == "article" || name == "dl") {
      paragraph();
    } else if (name == "tr" || name == "dt" || name == "dd" || name == "hr") {
      newline();
    }
  }

  // Trailing spaces in the current text are removed before the break.
  void newline() {
    trimPendingSpace();
    flush();
    out_ += '\n';
    atLineStart_ = true;
    pendingSpace_ = false;
  }
  void paragraph() {
    trimPendingSpace();
    flush();
    // At the very start of the output nothing is added, so the result never begins with blank
    // lines.
    if (out_.empty()) return;
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    out_ += "\n\n";
    atLineStart_ = true;
    pendingSpace_ = false;
  }

  // In pre text, whitespace is kept as written, except CR. Elsewhere, a run of whitespace
  // collapses into the pendingSpace_ flag, which becomes a single space only before the next
  // visible character and never at the start of a line. For example, "a \n  b" gives "a b".
  void text(const std::string& t) {
    std::string run;
    for (char c : t) {
      const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f';
      if (pre_ > 0) {
        if (c == '\r') continue;
        run += c;
        continue;
      }
      if (space) {
        pendingSpace_ = true;
        continue;
      }
      // The first branch handles a space carried over from an earlier call, which is dropped at
      // the start of a line. The second branch handles a space inside this call's run.
      if (pendingSpace_ && !atLineStart_ && run.empty())
        run += ' ';
      else if (pendingSpace_ && !run.empty())
        run += ' ';
      pendingSpace_ = false;
      run += c;
    }
    if (run.empty()) return;
    atLineStart_ = false;
    pending_ += run;
  }

  // Only unwritten text in pending_ is trimmed; out_ is left alone.
  void trimPendingSpace() {
    if (pre_ == 0)
      while (!pending_.empty() && pending_.back() == ' ') pending_.pop_back();
  }

  // Writes the text gathered under the current style.
  void flush() {
    // The five characters that are significant in markup are escaped again, so a decoded
    // "&lt;script" comes out as literal text and never as a tag.
    if (pending_.empty()) return;
    const std::string plain = std::exchange(pending_, {});
    std::string escaped;
    for (char c : plain) {
      switch (c) {
        case '&':
          escaped += "&amp;";
          break;
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        case '"':
          escaped += "&quot;";
          break;
        case '\'':
          escaped += "&#39;";
          break;
        default:
          escaped += c;
      }
    }
    // Each run carries all of its style in one span, so the markup is
    // balanced however the HTML nests (or fails to).
    std::string attributes;
    // A heading is both bold and large.
    if (bold_ > 0 || heading_ > 0) attributes += " weight=\"bold\"";
    if (italic_ > 0) attributes += " style=\"italic\"";
    if (mono_ > 0) attributes += " font_family=\"monospace\"";
    if (heading_ > 0) attributes += " size=\"large\"";
    if (attributes.empty()) {
      out_ += escaped;
    } else {
      out_ += "<span" + attributes + ">" + escaped + "</span>";
    }
  }

  std::string out_;
  std::string pending_;  // text not yet written, all in the current style
  // This counts the dropped elements that are open; above zero, text and styles are hidden.
  int skipDepth_ = 0;
  int bold_ = 0, italic_ = 0, mono_ = 0, heading_ = 0, pre_ = 0;
  // This is true at the start and after each break; it suppresses leading spaces.
  bool atLineStart_ = true;
  // Whitespace has been seen but not yet written.
  bool pendingSpace_ = false;
};

}  // namespace

// A fresh Renderer is made for each call, so no state carries over from one set of notes to the
// next.
std::string releaseNotesMarkup(const std::string& html) { return Renderer().run(html); }

}  // namespace vw::updater
