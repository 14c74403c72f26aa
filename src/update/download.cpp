/*
 * Performs two kinds of HTTP GET with libcurl, blocking the calling thread until each is over.
 * fetch gathers a small answer in memory through collect, while download_to streams a package to a
 * descriptor through to_file; both start from new_handle. The write callbacks stop a transfer by
 * returning 0 and leave the reason in Collect or Sink. That reason is looked at before curl's own
 * code, which would only speak of a write error.
 */
#include "update/download.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/build_info.h"
#include "base/handle.h"

namespace tavrine::update {
namespace {

using CurlEasy = CHandle<CURL, curl_easy_cleanup>;
// curl hands over at most 16 KiB at a time; each chunk we report becomes a progress event on
// the main thread, so pieces are gathered into chunks of 128 KiB, or whatever came within
// 100 ms on a slow line (a 50 MB package: about 400 events instead of 3,200).
constexpr std::size_t kChunkBytes = 128 * 1024;
constexpr auto kChunkPatience = std::chrono::milliseconds(100);

// `errbuf` needs CURL_ERROR_SIZE bytes and must live as long as the handle is used, since curl
// keeps the pointer. An empty handle means curl could not start.
CurlEasy new_handle(const std::string& url, const HttpSettings& settings, char* errbuf) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlEasy h(curl_easy_init());
  if (!h) return h;
  CURL* c = h.get();
  const char* protocols = settings.loopback_http ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects get the same limit as the first address, so an https download cannot be sent on to
  // plain http outside loopback mode.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Keeps curl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout.count()));
  // The temporary string may go after this call because curl copies string options.
  curl_easy_setopt(c, CURLOPT_USERAGENT, fmt::format("tavrine/{}", build::kVersion).c_str());
  // The loopback server is reached without a proxy; otherwise the empty string makes curl
  // disregard a no_proxy environment variable.
  curl_easy_setopt(c, CURLOPT_NOPROXY, settings.loopback_http ? "127.0.0.1" : "");
  return h;
}

std::string curl_error(CURLcode code, const char* errbuf) {
  // The buffer starts out zeroed and stays empty when curl has no details, so the general text for
  // the code steps in.
  return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}

struct Collect {
  std::string body;
  std::size_t max = 0;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<Collect*>(user);
  const std::size_t n = size * count;
  // A body of exactly `max` bytes still passes. Returning less than `n` makes curl abort the
  // transfer.
  if (c->body.size() + n > c->max) {
    c->too_large = true;
    return 0;
  }
  c->body.append(data, n);
  return n;
}

// State of one download, shared by download_to and to_file. It borrows the handle, the descriptor
// and the callback and closes none of them.
struct Sink {
  CURL* curl = nullptr;
  int fd = -1;
  std::uint64_t max = 0;
  std::uint64_t received = 0;
  const ChunkFn* on_chunk = nullptr;
  std::string error;
  std::size_t pending = 0;  // received but not reported yet
  std::optional<std::uint64_t> total;
  // Counts from the creation of the Sink, before connecting: if the server takes 300 ms to answer,
  // the first piece is reported at once, however small.
  std::chrono::steady_clock::time_point reported = std::chrono::steady_clock::now();

  void report() {
    if (pending == 0) return;
    if (*on_chunk) (*on_chunk)(pending, total);
    pending = 0;
    reported = std::chrono::steady_clock::now();
  }
};

std::size_t to_file(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  long status = 0;
  // Asked before anything is written, so the text of an error page never lands in the package
  // file.
  curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    s->error = fmt::format("the package server answered {}", status);
    return 0;
  }
  // Stays negative when the server announces no length; then only the running count below enforces
  // the limit.
  curl_off_t length = -1;
  curl_easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const std::optional<std::uint64_t> total =
      length >= 0 ? std::optional(static_cast<std::uint64_t>(length)) : std::nullopt;
  if ((total && *total > s->max) || s->received + n > s->max) {
    s->error = fmt::format("the package is larger than {} bytes", s->max);
    return 0;
  }
  for (std::size_t done = 0; done < n;) {
    // write may take only part of the data, so the loop goes on from `done` until the whole piece
    // is stored.
    const ssize_t w = ::write(s->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      s->error = std::string("cannot write the package: ") + std::strerror(errno);
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  s->received += n;
  s->pending += n;
  s->total = total;
  // On a fast line with pieces of 16 KiB, the eighth brings pending to 131,072 bytes and triggers
  // the report.
  if (s->pending >= kChunkBytes || std::chrono::steady_clock::now() - s->reported >= kChunkPatience) s->report();
  return n;
}

}  // namespace

// Any HTTP status counts as success here, redirects and errors included; the caller must check
// `status`.
Result<Fetched> fetch(const std::string& url, std::size_t max_bytes, const HttpSettings& settings) {
  char errbuf[CURL_ERROR_SIZE] = {};
  auto h = new_handle(url, settings, errbuf);
  if (!h) return Err("cannot start an HTTP request");
  Collect c;
  c.max = max_bytes;
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // Limits the whole request, connecting included, unlike the package download, which has no total
  // limit.
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, static_cast<long>(settings.manifest_timeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &c);
  const CURLcode rc = curl_easy_perform(h.get());
  if (c.too_large) return Err(fmt::format("the answer is larger than {} bytes", max_bytes));
  if (rc != CURLE_OK) return Err(curl_error(rc, errbuf));
  Fetched out;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(c.body);
  return out;
}

// Writes from the descriptor's current position and neither truncates, flushes nor closes it.
// After a failure the part already written stays there.
Status download_to(const std::string& url, int fd, std::uint64_t max_bytes, const ChunkFn& on_chunk,
                   const HttpSettings& settings) {
  char errbuf[CURL_ERROR_SIZE] = {};
  auto h = new_handle(url, settings, errbuf);
  if (!h) return Err("cannot start an HTTP request");
  Sink sink;
  sink.curl = h.get();
  sink.fd = fd;
  sink.max = max_bytes;
  sink.on_chunk = &on_chunk;
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L);
  // Only a stalled transfer is given up: with the defaults, one below 1024 bytes a second for 30
  // seconds. A large package on a slow line may take as long as it needs.
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_bytes);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.low_speed_time.count()));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, to_file);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(h.get());
  if (!sink.error.empty()) return Err(sink.error);
  if (rc != CURLE_OK) return Err(curl_error(rc, errbuf));
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // An empty answer never reached the write callback.
  if (status != 200) return Err(fmt::format("the package server answered {}", status));
  // Reports the rest that reached neither threshold, so the reported lengths add up to the bytes
  // received.
  sink.report();
  return {};
}

}  // namespace tavrine::update
