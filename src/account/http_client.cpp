#include "account/http_client.h"

#include "base/ascii.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>

#include "base/build_info.h"
#include "base/result.h"
#include "base/handle.h"

namespace tavrine::http {
namespace {

using CurlEasy = CHandle<CURL, curl_easy_cleanup>;
using CurlShare = CHandle<CURLSH, curl_share_cleanup>;
using CurlList = CHandle<curl_slist, curl_slist_free_all>;
using CurlMime = CHandle<curl_mime, curl_mime_free>;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return ascii::lower(h.name) == name; });
}

// Visible ASCII, space, tab and bytes from 0x80; no control characters.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// What one exchange collects from curl's callbacks.
struct Transfer {
  const Request* request = nullptr;
  std::size_t max_body = 0;
  int status = 0;
  std::string http_version;
  bool send_once = false;
  int attempts = 0;
  bool resend_refused = false;
  bool head_complete = false;
  bool skipped = false;
  bool too_large = false;
  std::vector<Header> headers;
  std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim 1xx head is replaced by the final one.
    t.headers.clear();
    t.head_complete = false;
    t.status = 0;
    const auto sp = line.find(' ');
    t.http_version = std::string(line.substr(5, sp == std::string_view::npos ? sp : sp - 5));
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') return len;
        code = code * 10 + (c - '0');
      }
      t.status = code;
    }
    return len;
  }
  if (t.head_complete) return len;  // trailers
  if (line.empty()) {
    if (t.status >= 200) {
      t.head_complete = true;
      if (t.request->wants_body && !t.request->wants_body(t.status)) {
        t.skipped = true;
        return 0;  // ends the exchange here
      }
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
    // Obsolete line folding continues the previous value.
    t.headers.back().value += ' ';
    t.headers.back().value += trim_ows(line);
    return len;
  }
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t.headers.push_back({ascii::lower(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (t.body.size() + len > t.max_body) {
    t.too_large = true;
    return 0;
  }
  t.body.append(data, len);
  return len;
}

// Runs before every attempt to send the request. curl sends it again on a fresh connection
// when a pooled one closed before any answer, although the server may have received it
// and acted on it; only a request that may safely arrive twice is allowed that.
int on_prereq(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.attempts++ > 0 && t.send_once) {
    t.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Feeds a form part's bytes to curl straight from the request, without a copy.
struct PartReader {
  std::string_view data;
  std::size_t pos = 0;
};

std::size_t read_part(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<PartReader*>(user);
  const std::size_t n = std::min(size * count, r.data.size() - r.pos);
  std::memcpy(buffer, r.data.data() + r.pos, n);
  r.pos += n;
  return n;
}

int seek_part(void* user, curl_off_t offset, int origin) {
  auto& r = *static_cast<PartReader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > r.data.size()) return CURL_SEEKFUNC_FAIL;
  r.pos = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::string error_text(CURLcode rc, const char* buffer) {
  if (buffer && *buffer) return buffer;
  return curl_easy_strerror(rc);
}

Status global_init() {
  static CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return Err(fmt::format("cannot initialise libcurl: {}", curl_easy_strerror(rc)));
  return {};
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name == name) return std::string_view(h.value);
  return std::nullopt;
}

// DNS answers and TLS sessions are shared by every handle of one client. Connections are
// not: libcurl does not support one connection cache used from several threads. They stay
// with their handle instead, and a handle serves one exchange at a time.
struct HttpClient::Pool {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  CurlShare share;
  std::size_t max_idle = 0;
  std::mutex idle_mu;
  std::vector<CurlEasy> idle;  // free handles, the most recently used last

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // A free handle, whose connections may still be open, or a new one.
  CurlEasy take() {
    {
      std::lock_guard lock(idle_mu);
      if (!idle.empty()) {
        CurlEasy easy = std::move(idle.back());
        idle.pop_back();
        return easy;
      }
    }
    CurlEasy easy(curl_easy_init());
    if (easy) curl_easy_setopt(easy.get(), CURLOPT_SHARE, share.get());
    return easy;
  }

  // Forgets the exchange's settings (they point into it) but keeps the connections; beyond
  // `max_idle` free handles the handle goes, and its connections with it.
  void give_back(CurlEasy easy) {
    curl_easy_reset(easy.get());
    std::lock_guard lock(idle_mu);
    if (idle.size() < max_idle) idle.push_back(std::move(easy));
  }
};

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {
  if (auto st = global_init(); !st) {
    setup_error_ = st.error();
    return;
  }
  auto pool = std::make_unique<Pool>();
  pool->max_idle = options_.idle_handles;
  pool->idle.reserve(pool->max_idle);  // giving a handle back never allocates
  pool->share.reset(curl_share_init());
  if (!pool->share) {
    setup_error_ = "cannot create a libcurl share handle";
    return;
  }
  CURLSH* sh = pool->share.get();
  bool ok = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Pool::lock) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Pool::unlock) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_USERDATA, pool.get()) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) {
    setup_error_ = "libcurl refused the shared DNS and TLS session settings";
    return;
  }
  pool_ = std::move(pool);
}

HttpClient::~HttpClient() = default;

Outcome HttpClient::send(Request request) const {
  if (!pool_) return Failure{FailureKind::Network, setup_error_};
  if (auto allowed = check_service_url(request.url); !allowed) return Failure{FailureKind::Refused, allowed.error()};
  for (const auto& hd : request.headers) {
    // A line break in a value (a token file ending in a newline) would end the header early
    // and let the rest pass as headers of its own.
    if (!valid_header_value(hd.value))
      return Failure{FailureKind::Network, fmt::format("invalid value for the header {}", hd.name)};
  }
  CurlEasy easy = pool_->take();
  if (!easy) return Failure{FailureKind::Network, "cannot create a libcurl handle"};
  CURL* h = easy.get();
  // Back to the pool however the exchange ends; it runs after the locals it points into
  // have done their work.
  struct Return {
    Pool& pool;
    CurlEasy& easy;
    ~Return() { pool.give_back(std::move(easy)); }
  } back{*pool_, easy};

  Transfer t;
  t.request = &request;
  t.max_body = options_.max_body_bytes;
  t.send_once = request.method != "GET";
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (options_.pool_idle) curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.pool_idle->count()));
  if (options_.tcp_keepalive) {
    const long secs = static_cast<long>(options_.tcp_keepalive->count());
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (auto timeout = request.timeout ? request.timeout : options_.timeout) {
    Millis applied = options_.scale_timeout ? options_.scale_timeout(*timeout) : *timeout;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<Millis::rep>(1, applied.count())));
  }

  CurlList headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& hd : request.headers) add_header(hd.name + ": " + hd.value);
  // curl would wait for a "100 Continue" before larger bodies; the service never sends one.
  add_header("Expect:");

  CurlMime mime;
  std::vector<PartReader> readers;
  readers.reserve(request.form.size());
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(h));
    for (const auto& part : request.form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      if (part.filename.empty()) {
        curl_mime_data(p, part.data.data(), part.data.size());
      } else {
        readers.push_back({part.data, 0});
        curl_mime_data_cb(p, static_cast<curl_off_t>(part.data.size()), &read_part, &seek_part, nullptr,
                          &readers.back());
        curl_mime_filename(p, part.filename.c_str());
      }
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  } else if (!request.body.empty() || request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Without this curl would label a raw body as a URL-encoded form.
    if (!has_header(request.headers, "content-type")) add_header("Content-Type:");
  }
  if (request.method != "GET" && request.method != "POST")
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(h);

  if (t.head_complete) {
    Response r;
    r.status = t.status;
    r.http_version = std::move(t.http_version);
    r.headers = std::move(t.headers);
    r.body_skipped = t.skipped;
    if (rc != CURLE_OK && !t.skipped) {
      r.body_error = t.too_large ? fmt::format("response body larger than {} bytes", t.max_body)
                                 : error_text(rc, errbuf);
    } else {
      r.body = std::move(t.body);
    }
    return r;
  }
  if (t.resend_refused)
    return Failure{FailureKind::Network, "the connection closed before the answer came; the request is not sent again"};
  if (rc == CURLE_OK) return Failure{FailureKind::Network, "the server sent no response head"};
  return Failure{rc == CURLE_OPERATION_TIMEDOUT ? FailureKind::Timeout : FailureKind::Network,
                 error_text(rc, errbuf)};
}

Status check_service_url(std::string_view url) {
  constexpr std::string_view kRule = "server_url must start with https:// (plain http only for 127.0.0.1, ::1 and localhost)";
  const auto sep = url.find("://");
  const std::string scheme = sep == std::string_view::npos ? std::string() : ascii::lower(url.substr(0, sep));
  // curl would guess plain http for an address without a scheme.
  if (sep == std::string_view::npos || scheme.find_first_of("/?#") != std::string::npos)
    return Err(fmt::format("{:?} has no scheme: {}", url, kRule));
  if (scheme == "https") return {};
  if (scheme != "http") return Err(fmt::format("{:?} is not an https address: {}", url, kRule));

  // The host as curl will connect to it, so that "http://localhost@elsewhere" is elsewhere.
  using CurlUrl = CHandle<CURLU, curl_url_cleanup>;
  CurlUrl parsed(curl_url());
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return Err(fmt::format("{:?} is not a valid address", url));
  const std::string name = ascii::lower(host);
  curl_free(host);
  if (name == "127.0.0.1" || name == "[::1]" || name == "localhost") return {};
  return Err(fmt::format("{:?} would carry the session token unencrypted: {}", url, kRule));
}

std::string service_url(std::string_view server_url, std::string_view path) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  return fmt::format("{}{}", server_url, path);
}

std::string user_agent() {
#if defined(__x86_64__)
  constexpr std::string_view cpu = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view cpu = "aarch64";
#elif defined(__i386__)
  constexpr std::string_view cpu = "x86";
#else
  constexpr std::string_view cpu = "unknown";
#endif
  return fmt::format("tavrine-desktop/{} (linux; {})", build::kVersion, cpu);
}

}  // namespace tavrine::http

namespace tavrine::stt {

http::ClientOptions shared_client_options() {
  http::ClientOptions o;
  o.user_agent = http::user_agent();
  o.timeout = std::chrono::seconds(30);
  o.pool_idle = std::chrono::seconds(90);
  o.tcp_keepalive = std::chrono::seconds(60);
  return o;
}

http::HttpClient& get_http_client() {
  // Built in place and never destroyed: detached background threads may still be inside a
  // request while static destructors run at exit.
  alignas(http::HttpClient) static unsigned char storage[sizeof(http::HttpClient)];
  static http::HttpClient* HTTP_CLIENT = ::new (storage) http::HttpClient(shared_client_options());
  return *HTTP_CLIENT;
}

}  // namespace tavrine::stt
