#pragma once
// The HTTP client of the service requests, over libcurl. One client may be used from any
// number of threads at once. Its connections live in a small pool of curl handles, each used
// by one exchange at a time; DNS answers and TLS sessions are shared between all of them.
// Redirects are never followed, so the bearer token cannot travel to another origin.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tavrine::http {

using Millis = std::chrono::milliseconds;

struct Header {
  std::string name;
  std::string value;
};

// One part of a multipart form. A part with a file name is sent as a file.
struct FormPart {
  std::string name;
  std::string data;
  std::string filename;
  std::string content_type;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;             // sent as it is when not empty
  std::vector<FormPart> form;   // multipart/form-data when not empty (takes the place of body)
  std::optional<Millis> timeout;  // the whole exchange; else the client's own time-out
  // Whether the body of an answer with this status is wanted. When it is not, the exchange
  // ends with the head (that connection is then not reused). Empty: always wanted.
  std::function<bool(int status)> wants_body;
};

// A response head arrived. The body may still have failed.
struct Response {
  int status = 0;
  std::string http_version;     // of the status line: "1.1", "2"
  std::vector<Header> headers;  // names in lower case, in order of arrival
  std::string body;             // raw bytes
  std::optional<std::string> body_error;  // the body could not be read whole
  bool body_skipped = false;              // `wants_body` declined it

  // The first value of the header `name` (lower case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Refused: the address is not one a token may travel to; nothing left this machine.
enum class FailureKind { Timeout, Network, Refused };

// No response head: the request failed before (connection, TLS, sending, time-out), or
// the client would not send it.
struct Failure {
  FailureKind kind = FailureKind::Network;
  std::string message;  // the client's own error text
};

using Outcome = std::variant<Failure, Response>;

struct ClientOptions {
  std::string user_agent;             // empty: no User-Agent header
  std::optional<Millis> timeout;      // per request unless the request sets its own
  std::optional<std::chrono::seconds> pool_idle;      // idle pooled connections close after this
  std::optional<std::chrono::seconds> tcp_keepalive;  // idle time before keep-alive probes
  std::size_t max_body_bytes = 16u << 20;  // larger answers count as a body read error
  std::string ca_file;  // certificates to trust instead of the system's; empty: the system's
  std::size_t idle_handles = 4;  // handles (with their open connections) kept between exchanges
  // Maps every time-out to the one applied. The seam through which tests run the
  // 30 s or 60 s time-outs in milliseconds; empty applies them as they are.
  std::function<Millis(Millis)> scale_timeout;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request once and waits for the whole exchange. Only to an address that
  // `check_service_url` accepts. Thread-safe. When a pooled connection closes before any
  // answer, a GET goes again on a fresh one; any other request fails instead, since the
  // service may have received it (a transcription must never be paid for twice).
  Outcome send(Request request) const;

  const ClientOptions& options() const { return options_; }

 private:
  struct Pool;
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
  std::string setup_error_;  // the client could not be built; every request fails with it
};

// Whether requests, which carry the session token, may go to `url`: https anywhere, plain
// http only to this machine (127.0.0.1, ::1, localhost). Else the error says what is wrong.
Status check_service_url(std::string_view url);

// `server_url` without its trailing "/" characters, followed by `path` ("/session").
std::string service_url(std::string_view server_url, std::string_view path);

// "tavrine-desktop/<version> (<os>; <cpu>)".
std::string user_agent();

}  // namespace tavrine::http

namespace tavrine::stt {

// The settings of the one shared client: 30 s per request, pooled connections closed after
// 90 s idle, TCP keep-alive after 60 s, our User-Agent.
http::ClientOptions shared_client_options();

// The one shared client of the account requests, the transcription and the usage query,
// built on first use (once, also when several threads ask at the same moment) and kept for
// the life of the process.
http::HttpClient& get_http_client();

}  // namespace tavrine::stt
