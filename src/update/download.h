#pragma once
// The updater's two HTTP requests over libcurl: the manifest (small, no redirects) and the
// package, streamed into a file with a callback per received chunk.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace tavrine::update {

struct HttpSettings {
  bool loopback_http = false;  // tests only: plain http to 127.0.0.1
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds manifest_timeout{30};
  // A download slower than this many bytes a second for `low_speed_time` is given up.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
};

struct Fetched {
  long status = 0;
  std::string body;
};

// GET without following redirects; the body is capped at `max_bytes`.
Result<Fetched> fetch(const std::string& url, std::size_t max_bytes, const HttpSettings& settings);

// Each received chunk's length and the content length the server announced, if any. A chunk
// gathers what arrived in up to 128 KiB or 100 ms.
using ChunkFn = std::function<void(std::size_t bytes, std::optional<std::uint64_t> total)>;

// GET into `fd`, following at most 5 https redirects; only a 200 answer is taken. Fails when
// the body grows past `max_bytes` (or announces more).
Status download_to(const std::string& url, int fd, std::uint64_t max_bytes, const ChunkFn& on_chunk,
                   const HttpSettings& settings);

}  // namespace tavrine::update
