// The Veldway Extension native-messaging host: the composition root that
// wires the extension's native handler to standard input and output.

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/extension/operating_system_version.h"
#include "core/extension/safari_web_extension_handler.h"
#include "extension/byte_stream.h"
#include "extension/native_messaging_host.h"
#include "extension/syslog_log.h"

namespace {

constexpr const char* kUsage =
    "Usage: Veldway Extension [--platform-version X.Y[.Z]] [--envelope] [CALLER-ARGUMENTS...]\n"
    "\n"
    "Native-messaging host of the Veldway browser extension. It stands in for the\n"
    "app extension runtime: each message on standard input (a 4-byte length in\n"
    "native byte order, then that many bytes of UTF-8 JSON, at most 1 MiB) is\n"
    "handed to the extension's native handler, which logs it to syslog and answers\n"
    "{\"echo\": message} on standard output, framed the same way.\n"
    "\n"
    "  --platform-version V  the system version the handler runs on (default 14.0);\n"
    "                        below 14.0 the profile is delivered under \"profile\"\n"
    "  --envelope            each message is {\"message\": any, \"profile\": \"UUID\"}\n"
    "                        instead of the extension's message itself\n"
    "  --help                this text\n"
    "\n"
    "Arguments not starting with \"--\" are ignored: browsers pass the calling\n"
    "extension's origin or the manifest path there.\n";

}  // namespace

int main(int argc, char** argv) {
  vw::NativeHostOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--envelope") {
      options.envelope = true;
    } else if (arg == "--platform-version" || arg.starts_with("--platform-version=")) {
      std::string_view value;
      if (arg == "--platform-version") {
        if (i + 1 >= argc) {
          std::fputs("Veldway Extension: --platform-version needs a value\n", stderr);
          return 2;
        }
        value = argv[++i];
      } else {
        value = arg.substr(std::strlen("--platform-version="));
      }
      auto version = vw::OperatingSystemVersion::parse(value);
      if (!version) {
        std::fprintf(stderr, "Veldway Extension: not a version: %.*s\n", static_cast<int>(value.size()),
                     value.data());
        return 2;
      }
      options.platformVersion = *version;
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr, "Veldway Extension: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }

  // A browser that goes away closes our output; that must end the host with
  // an error from write(), not kill it with a signal.
  signal(SIGPIPE, SIG_IGN);

  openlog("Veldway Extension", LOG_PID, LOG_USER);
  // The product's line is logged at the platform's default level: persisted
  // and shown without asking for more detail, yet no error. Among syslog's
  // priorities that is LOG_NOTICE ("normal but significant"); LOG_INFO is
  // commonly filtered out, LOG_WARNING and above claim a fault.
  vw::SyslogLog messageLog("Veldway Extension", LOG_NOTICE);
  // Refused input is the caller's fault, worth a warning.
  vw::SyslogLog diagnostics("Veldway Extension", LOG_WARNING);

  vw::SafariWebExtensionHandler handler(messageLog, options.platformVersion);
  vw::NativeMessagingHost host(handler, diagnostics, options);
  vw::FdSource input(STDIN_FILENO);
  vw::FdSink output(STDOUT_FILENO);
  int status = host.serve(input, output);
  closelog();
  return status;
}
