#pragma once
// A stand-in for the transcription and account service: a real HTTP server on 127.0.0.1 that
// answers every endpoint the program calls, can be told how to answer (status, body,
// headers, a delay, a held or stalled answer) and records every request it received, so
// that tests assert on what actually arrived.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace tavrine::fake {

struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;              // empty for multipart requests; see `parts`
  std::vector<FormPart> parts;   // multipart form parts in the order sent
  int remote_port = 0;           // the client's end of the connection
  std::chrono::steady_clock::duration handled_in{};  // the handler's own time

  // First value of a header (any case).
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view name) const;
  const FormPart* part(std::string_view name) const;
};

// How to answer one endpoint instead of its default behaviour.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the head is sent
  bool hold = false;                   // no answer until open_gate() (or stop)
  // Sends the head and this many bytes of the body, then nothing more until stop.
  std::optional<std::size_t> stall_body_after;
  // A request that came over a connection which already carried one is read whole, then the
  // connection is closed without an answer (a kept-alive connection dying in flight).
  bool drop_reused = false;
};

// What the update endpoint offers: GET /update/linux-x86_64/<version> answers the manifest
// (204 when it is empty), GET `package_path` the package.
struct UpdateRelease {
  std::string manifest;
  std::string package_path = "/update/package.tar.gz";
  std::string package;
  bool chunked = false;  // no Content-Length: chunked transfer encoding
  std::size_t chunk_bytes = 64 * 1024;
};

struct Options {
  int port = 0;  // 0: any free port
  std::string transcript = "hello world";
  std::string token = "test-token";  // the bearer token the service accepts
  std::string email = "user@example.com";
  std::string plan = "free";
  std::string model = "fake-stt-1";
  std::string page_origin = "tavrine-asset://localhost";  // allowed by CORS
  bool admin_endpoints = false;  // /_fake/requests, /_fake/script, /_fake/reset
};

class FakeService {
 public:
  explicit FakeService(Options options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  std::string base_url() const;

  // Every later request to `method path` gets `reply`.
  void script(std::string method, std::string path, Reply reply);
  // Only the next request to `method path` gets `reply` (queued before `script`).
  void script_once(std::string method, std::string path, Reply reply);
  void clear_scripts();

  // Held answers go out; later ones are no longer held until close_gate().
  void open_gate();
  void close_gate();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  void clear_requests();
  std::optional<RecordedRequest> last_request() const;
  // Blocks until at least `count` requests have arrived; false after `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The most requests to `method path` that were being answered at the same moment.
  int max_in_flight(std::string_view method, std::string_view path) const;

  // Service state, for tests and manual runs.
  void set_transcript(std::string text);
  void set_dictionary(std::optional<std::string> entries_json);  // none: never stored
  std::optional<std::string> dictionary() const;
  bool token_revoked() const;
  void set_update(UpdateRelease release);

  // Ends every held or stalled answer and stops the server. Also done by the destructor.
  void stop();

 private:
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  std::optional<Reply> scripted(const std::string& method, const std::string& path);
  void answer(const Reply& reply, httplib::Response& res);
  // Closes our end of the connection from the client's `remote_port`, without an answer.
  void drop_connection(int remote_port) const;
  void answer_default(const RecordedRequest& rec, const httplib::Request& req, httplib::Response& res,
                      std::chrono::steady_clock::time_point started);
  bool answer_admin(const RecordedRequest& rec, httplib::Response& res);
  bool authorized(const RecordedRequest& rec) const;
  // Waits until `until` or stop; with `gate`, also until the gate opens.
  void wait(std::optional<std::chrono::steady_clock::time_point> until, bool gate);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool gate_open_ = false;
  std::map<std::string, Reply> scripts_;
  std::map<std::string, std::deque<Reply>> once_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, int> in_flight_;
  std::map<std::string, int> max_in_flight_;
  std::map<int, int> requests_per_port_;  // by the client's end of the connection
  std::optional<std::string> dictionary_;  // the stored `entries` array as JSON text
  std::string updated_at_;
  bool revoked_ = false;
  std::uint64_t transcriptions_ = 0;
  UpdateRelease update_;
};

}  // namespace tavrine::fake
