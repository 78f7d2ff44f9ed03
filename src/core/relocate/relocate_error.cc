/*
 * Builds the alert text and the log text for each RelocateError kind. The constructor keeps the
 * alert text, so what() returns it.
 */
#include "core/relocate/relocate_error.h"

namespace vw {

RelocateError::RelocateError(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {
  // Stored because what() hands out a pointer into this string. kind_ and path_ are already set
  // when this runs.
  description_ = localizedDescription();
}

std::string RelocateError::localizedDescription() const {
  switch (kind_) {
    case Kind::stillQuarantined:
      return "macOS still marks " + path_ +
             " as downloaded, so it would open from a temporary location again.";
    case Kind::untrusted:
      return path_ + " is not signed by Quillfern Labs, so Veldway left it alone.";
    case Kind::noOriginal:
      return "macOS opened Veldway from a temporary location and did not say where the app really is.";
  }
  // Reached only by a Kind value outside the three enumerators; gives an empty text.
  return {};
}

std::string RelocateError::debugDescription() const {
  switch (kind_) {
    case Kind::stillQuarantined:
      return "stillQuarantined(\"" + path_ + "\")";
    case Kind::untrusted:
      return "untrusted(\"" + path_ + "\")";
    case Kind::noOriginal:
      return "noOriginal";
  }
  return {};
}

}  // namespace vw
