#include "account/dictionary_sync.h"

#include <cstdio>
#include <optional>

#include "account/config.h"
#include "account/http_status.h"
#include "account/session.h"
#include "base/guarded.h"
#include "base/log.h"

namespace tavrine::dictionary {
namespace {
constexpr auto kLogTarget = "tavrine_lib::dictionary";

constexpr std::chrono::seconds kRequestTimeout{10};

// Whether a push is under way, and whether another one asked to run while it was.
struct PushState {
  bool running = false;
  bool again = false;
};
Guarded<PushState> SYNC_IN_PROGRESS;

// Everything one push or pull needs, read once at its start.
struct Target {
  std::string server_url;
  std::string token;
  std::filesystem::path path;
};

// Nothing when signed out (logged by the pull) or when the settings cannot be read: then the
// user's server is unknown, and the token goes nowhere rather than to the default one.
std::optional<Target> resolve(bool log_no_token) {
  auto token = session::load_token();
  if (!token) {
    if (log_no_token) LOG_DEBUG("Dictionary sync: no token, skipping pull");
    return std::nullopt;
  }
  auto config = config::load_readable_config();
  if (!config) {
    LOG_WARN("Dictionary sync: settings unreadable, server unknown; skipping");
    return std::nullopt;
  }
  return Target{std::move(config->api.server_url), std::move(*token), dictionary_path()};
}

void push_once(const Target& target, const http::ClientOptions& options) {
  auto loaded = read_dictionary_file(target.path);
  if (loaded.state == FileState::Unreadable) {
    // The empty reading is not the user's list; sending it would empty the account's copy.
    LOG_WARN("Dictionary sync: local dictionary {:?} is unreadable ({}); not pushing", target.path.string(),
             loaded.error);
    return;
  }
  http::Request req;
  req.method = "PUT";
  req.url = http::service_url(target.server_url, "/dictionary");
  req.headers = {{"Authorization", "Bearer " + target.token}, {"Content-Type", "application/json"}};
  req.body = push_body(loaded.dictionary);
  req.timeout = kRequestTimeout;
  req.wants_body = [](int) { return false; };
  http::HttpClient client(options);
  auto outcome = client.send(std::move(req));
  if (auto* failure = std::get_if<http::Failure>(&outcome)) {
    LOG_WARN("Dictionary sync: push request failed: {}", failure->message);
    return;
  }
  const int status = std::get<http::Response>(outcome).status;
  if (http::is_success(status)) {
    LOG_INFO("Dictionary sync: pushed {} entries to server", loaded.dictionary.entries.size());
  } else if (status == 401) {
    LOG_WARN("Dictionary sync: 401 on push, clearing local token");
    session::delete_token_if_current(target.token);
  } else {
    LOG_WARN("Dictionary sync: push failed with status {}", http::status_text(status));
  }
}

// Runs pushes one at a time. The first round uses `first` when given (a seeding pull's own
// token and file); every further round, asked for while one ran, reads them afresh.
void push_coalesced(std::optional<Target> first, const http::ClientOptions& options) {
  const bool already_running = SYNC_IN_PROGRESS.update([](PushState& s) {
    if (s.running) {
      s.again = true;
      return true;
    }
    s.running = true;
    return false;
  });
  if (already_running) return;

  try {
    for (;;) {
      std::optional<Target> target = first ? std::move(first) : resolve(false);
      first.reset();
      if (target) push_once(*target, options);
      // Checking for another round and ending must be one step, or a push arriving in
      // between would find the flag set and be lost.
      const bool again = SYNC_IN_PROGRESS.update([](PushState& s) {
        const bool more = s.again;
        s.again = false;
        if (!more) s.running = false;
        return more;
      });
      if (!again) return;
    }
  } catch (...) {
    // A push that died must not leave every later one waiting for it forever.
    SYNC_IN_PROGRESS.set(PushState{});
    throw;
  }
}

// Stores a pulled list over `path`. A local file that cannot be read is kept under another
// name first: it may hold terms that never reached the service.
void store_pulled(const std::filesystem::path& path, const Dictionary& dictionary) {
  std::lock_guard lock(dictionary_lock());
  if (deleted_locked(path)) {
    LOG_INFO("Dictionary sync: the account was deleted during the pull; not stored");
    return;
  }
  auto local = read_dictionary_file(path);
  if (local.state == FileState::Unreadable && !keep_aside_locked(path, local.error)) return;
  store_locked(path, dictionary);
}

}  // namespace

http::ClientOptions sync_client_options() { return {}; }

std::string push_body(const Dictionary& dictionary) {
  json::OrderedJson entries = json::OrderedJson::array();
  for (const auto& e : dictionary.entries) {
    json::OrderedJson item;
    item["enabled"] = e.enabled;
    item["source"] = e.source;
    item["term"] = e.term;
    entries.push_back(std::move(item));
  }
  json::OrderedJson body;
  body["entries"] = std::move(entries);
  return json::dump(body);
}

PullPlan parse_pull_response(std::string_view body) {
  PullPlan plan;
  auto doc = json::parse(body);
  if (!doc.ok()) {
    plan.kind = PullPlan::Kind::NotJson;
    plan.error = doc.error();
    return plan;
  }
  if (!doc->is_object()) return plan;
  auto entries = doc->find("entries");
  if (entries == doc->end() || !entries->is_array()) return plan;
  if (entries->empty() && !json::string_member(*doc, "updated_at")) {
    plan.kind = PullPlan::Kind::Seed;
    return plan;
  }
  plan.kind = PullPlan::Kind::Replace;
  for (const auto& item : *entries) {
    if (!item.is_object()) continue;
    const std::string* term = json::string_member(item, "term");
    if (!term) continue;
    DictionaryEntry entry{*term, true, "synced"};
    if (auto enabled = item.find("enabled"); enabled != item.end() && enabled->is_boolean())
      entry.enabled = enabled->get<bool>();
    if (const std::string* source = json::string_member(item, "source")) entry.source = *source;
    plan.dictionary.entries.push_back(std::move(entry));
  }
  return plan;
}

void push_to_server(const http::ClientOptions& client) { push_coalesced(std::nullopt, client); }

void pull_from_server(const http::ClientOptions& options) {
  auto target = resolve(true);
  if (!target) return;
  http::Request req;
  req.url = http::service_url(target->server_url, "/dictionary");
  req.headers = {{"Authorization", "Bearer " + target->token}};
  req.timeout = kRequestTimeout;
  req.wants_body = http::is_success;
  http::HttpClient client(options);
  auto outcome = client.send(std::move(req));
  if (auto* failure = std::get_if<http::Failure>(&outcome)) {
    LOG_WARN("Dictionary sync: pull request failed: {}", failure->message);
    return;
  }
  const auto& res = std::get<http::Response>(outcome);
  if (res.status == 401) {
    LOG_WARN("Dictionary sync: 401 from server, clearing local token");
    session::delete_token_if_current(target->token);
    return;
  }
  if (!http::is_success(res.status)) {
    LOG_WARN("Dictionary sync: pull failed with status {}", http::status_text(res.status));
    return;
  }
  if (res.body_error) {
    LOG_WARN("Dictionary sync: failed to parse response: {}", *res.body_error);
    return;
  }
  auto plan = parse_pull_response(res.body);
  switch (plan.kind) {
    case PullPlan::Kind::NotJson: LOG_WARN("Dictionary sync: failed to parse response: {}", plan.error); return;
    case PullPlan::Kind::NoEntries: return;
    case PullPlan::Kind::Seed:
      LOG_INFO("Dictionary sync: server empty, seeding with local dictionary");
      push_coalesced(std::move(*target), options);
      return;
    case PullPlan::Kind::Replace:
      store_pulled(target->path, plan.dictionary);
      LOG_INFO("Dictionary sync: pulled {} entries from server", plan.dictionary.entries.size());
      return;
  }
}

}  // namespace tavrine::dictionary
