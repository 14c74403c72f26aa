/*
 * Answers the pages' account commands and does the follow-up work after a sign-in or a refused
 * request. The functions reach the app, shared state, configuration and HTTP client through
 * AccountEnv, while the token and e-mail come from the session store at each call. Command bodies
 * return a JSON value or an error text; the follow-ups return nothing and report through events or
 * the log. Deletion asks the service first and touches local data only after its consent.
 */
#include "app/account_commands.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "account/account_client.h"
#include "account/dictionary.h"
#include "account/http_status.h"
#include "account/session.h"
#include "account/transcript_log.h"
#include "app/activity_log.h"
#include "app/events.h"
#include "app/normal_flow.h"
#include "app/setup.h"
#include "base/log.h"
#include "i18n/error_codes.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";

using Value = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A dashboard that is only being created listens some time after it was asked for.
constexpr std::chrono::milliseconds kResendPauses[] = {250ms, 350ms, 400ms, 600ms};

// The debug form of an optional text: Some("a@b") or None.
std::string optional_debug(const std::optional<std::string>& text) {
  // The debug format quotes the text and escapes control characters, so a line feed inside it
  // can't split the log record.
  return text ? fmt::format("Some({:?})", *text) : std::string("None");
}
}  // namespace

// The environment keeps plain pointers, and the start_normal_flow lambda holds `flow` by
// reference, so app, shared, tasks and flow must all outlive it and every command body that shares
// it.
AccountEnv system_account_env(shell::AppHandle& app, SharedState& shared, TaskRunner& tasks, NormalFlow& flow) {
  AccountEnv env;
  env.app = &app;
  env.shared = &shared;
  env.tasks = &tasks;
  env.spawner = &system_spawner();
  env.sleeper = &system_sleeper();
  env.load_config = [] { return config::load_config(); };
  // The explicit return type matters: without it the lambda would return a copy, and the reference
  // handed out by std::function would dangle.
  env.client = []() -> const http::HttpClient& { return stt::get_http_client(); };
  env.start_normal_flow = [&flow](const config::Config& config) { return flow.start(config); };
  env.open_onboarding = setup_onboarding_flow;
  return env;
}

Value login_success_payload(std::string_view email, std::string_view plan) {
  Value payload = Value::object();
  payload["email"] = std::string(email);
  payload["plan"] = std::string(plan);
  return payload;
}

Result<Value> get_usage(const AccountEnv& env) {
  auto token = session::load_token();
  if (!token) return Err("Not logged in");
  const auto config = env.load_config();
  if (config.api.server_url.empty()) return Err("No server URL configured");

  http::Request request;
  request.url = http::service_url(config.api.server_url, "/usage");
  request.headers = {{"Authorization", "Bearer " + *token}};
  // Accepts a body for success statuses alone, since no other branch below reads one.
  request.wants_body = [](int status) { return http::is_success(status); };
  auto outcome = env.client().send(std::move(request));
  if (const auto* failure = std::get_if<http::Failure>(&outcome)) return Err(failure->message);
  const auto& response = std::get<http::Response>(outcome);
  // Tested before the general status check, which would otherwise report a 401 as a plain server
  // error and leave the refused token stored.
  if (response.status == 401) {
    // Only the token that was refused: a sign-in meanwhile stays.
    session::delete_token_if_current(*token);
    env.app->emit(events::kSessionExpired, nullptr);
    return Err(i18n::err_with_args("error.session_expired"));
  }
  if (!http::is_success(response.status)) {
    return Err(i18n::err_with_args("error.server_error", {std::to_string(response.status)}));
  }
  // Looked at only after the status, so a 401 whose body broke off still ends the session.
  if (response.body_error) return Err(*response.body_error);
  try {
    // The service's own key order: the dashboard shows the counters in it.
    return Value::parse(response.body);
  } catch (const nlohmann::json::exception& e) {
    return Err(fmt::format("error decoding response body: {}", e.what()));
  }
}

Status delete_account(const AccountEnv& env) {
  const auto config = env.load_config();
  // Any verdict but ok goes back to the caller with files, activity log and token untouched, so
  // the user can try again.
  if (auto verdict = auth::decide_delete_account(auth::probe_delete_account(config, env.client())); !verdict.ok()) {
    return verdict;
  }
  const auto email = session::load_email();
  {
    // The writers' own locks, held until the e-mail is gone: a dictionary pull or a
    // transcript append still on its way must not bring the deleted user's files back.
    std::lock_guard dictionary(dictionary::dictionary_lock());
    // Both locks are held together from here, dictionary first; code that needs both must take
    // them in this order or risk a deadlock. The transcript lock is a plain std::mutex, hence the
    // `_locked` deletion below, which doesn't take it again.
    std::lock_guard transcripts(transcript_log::log_lock());
    if (email) {
      dictionary::delete_dictionary_for_email_locked(*email);
      transcript_log::delete_transcripts_for_email_locked(*email);
    }
    env.shared->activity_log.clear();
    session::delete_token();
  }
  LOG_INFO("Account deleted (server + local, email={})", optional_debug(email));
  return {};
}

void refresh_email_after_login(const AccountEnv& env) {
  auto info = auth::check_session(env.load_config(), env.client());
  if (!info || info->email.empty()) return;
  (void)session::save_email(info->email);
  // Must follow the save: the transcript path is chosen from the stored e-mail at every call, so
  // an earlier reload would read the file that belonged to the previous state.
  reload_activity_log_from_disk(env.shared->activity_log);
}

// Sends the same event as a login, with fresh e-mail and plan. When the check yields no session it
// emits nothing, and unlike refresh_email_after_login it stores nothing.
void recheck_session(const AccountEnv& env) {
  auto info = auth::check_session(env.load_config(), env.client());
  if (!info) return;
  env.app->emit(events::kAuthLoginSuccess, login_success_payload(info->email, info->plan));
}

void continue_after_login(const AccountEnv& env) {
  const auto config = env.load_config();
  if (config.behavior.onboarding_completed) {
    // Input access is not asked here: without it the key monitor fails and the fallback
    // shortcut takes its place.
    if (auto started = env.start_normal_flow(config); !started.ok()) {
      LOG_ERROR("Failed to start normal flow after login: {}", started.error());
    }
    // Returns even when the start failed: the wizard is only for users whose onboarding is not
    // complete.
    return;
  }
  if (auto opened = env.open_onboarding(*env.app, config); !opened.ok()) {
    LOG_ERROR("Failed to open setup wizard after login: {}", opened.error());
  }
}

void repeat_session_expired(shell::AppHandle& app, Sleeper& sleeper) {
  // Each pause comes before its event, so the four go out about 250, 600, 1000 and 1600 ms after
  // the call, and the calling thread is blocked until the last.
  for (const auto pause : kResendPauses) {
    sleeper.sleep_for(pause);
    app.emit(events::kSessionExpired, nullptr);
  }
}

// Each body that needs the environment captures its own shared_ptr copy, which keeps it alive as
// long as that body is installed. A name that can't be provided is logged, and the remaining
// commands are still installed.
void provide_account_commands(CommandDispatcher& commands, std::shared_ptr<const AccountEnv> env) {
  auto provide = [&commands](std::string_view name, CommandBody body) {
    if (auto provided = commands.provide(name, std::move(body)); !provided.ok()) LOG_ERROR("{}", provided.error());
  };
  provide("cmd_get_session", answering([env](const ArgReader&) -> Result<Value> {
            auto info = auth::check_session(env->load_config(), env->client());
            return info ? Value(auth::to_json(*info)) : Value(nullptr);
          }));
  provide("cmd_get_session_status", answering([env](const ArgReader&) -> Result<Value> {
            return Value(auth::to_json(auth::check_session_status(env->load_config(), env->client())));
          }));
  provide("cmd_logout", answering_null([env](const ArgReader&) { auth::logout(env->load_config(), env->client()); }));
  provide("cmd_delete_account", answering([env](const ArgReader&) -> Result<Value> {
            // Status carries no value, so success is turned into a JSON null and only the error
            // text is passed on.
            if (auto deleted = delete_account(*env); !deleted.ok()) return Err(deleted.error());
            return Value(nullptr);
          }));
  provide("cmd_get_usage", answering([env](const ArgReader&) { return get_usage(*env); }));
  provide("cmd_get_auth_mode", answering([](const ArgReader&) -> Result<Value> {
            Value payload = Value::object();
            // Decided by the presence of a stored token alone, without a request: one the service
            // would refuse still reads as "service" until it is deleted.
            payload["mode"] = session::load_token() ? "service" : "none";
            return payload;
          }));
  provide("cmd_get_session_token", answering([](const ArgReader&) -> Result<Value> {
            auto token = session::load_token();
            return token ? Value(*token) : Value(nullptr);
          }));
}

}  // namespace tavrine::app
