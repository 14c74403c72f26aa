#include "fake_service.h"

#include <httplib.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tavrine::fake {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The unsigned char matters: tolower is undefined for the negative values that bytes above 127 can
// have as plain char.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Scripts, in-flight counts and the built-in routes all use this one form, such as "GET /session";
// the method's case counts.
std::string key_of(std::string_view method, std::string_view path) { return fmt::format("{} {}", method, path); }

// Recorded bodies may hold bytes that are not UTF-8; these are replaced, where the default handler
// would throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Shared by the preflight and the real reply, so that both allow the same paths.
bool is_cors_path(std::string_view path) {
  return path == "/subscription" || path == "/stripe/checkout" || path == "/stripe/portal";
}

// Works byte by byte and keeps just the unreserved characters: "a b@c" becomes "a%20b%40c".
std::string url_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Single quotes pass through, so the result fits text and double-quoted attributes but not
// single-quoted ones.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string utc_now_iso() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form is needed because several handlers may ask for the time at once.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Json request_json(const RecordedRequest& r) {
  Json j;
  j["method"] = r.method;
  j["path"] = r.path;
  Json query = Json::object();
  // A repeated query name keeps its last value here, while a repeated header below keeps its
  // first.
  for (const auto& [k, v] : r.query) query[k] = v;
  j["query"] = query;
  Json headers = Json::object();
  for (const auto& [k, v] : r.headers)
    if (!headers.contains(k)) headers[k] = v;
  j["headers"] = headers;
  j["body"] = r.body;
  Json parts = Json::array();
  for (const auto& p : r.parts) {
    Json part{{"name", p.name}, {"filename", p.filename}, {"content_type", p.content_type}, {"size", p.content.size()}};
    // A part with a file name is shown by size alone, which keeps audio bytes out of the JSON.
    if (p.filename.empty()) part["content"] = p.content;
    parts.push_back(part);
  }
  j["parts"] = parts;
  j["handled_us"] = std::chrono::duration_cast<std::chrono::microseconds>(r.handled_in).count();
  return j;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Stored names were already lowered when the request was recorded, so just the wanted name needs
  // it.
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::query_value(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

// The pointer leads into this record and is valid only while the record lives and its parts do not
// change.
const FormPart* RecordedRequest::part(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

// Binds before starting the listener thread, so the port is known on return and a failed bind
// throws with no thread to join.
FakeService::FakeService(Options options) : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  updated_at_ = utc_now_iso();
  auto& s = *server_;
  s.set_tcp_nodelay(true);
  s.set_keep_alive_max_count(100000);
  s.set_keep_alive_timeout(2);
  // Every open keep-alive connection occupies one worker; clients that pool connections
  // from many threads need more than httplib's default. httplib takes ownership.
  s.new_task_queue = [] { return new httplib::ThreadPool(64); };
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); };
  // Methods that may carry a body get a content reader, which leaves reading the body to handle().
  auto with_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    handle(req, res, &reader);
  };
  s.Get(".*", plain);
  s.Options(".*", plain);
  s.Post(".*", with_body);
  s.Put(".*", with_body);
  s.Patch(".*", with_body);
  s.Delete(".*", with_body);

  if (options_.port == 0) {
    port_ = s.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake service: cannot bind 127.0.0.1");
  } else {
    if (!s.bind_to_port("127.0.0.1", options_.port))
      throw std::runtime_error(fmt::format("fake service: cannot bind 127.0.0.1:{}", options_.port));
    port_ = options_.port;
  }
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is lost on a server that has not started its accept loop yet.
  while (!server_->is_running()) std::this_thread::yield();
}

FakeService::~FakeService() { stop(); }

// The flag is set and the waiters are woken before the join: a handler still held at the gate or
// in a stalled body would otherwise keep the listener from ending. The joinable check lets the
// destructor call this again after an explicit stop.
void FakeService::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

std::string FakeService::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Replaces an earlier standing reply for the same key and stays until the scripts are cleared.
void FakeService::script(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mu_);
  scripts_[key_of(method, path)] = std::move(reply);
}

// Replies for one key queue up and are used in the order they were added, each for one request.
void FakeService::script_once(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mu_);
  once_[key_of(method, path)].push_back(std::move(reply));
}

void FakeService::clear_scripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
  once_.clear();
}

// The gate stays open until close_gate(), so later held replies pass straight through as well.
void FakeService::open_gate() {
  {
    std::lock_guard lock(mu_);
    gate_open_ = true;
  }
  cv_.notify_all();
}

void FakeService::close_gate() {
  std::lock_guard lock(mu_);
  gate_open_ = false;
}

// Returns copies, which can be read without the lock; a request still being answered does not have
// its final handled_in yet.
std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeService::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::optional<RecordedRequest> FakeService::last_request() const {
  std::lock_guard lock(mu_);
  if (requests_.empty()) return std::nullopt;
  return requests_.back();
}

void FakeService::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// A request counts once it has been read, before its reply, so a test can wait for one that is
// held at the gate. False means that the limit passed first.
bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// This is the highest number seen so far; clearing the requests does not lower it.
int FakeService::max_in_flight(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = max_in_flight_.find(key_of(method, path));
  return it == max_in_flight_.end() ? 0 : it->second;
}

void FakeService::set_transcript(std::string text) {
  std::lock_guard lock(mu_);
  options_.transcript = std::move(text);
}

// Takes the entries as JSON text. It is parsed when a client asks for it, and text that is not an
// array then reads as an empty list.
void FakeService::set_dictionary(std::optional<std::string> entries_json) {
  std::lock_guard lock(mu_);
  dictionary_ = std::move(entries_json);
}

std::optional<std::string> FakeService::dictionary() const {
  std::lock_guard lock(mu_);
  return dictionary_;
}

bool FakeService::token_revoked() const {
  std::lock_guard lock(mu_);
  return revoked_;
}

void FakeService::set_update(UpdateRelease release) {
  std::lock_guard lock(mu_);
  update_ = std::move(release);
}

// One-time replies go first: with 500 queued once and 200 standing, the first request gets 500 and
// the next 200. Taking the reply under the lock keeps two requests from getting the same one.
std::optional<Reply> FakeService::scripted(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  const std::string key = key_of(method, path);
  if (auto it = once_.find(key); it != once_.end() && !it->second.empty()) {
    Reply r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }
  if (auto it = scripts_.find(key); it != scripts_.end()) return it->second;
  return std::nullopt;
}

// The delay runs out first, then the gate is awaited; stopping ends both. The shared condition
// variable also wakes for new requests, so each wait checks its own condition again. Call it
// without holding mu_.
void FakeService::wait(std::optional<Clock::time_point> until, bool gate) {
  std::unique_lock lock(mu_);
  if (until) cv_.wait_until(lock, *until, [&] { return stopping_; });
  if (gate) cv_.wait(lock, [&] { return stopping_ || gate_open_; });
}

void FakeService::handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.remote_port = req.remote_port;
  for (const auto& [k, v] : req.params) rec.query.emplace_back(k, v);
  for (const auto& [k, v] : req.headers) {
    std::string name = lower(k);
    // httplib files the connection's addresses among the headers; they never were sent.
    if (name == "remote_addr" || name == "remote_port" || name == "local_addr" || name == "local_port") continue;
    rec.headers.emplace_back(std::move(name), v);
  }
  if (reader) {
    if (req.is_multipart_form_data()) {
      (*reader)(
          [&](const httplib::MultipartFormData& f) {
            rec.parts.push_back({f.name, f.filename, f.content_type, {}});
            return true;
          },
          [&](const char* data, std::size_t len) {
            // A part's data may come in several pieces, each added to the part that was opened
            // last.
            if (!rec.parts.empty()) rec.parts.back().content.append(data, len);
            return true;
          });
    } else {
      (*reader)([&](const char* data, std::size_t len) {
        rec.body.append(data, len);
        return true;
      });
    }
  }

  // The handler's own time starts once the request has been read.
  const auto started = Clock::now();
  if (rec.path.rfind("/_fake/", 0) == 0 && options_.admin_endpoints) {
    // An admin path or method that is not recognised falls through and is treated as an ordinary
    // request.
    if (answer_admin(rec, res)) return;
  }

  const std::string key = key_of(rec.method, rec.path);
  std::size_t index = 0;
  bool reused = false;
  {
    std::lock_guard lock(mu_);
    // The client's port identifies its connection: the first request finds a count of 0, the
    // second finds 1 and is marked as reused.
    reused = requests_per_port_[rec.remote_port]++ > 0;
    index = requests_.size();
    // Recorded before it is answered, so that tests can see a request whose reply is still held
    // back.
    requests_.push_back(rec);
    int now = ++in_flight_[key];
    max_in_flight_[key] = std::max(max_in_flight_[key], now);
  }
  cv_.notify_all();

  if (auto reply = scripted(rec.method, rec.path)) {
    // The handler carries on after the connection is cut, so the counts below are still settled.
    if (reply->drop_reused && reused) drop_connection(rec.remote_port);
    if (reply->delay.count() > 0 || reply->hold)
      wait(reply->delay.count() > 0 ? std::optional(Clock::now() + reply->delay) : std::nullopt, reply->hold);
    answer(*reply, res);
  } else {
    answer_default(rec, req, res, started);
  }

  // Covers scripted and built-in replies alike. Preflights are left out because the built-in
  // answer sets their headers itself, and a request without an Origin header never matches.
  if (is_cors_path(rec.path) && rec.header("origin") == options_.page_origin && rec.method != "OPTIONS") {
    res.set_header("Access-Control-Allow-Origin", options_.page_origin);
    res.set_header("Vary", "Origin");
  }

  // Content providers run after this function returns, so the time spent streaming or stalling a
  // body is not part of handled_in.
  std::lock_guard lock(mu_);
  requests_[index].handled_in = Clock::now() - started;
  --in_flight_[key];
}

void FakeService::answer(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (!reply.stall_body_after) {
    res.set_content(reply.body, reply.content_type.c_str());
    return;
  }
  // Shared because the provider runs after the handler has returned and the reply is gone.
  auto body = std::make_shared<std::string>(reply.body);
  // With a body of 10 bytes and a stall after 4, the client is promised 10, gets 4 and then waits.
  // The minimum keeps the first piece within the body.
  const std::size_t first = std::min(*reply.stall_body_after, body->size());
  res.set_content_provider(
      body->size(), reply.content_type,
      [this, body, first](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset < first) return sink.write(body->data() + offset, first - offset);
        // The rest never comes: the client must give up by its own time-out.
        std::unique_lock lock(mu_);
        // Just the stop ends this wait; returning false then makes httplib give up on the
        // response.
        cv_.wait(lock, [&] { return stopping_; });
        return false;
      });
}

void FakeService::drop_connection(int remote_port) const {
  // httplib does not hand out its sockets: find ours among the process's descriptors.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    // A name that is not a number leaves fd at -1, which the test below skips.
    std::from_chars(name.data(), name.data() + name.size(), fd);
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // Descriptors that are not connected sockets fail one of these two calls and are passed over.
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
      continue;
    // Both ports must match in this direction: a client in the same process has a socket with the
    // two ports swapped, and that one has to be left alone. It is shut down, not closed, because
    // httplib still owns the descriptor.
    if (local.sin_family == AF_INET && ntohs(local.sin_port) == port_ && ntohs(peer.sin_port) == remote_port)
      ::shutdown(fd, SHUT_RDWR);
  }
}

// Takes mu_ itself, so a caller must not hold it. A request without the header compares unequal
// and is refused.
bool FakeService::authorized(const RecordedRequest& rec) const {
  std::lock_guard lock(mu_);
  return !revoked_ && rec.header("authorization") == "Bearer " + options_.token;
}

// Preflights, the login page and updates are answered without a token. After them an unknown route
// gives 404 even to a caller without a token, and only known routes go on to the token check.
void FakeService::answer_default(const RecordedRequest& rec, const httplib::Request& req, httplib::Response& res,
                                 Clock::time_point started) {
  auto json_reply = [&](int status, const Json& body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
  };
  auto unauthorized = [&] { json_reply(401, Json{{"error", "unauthorized"}}); };
  const std::string& m = rec.method;
  const std::string& p = rec.path;

  if (m == "OPTIONS") {
    // CORS preflight of the calls that the dashboard page makes itself.
    if (is_cors_path(p) && rec.header("origin") == options_.page_origin) {
      res.status = 204;
      res.set_header("Access-Control-Allow-Origin", options_.page_origin);
      res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "authorization, content-type");
      res.set_header("Access-Control-Max-Age", "600");
      res.set_header("Vary", "Origin");
    } else {
      res.status = 403;
    }
    return;
  }
  if (m == "GET" && p == "/auth/login") {
    auto nonce = rec.query_value("nonce");
    if (!nonce || nonce->empty()) return json_reply(400, Json{{"message", "missing nonce"}});
    std::string callback;
    {
      std::lock_guard lock(mu_);
      // Each value is encoded on its own, so an '&' inside one cannot start a new parameter; the
      // finished link is escaped once more for the HTML attribute.
      callback = fmt::format("tavrine://callback?nonce={}&token={}&email={}&plan={}", url_encode(*nonce),
                             url_encode(options_.token), url_encode(options_.email), url_encode(options_.plan));
    }
    res.status = 200;
    res.set_content(fmt::format("<!doctype html><html><head><title>Sign in</title></head><body>"
                                "<a id=\"callback\" href=\"{0}\">Sign in as {1}</a></body></html>",
                                html_escape(callback), html_escape(options_.email)),
                    "text/html; charset=utf-8");
    return;
  }

  if (m == "GET" && p.rfind("/update/", 0) == 0) {
    std::lock_guard lock(mu_);
    if (p == update_.package_path && !update_.package.empty()) {
      // The provider streams this copy after the lock is gone, so set_update() may replace the
      // release in the middle of a download.
      auto body = std::make_shared<std::string>(update_.package);
      // At least one byte a step, since a step of zero would never reach the end.
      const std::size_t step = std::max<std::size_t>(1, update_.chunk_bytes);
      // For a body of 10 bytes and a step of 4 this writes 4, 4 and 2 bytes. A chunked reply has
      // no length, so at offset 10 the provider must report the end through done().
      auto provide = [body, step](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          if (sink.done) sink.done();
          return true;
        }
        return sink.write(body->data() + offset, std::min(step, body->size() - offset));
      };
      res.status = 200;
      if (update_.chunked) {
        res.set_chunked_content_provider("application/gzip",
                                         [provide](std::size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
      } else {
        res.set_content_provider(body->size(), "application/gzip",
                                 [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   return provide(offset, sink);
                                 });
      }
      return;
    }
    if (p.rfind("/update/linux-x86_64/", 0) == 0) {
      // An empty manifest means that there is no update, answered with 204 and no body.
      if (update_.manifest.empty()) {
        res.status = 204;
        return;
      }
      res.status = 200;
      res.set_content(update_.manifest, "application/json");
      return;
    }
    return json_reply(404, Json{{"message", "Not found"}});
  }

  // This list has to agree with the branches below: a route that is missing here gets 404 before
  // its branch is reached.
  static const std::vector<std::string> known = {"GET /session",      "DELETE /session",      "DELETE /user/me",
                                                 "POST /transcribe",  "GET /dictionary",      "PUT /dictionary",
                                                 "GET /usage",        "GET /subscription",    "POST /stripe/checkout",
                                                 "POST /stripe/portal"};
  const std::string key = key_of(m, p);
  if (std::find(known.begin(), known.end(), key) == known.end())
    return json_reply(404, Json{{"message", "Not found"}});
  // Must come before the lock below, because authorized() locks the same mutex and std::mutex
  // cannot be locked twice by one thread.
  if (!authorized(rec)) return unauthorized();

  std::lock_guard lock(mu_);
  if (key == "GET /session") {
    return json_reply(200, Json{{"email", options_.email},
                                {"role", "user"},
                                {"logged_in", true},
                                {"banned", false},
                                {"plan", options_.plan}});
  }
  if (key == "DELETE /session") {
    // From here on the token is refused, so a second DELETE /session gets 401.
    revoked_ = true;
    return json_reply(200, Json{{"ok", true}});
  }
  if (key == "DELETE /user/me") {
    revoked_ = true;
    // Unlike signing out, deleting the account also forgets the dictionary.
    dictionary_.reset();
    return json_reply(200, Json{{"ok", true}});
  }
  if (key == "POST /transcribe") {
    // Refused uploads are not counted in the usage total.
    if (!rec.part("file")) return json_reply(400, Json{{"message", "No audio file"}});
    ++transcriptions_;
    res.status = 200;
    res.set_header("x-stt-model", options_.model);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    res.set_header("x-stt-latency-ms", std::to_string(ms));
    res.set_content(options_.transcript, "text/plain; charset=utf-8");
    return;
  }
  if (key == "GET /dictionary") {
    // A dictionary that was never stored has no updated_at field in its reply.
    if (!dictionary_) return json_reply(200, Json{{"entries", Json::array()}});
    Json body;
    // Parsing without exceptions yields a discarded value for bad text; that is no array, so the
    // client gets an empty list.
    Json entries = Json::parse(*dictionary_, nullptr, false);
    body["entries"] = entries.is_array() ? entries : Json::array();
    body["updated_at"] = updated_at_;
    return json_reply(200, body);
  }
  if (key == "PUT /dictionary") {
    Json body = Json::parse(rec.body, nullptr, false);
    if (!body.is_object() || !body.contains("entries") || !body["entries"].is_array())
      return json_reply(400, Json{{"message", "Invalid dictionary"}});
    // Just the entries are kept; other fields in the body are dropped.
    dictionary_ = dump(body["entries"]);
    updated_at_ = utc_now_iso();
    return json_reply(200, Json{{"ok", true}, {"updated_at", updated_at_}});
  }
  if (key == "GET /usage") {
    return json_reply(200, Json{{"total_requests", transcriptions_}, {"total_audio_duration_ms", 0}});
  }
  if (key == "GET /subscription") {
    Json body{{"source", "stripe"}};
    // On the free plan the field is absent altogether, not null.
    if (options_.plan != "free")
      body["subscription"] = Json{{"cancel_at", nullptr}, {"current_period_end", "2030-01-01T00:00:00Z"}};
    return json_reply(200, body);
  }
  const std::string base = fmt::format("http://127.0.0.1:{}", port_);
  if (key == "POST /stripe/checkout") return json_reply(200, Json{{"url", base + "/stripe/checkout/session"}});
  if (key == "POST /stripe/portal") return json_reply(200, Json{{"url", base + "/stripe/portal/session"}});
  (void)req;
}

// Returns true once it has answered. The methods it calls lock mu_ themselves, so it must run
// without the lock.
bool FakeService::answer_admin(const RecordedRequest& rec, httplib::Response& res) {
  auto json_reply = [&](int status, const Json& body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
    return true;
  };
  if (rec.method == "GET" && rec.path == "/_fake/requests") {
    Json all = Json::array();
    for (const auto& r : requests()) all.push_back(request_json(r));
    return json_reply(200, all);
  }
  if (rec.method == "POST" && rec.path == "/_fake/reset") {
    // Clears scripts and records and shuts the gate, but leaves the dictionary, the transcript and
    // a revoked token as they are.
    clear_scripts();
    clear_requests();
    close_gate();
    return json_reply(200, Json{{"ok", true}});
  }
  if (rec.method == "POST" && rec.path == "/_fake/script") {
    Json j = Json::parse(rec.body, nullptr, false);
    if (!j.is_object() || !j.contains("method") || !j.contains("path") || !j["method"].is_string() ||
        !j["path"].is_string())
      return json_reply(400, Json{{"message", "expected {method, path, ...}"}});
    // A field of the wrong type makes the JSON library throw, for example a text as status; the
    // caller then gets 400 with the reason.
    try {
      Reply r;
      r.status = j.value("status", 200);
      r.body = j.value("body", std::string());
      r.content_type = j.value("content_type", std::string("application/json"));
      if (j.contains("headers") && j["headers"].is_object())
        for (const auto& [k, v] : j["headers"].items()) r.headers.emplace_back(k, v.get<std::string>());
      r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
      r.hold = j.value("hold", false);
      r.drop_reused = j.value("drop_reused", false);
      // Other values, such as a negative number, leave the field unset, and the body is sent
      // whole.
      if (j.contains("stall_body_after") && j["stall_body_after"].is_number_unsigned())
        r.stall_body_after = j["stall_body_after"].get<std::size_t>();
      if (j.value("once", false)) script_once(j["method"], j["path"], std::move(r));
      else script(j["method"], j["path"], std::move(r));
    } catch (const Json::exception& e) {
      return json_reply(400, Json{{"message", e.what()}});
    }
    return json_reply(200, Json{{"ok", true}});
  }
  if (rec.method == "POST" && rec.path == "/_fake/gate") {
    Json j = Json::parse(rec.body, nullptr, false);
    // The object check comes first because value() throws on anything else; a body that is no
    // object closes the gate.
    if (j.is_object() && j.value("open", false)) open_gate();
    else close_gate();
    return json_reply(200, Json{{"ok", true}});
  }
  return false;
}

}  // namespace tavrine::fake
