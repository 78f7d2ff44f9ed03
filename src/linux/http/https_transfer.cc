/*
 * Runs blocking HTTPS GETs with libcurl's easy interface, using one handle per transfer. Both
 * entry points reject non-https addresses, initialise curl once, and apply the shared settings in
 * configure before adding their own size cap and write callback. fetchHttps collects a capped body
 * in memory through a TextSink. downloadHttps streams into a file through a FileSink that outlives
 * each attempt, so a retry can resume from the bytes already written. Failures become short texts
 * through describe, with cancellation and size overruns reported ahead of curl's own message.
 */
#include "linux/http/https_transfer.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

namespace vw::http {
namespace {

// curl_global_init must run before any handle is made and must not be raced; call_once makes
// concurrent workers share that one call.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Progress callback: a nonzero return makes curl abort the transfer, so a set flag ends it at the
// next progress tick; a null flag never stops it.
int stopWhenCancelled(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::atomic<bool>*>(data);
  return cancelled && cancelled->load() ? 1 : 0;
}

// Owns the easy handle of one transfer; errorText must live as long as the handle because
// configure hands it to curl as its error buffer.
struct Easy {
  CURL* handle = curl_easy_init();
  char errorText[CURL_ERROR_SIZE] = {};
  ~Easy() {
    if (handle) curl_easy_cleanup(handle);
  }
};

void configure(Easy& easy, const std::string& url, const HttpsOptions& options) {
  CURL* h = easy.handle;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.maxRedirects);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connectTimeout.count()));
  // With the next option, this aborts a transfer that stays below one byte per second for
  // stallTimeout seconds, 60 by default.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallTimeout.count()));
  // An HTTP status of 400 or more becomes a transfer error instead of an error page written into
  // the body.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Veldway updater");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy.errorText);
  // Progress must be switched on, or curl never calls stopWhenCancelled.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &stopWhenCancelled);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, options.cancelled);
}

std::string describe(const Easy& easy, CURLcode result, const HttpsOptions& options) {
  // Cancellation is checked first so the abort it causes is reported as such rather than as curl's
  // callback error.
  if (options.cancelled && options.cancelled->load()) return "cancelled";
  if (result == CURLE_UNSUPPORTED_PROTOCOL) return "only https:// addresses are fetched";
  return easy.errorText[0] ? easy.errorText : curl_easy_strerror(result);
}

struct TextSink {
  std::string body;
  std::size_t max = 0;
  bool tooLong = false;
};

// Write callback that accepts a chunk only if the body stays within max; body never exceeds max,
// so the subtraction cannot wrap. With max 100, a 90-byte body and a 20-byte chunk, 20 > 10, so it
// returns 0, curl stops, and tooLong lets the caller report the size.
size_t appendText(char* data, size_t size, size_t count, void* userData) {
  auto& sink = *static_cast<TextSink*>(userData);
  const size_t n = size * count;
  if (n > sink.max - sink.body.size()) {
    sink.tooLong = true;
    return 0;
  }
  sink.body.append(data, n);
  return n;
}

struct FileSink {
  std::FILE* file = nullptr;
  std::uint64_t received = 0;
  std::uint64_t length = 0;
  bool tooLong = false;
  bool writeFailed = false;
  const std::function<void(std::uint64_t)>* progress = nullptr;
};

// Like appendText, but bounded by the promised length and counted in received, which carries over
// between attempts; a short fwrite also returns 0 to stop curl, and writeFailed records why.
size_t appendFile(char* data, size_t size, size_t count, void* userData) {
  auto& sink = *static_cast<FileSink*>(userData);
  const size_t n = size * count;
  if (n > sink.length - sink.received) {
    sink.tooLong = true;
    return 0;
  }
  if (std::fwrite(data, 1, n, sink.file) != n) {
    sink.writeFailed = true;
    return 0;
  }
  sink.received += n;
  if (*sink.progress) (*sink.progress)(sink.received);
  return n;
}

// Failures after which the rest of the body is worth asking for again.
bool connectionDropped(CURLcode result) {
  switch (result) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool isHttpsUrl(const std::string& url) {
  static const std::string scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

FetchedText fetchHttps(const std::string& url, std::size_t maxBytes, const HttpsOptions& options) {
  if (!isHttpsUrl(url)) return {std::nullopt, "not an https:// address: " + url};
  initCurlOnce();
  Easy easy;
  if (!easy.handle) return {std::nullopt, "cannot start a transfer"};
  configure(easy, url, options);
  TextSink sink;
  sink.max = maxBytes;
  // curl refuses up front a body whose announced size exceeds maxBytes; appendText still catches
  // one sent without a declared size.
  curl_easy_setopt(easy.handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, &appendText);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &sink);
  // A document this small never takes long: bound the whole transfer.
  curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT, static_cast<long>(2 * options.stallTimeout.count()));
  const CURLcode result = curl_easy_perform(easy.handle);
  // The size check comes first so a chunk refused by appendText, which curl reports as a write
  // error, is named as a size problem.
  if (sink.tooLong || result == CURLE_FILESIZE_EXCEEDED)
    return {std::nullopt, "larger than " + std::to_string(maxBytes) + " bytes"};
  if (result != CURLE_OK) return {std::nullopt, describe(easy, result, options)};
  return {std::move(sink.body), {}};
}

std::string downloadHttps(const std::string& url, const std::string& path, std::uint64_t length,
                          const std::function<void(std::uint64_t)>& progress, const HttpsOptions& options,
                          int attempts) {
  if (!isHttpsUrl(url)) return "not an https:// address: " + url;
  initCurlOnce();
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return "cannot write " + path;
  FileSink sink;
  sink.file = file.get();
  sink.length = length;
  sink.progress = &progress;
  std::string error;
  // Each attempt gets a fresh handle but the same file and sink, so bytes from a dropped attempt
  // stay written.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    Easy easy;
    if (!easy.handle) return "cannot start a transfer";
    configure(easy, url, options);
    curl_easy_setopt(easy.handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, &appendFile);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &sink);
    // With 4000 of 10000 bytes received, the next request starts at byte 4000, and appendFile
    // still admits only the remaining 6000.
    if (sink.received > 0)
      curl_easy_setopt(easy.handle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(sink.received));
    const CURLcode result = curl_easy_perform(easy.handle);
    if (sink.tooLong || result == CURLE_FILESIZE_EXCEEDED)
      return "the archive is larger than the " + std::to_string(length) + " bytes the appcast promises";
    if (sink.writeFailed) return "cannot write " + path;
    if (result == CURLE_OK) {
      if (std::fflush(file.get()) != 0) return "cannot write " + path;
      // A transfer that ended without error but short is still refused.
      if (sink.received != length)
        return "the archive has " + std::to_string(sink.received) + " bytes, not the " +
               std::to_string(length) + " the appcast promises";
      return {};
    }
    error = describe(easy, result, options);
    // A cancelled transfer is never retried.
    if (options.cancelled && options.cancelled->load()) return error;
    if (result == CURLE_RANGE_ERROR) {
      // The server cannot resume: start over.
      if (std::fflush(file.get()) != 0 || !std::freopen(path.c_str(), "wb", file.get())) {
        // freopen has already closed the stream even though it failed, so the pointer is released
        // rather than closed again by the deleter.
        file.release();
        return "cannot write " + path;
      }
      sink.received = 0;
      continue;
    }
    // Only the failures connectionDropped lists are retried; any other ends the download at once,
    // and when attempts run out the last error is returned.
    if (!connectionDropped(result)) return error;
  }
  return error;
}

}  // namespace vw::http
