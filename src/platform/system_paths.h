#pragma once

#include <string>

namespace vw {

// System locations the product uses, in one injected value. The defaults are
// the product's own; the Linux composition root points the tool and library
// paths at the stand-ins that ship with the build.
struct SystemPaths {
  std::string applicationsDir = "/Applications";
  std::string launchctl = "/bin/launchctl";
  std::string pgrep = "/usr/bin/pgrep";
  std::string codesign = "/usr/bin/codesign";
  std::string xattr = "/usr/bin/xattr";
  std::string sh = "/bin/sh";
  std::string open = "/usr/bin/open";
  std::string securityFramework = "/System/Library/Frameworks/Security.framework/Security";
  std::string safariApp = "/Applications/Safari.app";
};

}  // namespace vw
