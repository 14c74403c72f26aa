#pragma once
// The user's account as the pages see it (session, usage, logout, deletion) and the work
// that follows a sign-in or a change of plan: the e-mail fetch after a callback without one,
// the continuation after the login window, the session re-checks after a checkout or a
// refused dictation, and the repeated "session-expired" for a dashboard still loading.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string_view>

#include "account/config.h"
#include "account/http_client.h"
#include "app/commands.h"
#include "app/shared_state.h"
#include "app/sleeper.h"
#include "app/task_pool.h"
#include "base/result.h"
#include "base/thread.h"
#include "shell/app_handle.h"

namespace tavrine::app {

class NormalFlow;

struct AccountEnv {
  shell::AppHandle* app = nullptr;
  SharedState* shared = nullptr;
  // The shell's async runtime: the async commands and the session re-checks.
  TaskRunner* tasks = nullptr;
  // The after-login and re-send threads.
  Spawner* spawner = nullptr;
  Sleeper* sleeper = nullptr;
  std::function<config::Config()> load_config;
  // The one client of the service requests.
  std::function<const http::HttpClient&()> client;
  // The normal flow after a sign-in; it starts at most once per process.
  std::function<Status(const config::Config&)> start_normal_flow;
  // The onboarding wizard's window.
  std::function<Status(shell::AppHandle&, const config::Config&)> open_onboarding;
};

AccountEnv system_account_env(shell::AppHandle& app, SharedState& shared, TaskRunner& tasks, NormalFlow& flow);

// {"email": ..., "plan": ...}, in this order.
nlohmann::ordered_json login_success_payload(std::string_view email, std::string_view plan);

// Installs the seven account commands.
void provide_account_commands(CommandDispatcher& commands, std::shared_ptr<const AccountEnv> env);

// The command bodies, on the calling thread.
Result<nlohmann::ordered_json> get_usage(const AccountEnv& env);
Status delete_account(const AccountEnv& env);

// The follow-ups, on the calling thread.
// Stores the service's e-mail of a session that came without one, and rebuilds the activity
// log for it.
void refresh_email_after_login(const AccountEnv& env);
// After a checkout or a refused dictation: tells the pages the account as the service has it.
void recheck_session(const AccountEnv& env);
// The normal flow when onboarding is done, else the wizard.
void continue_after_login(const AccountEnv& env);
// Four more "session-expired" for a dashboard that was only just created.
void repeat_session_expired(shell::AppHandle& app, Sleeper& sleeper);

}  // namespace tavrine::app
