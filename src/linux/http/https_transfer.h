#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vw::http {

// Blocking HTTPS transfers from the open internet (the updater's appcast and
// archives), for a worker thread. Unlike the shared URL session, these go to
// any host, follow redirects and honour the person's proxy settings, but
// speak HTTPS only: a plain http:// address, or a redirect to one, is refused
// before anything is sent to it. Servers are checked against the system's CA
// store, or only against `caFile` when one is given.
struct HttpsOptions {
  std::string caFile;
  std::chrono::seconds connectTimeout{30};
  // A transfer that moves nothing for this long is given up.
  std::chrono::seconds stallTimeout{60};
  long maxRedirects = 5;
  // Checked while a transfer runs; once set, it ends with an error.
  const std::atomic<bool>* cancelled = nullptr;
};

bool isHttpsUrl(const std::string& url);

struct FetchedText {
  std::optional<std::string> body;  // absent on any failure
  std::string error;
};

// GETs a small document; one of more than `maxBytes` is refused.
FetchedText fetchHttps(const std::string& url, std::size_t maxBytes, const HttpsOptions& options);

// GETs exactly `length` bytes into `path` (created or replaced). A connection
// that drops part-way is picked up where it ended with a Range request, up to
// `attempts` times in all. A body longer or shorter than `length` is refused.
// `progress` gets the bytes received so far. Empty on success, else why not;
// on failure the file may hold a partial body for the caller to remove.
std::string downloadHttps(const std::string& url, const std::string& path, std::uint64_t length,
                          const std::function<void(std::uint64_t received)>& progress,
                          const HttpsOptions& options, int attempts = 5);

}  // namespace vw::http
