#pragma once

#include <string>

namespace vw::updater {

// Release notes come from the feed as HTML. They are shown as text, never
// as a web page: nothing in them can run or load anything. This turns the
// HTML into Pango markup with a small set of styles (bold, italic,
// monospace, headings as bold larger text, paragraphs, line breaks, list
// bullets); every other tag is dropped with its attributes, the contents of
// script, style, head and embedded-content elements are dropped whole, links
// keep only their text, and entities are decoded and the text escaped again.
// The result always parses as markup, whatever the input.
std::string releaseNotesMarkup(const std::string& html);

}  // namespace vw::updater
