// Release notes from a feed, as the text the offer window shows.
#include "linux/updater/release_notes.h"

#include <gtest/gtest.h>

namespace vw::test {
namespace {

// One row of the table: a name that becomes the test's suffix, the feed's HTML as it arrives, and
// the exact markup the offer window is expected to receive.
struct NotesCase {
  const char* name;
  const char* html;
  const char* markup;
};

// Parameterized over NotesCase, so each value in the list below runs RendersAsSafeMarkup once
// under its own name.
class ReleaseNotesTest : public ::testing::TestWithParam<NotesCase> {};

TEST_P(ReleaseNotesTest, RendersAsSafeMarkup) {
  // An exact string comparison, so every space, newline and bullet counts; for example, a list
  // renders as a bullet (U+2022), a space and the item text, with items joined by single newlines
  // and blocks separated by a blank line.
  EXPECT_EQ(updater::releaseNotesMarkup(GetParam().html), GetParam().markup);
}

// The rows pin these rules: text whitespace collapses to single spaces and is trimmed, but pre
// keeps its lines. Script, style, img and iframe content vanishes, and links keep only their text.
// Entities are decoded and then escaped again, and an unknown entity keeps its escaped ampersand.
// Tags left open are closed and reopened so spans stay nested, and stray closers are ignored. An
// unclosed comment hides the rest. Invalid UTF-8 bytes are dropped, and the spaces around them
// merge into one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseNotesTest,
    ::testing::Values(
        NotesCase{"PlainText", "Faster start", "Faster start"},
        NotesCase{"WhitespaceCollapses", "  Faster\n\t  start  ", "Faster start"},
        NotesCase{"ParagraphsAndList", "<h2>New</h2><p>Two fixes:</p><ul><li>one</li><li>two</li></ul>",
                  "<span weight=\"bold\" size=\"large\">New</span>\n\nTwo fixes:\n\n\u2022 one\n\u2022 two"},
        NotesCase{"Styles", "<b>bold</b> <i>it</i> <code>x</code>",
                  "<span weight=\"bold\">bold</span> <span style=\"italic\">it</span> "
                  "<span font_family=\"monospace\">x</span>"},
        NotesCase{"ScriptsAndStylesDropped",
                  "<script>alert(1)</script><style>p{}</style>Text<script src=\"https://x/a.js\"></script>",
                  "Text"},
        NotesCase{"RemoteContentDropped",
                  "<img src=\"https://tracker.example/p.gif\"><iframe src=\"https://x\">in</iframe>Done",
                  "Done"},
        NotesCase{"LinksKeepOnlyText", "<a href=\"javascript:alert(1)\" onclick=\"x()\">notes</a>", "notes"},
        NotesCase{"AttributeWithAngleBracket", "<p title=\"a>b\">ok</p>", "ok"},
        NotesCase{"EntitiesDecodedAndEscapedAgain", "a &lt;b&gt; &amp; &#233; &#x41; &bogus; 1 < 2",
                  "a &lt;b&gt; &amp; \u00e9 A &amp;bogus; 1 &lt; 2"},
        NotesCase{"MarkupInTextIsEscaped", "&lt;span foreground=\"red\"&gt;",
                  "&lt;span foreground=&quot;red&quot;&gt;"},
        NotesCase{"UnbalancedTagsStayBalanced", "<b><i>x</b>y</i>z</b></b>w",
                  "<span weight=\"bold\" style=\"italic\">x</span><span style=\"italic\">y</span>zw"},
        NotesCase{"UnclosedComment", "a<!-- never closed", "a"},
        NotesCase{"InvalidUtf8Dropped", "caf\xc3\xa9 \xff\xfe ok", "caf\u00e9 ok"},
        NotesCase{"PreformattedKeepsLines", "<pre>a\n  b</pre>",
                  "<span font_family=\"monospace\">a\n  b</span>"},
        NotesCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vw::test
