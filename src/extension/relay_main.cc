// The Veldway extension's control relay: a native-messaging host that passes
// the extension's requests on to the helper's control interface. Browsers
// start it only for the extensions its manifest names, so no web page and no
// other extension can reach the helper through it.

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "extension/byte_stream.h"
#include "extension/control_relay.h"
#include "extension/native_messaging.h"
#include "extension/syslog_log.h"
#include "linux/http/curl_http_client.h"
#include "linux/net/socket_owner.h"
#include "linux/runtime/glib_executor.h"

namespace {

using nlohmann::json;
using vw::native_messaging::Frame;

constexpr const char* kUsage =
    "Usage: Veldway Control [CALLER-ARGUMENTS...]\n"
    "\n"
    "Native-messaging host of the Veldway browser extension that relays its\n"
    "requests to the Veldway helper on 127.0.0.1 (ports 8770-8789). Each message\n"
    "on standard input (a 4-byte length in native byte order, then UTF-8 JSON) is\n"
    "{\"id\", \"method\", \"path\", \"body\"?}; only the helper's status, providers,\n"
    "add, remove, up, open-options and providers/add, /remove and /check requests\n"
    "and the engine's PAC are relayed.\n"
    "Each reply goes to standard output, framed the same way.\n"
    "\n"
    "Arguments are ignored: browsers pass the calling extension's origin or the\n"
    "manifest path there.\n"
    "\n"
    "SIGUSR1 asks the extension to show its own page in the browser's extension\n"
    "settings: the message {\"event\": \"openExtensionSettings\"} goes out unasked.\n"
    "SIGUSR2 asks it to open a web page once its routes are up to date: the\n"
    "address is read (and removed) from $HOME/.veldway/relay/PID.open, PID being\n"
    "this relay's, and {\"event\": \"open\", \"url\": ...} goes out unasked.\n";

// Replies and the unasked settings request come from two threads; a frame
// goes out whole.
std::mutex outputMutex;

bool send(vw::ByteSink& output, vw::Log& log, const json& reply) {
  auto frame = vw::native_messaging::encodeFrame(reply);
  if (!frame)
    frame = vw::native_messaging::encodeFrame(
        json{{"id", reply.value("id", json())}, {"status", 0}, {"error", "reply too large"}});
  std::lock_guard lock(outputMutex);
  if (output.write(*frame)) return true;
  log.line("Control relay: the browser closed the channel");
  return false;
}

// The page the application asked this relay to open, taken from its request
// file. Only a plain http(s) address is passed on.
std::optional<std::string> takeOpenRequest() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  const std::string path = std::string(home) + "/.veldway/relay/" + std::to_string(getpid()) + ".open";
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string url(8192 + 1, '\0');
  in.read(url.data(), static_cast<std::streamsize>(url.size()));
  url.resize(static_cast<std::size_t>(in.gcount()));
  in.close();
  ::unlink(path.c_str());
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  if (url.size() > 8192) return std::nullopt;
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return std::nullopt;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  return url;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // SIGUSR1 and SIGUSR2 are taken by one thread that waits for them; blocked
  // before any other thread exists, so that none of them gets one instead.
  sigset_t settingsSignal;
  sigemptyset(&settingsSignal);
  sigaddset(&settingsSignal, SIGUSR1);
  sigaddset(&settingsSignal, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &settingsSignal, nullptr);
  openlog("Veldway Control", LOG_PID, LOG_USER);
  vw::SyslogLog diagnostics("Veldway Control", LOG_WARNING);
  vw::FdSink output(STDOUT_FILENO);
  // SIGUSR1: the person asks for the extension's settings, and only the
  // extension can open that page in Chromium. SIGUSR2: the application opens
  // a page (a site just chosen) through the extension, which first brings
  // its routes up to date, so that the page never loads before they name it.
  std::thread([&output, &diagnostics, settingsSignal] {
    for (;;) {
      int received = 0;
      if (sigwait(&settingsSignal, &received) != 0) return;
      if (received == SIGUSR1) {
        send(output, diagnostics, json{{"event", "openExtensionSettings"}});
      } else if (auto url = takeOpenRequest()) {
        send(output, diagnostics, json{{"event", "open"}, {"url", *url}});
      } else {
        diagnostics.line("Control relay: asked to open a page, but no usable address was left for it");
      }
    }
  }).detach();

  vw::GlibExecutor executor;
  int status = 0;
  {
    vw::CurlHttpClient http(executor);
    vw::ControlRelay relay(
        [&http](vw::HttpRequest request) {
          std::promise<vw::HttpResponse> done;
          auto reply = done.get_future();
          http.send(std::move(request),
                    [&done](vw::HttpResponse response) { done.set_value(std::move(response)); });
          return reply.get();
        },
        [](int port) -> std::optional<std::string> {
          // A port nobody holds is harmless here: nothing answers there.
          const auto owner = vw::net::loopbackPortOwner(static_cast<std::uint16_t>(port));
          if (owner.kind == vw::net::PortOwner::Kind::Nobody) return std::nullopt;
          const std::string why = vw::net::distrustReason(owner, static_cast<std::uint16_t>(port));
          return why.empty() ? std::nullopt : std::optional<std::string>(why);
        });
    vw::RelayLogGate logGate;

    vw::FdSource input(STDIN_FILENO);
    vw::native_messaging::FrameReader reader(input);
    for (bool serving = true; serving;) {
      Frame frame = reader.next();
      switch (frame.status) {
        case Frame::Status::EndOfInput:
          serving = false;
          continue;
        case Frame::Status::Message:
          break;
        default:
          // Past a broken frame nothing can be trusted to be a message boundary.
          diagnostics.line("Control relay: broken native-messaging input; stopping");
          send(output, diagnostics, json{{"id", nullptr}, {"status", 0}, {"error", "broken input"}});
          status = 1;
          serving = false;
          continue;
      }
      auto decoded = vw::native_messaging::decodeMessage(frame.body);
      json reply = decoded.value ? relay.handle(*decoded.value)
                                 : json{{"id", nullptr}, {"status", 0}, {"error", decoded.error}};
      if (auto line = logGate.lineFor(reply, vw::RelayLogGate::Clock::now())) diagnostics.line(*line);
      if (!send(output, diagnostics, reply)) {
        status = 1;
        serving = false;
      }
    }
  }
  closelog();
  return status;
}
