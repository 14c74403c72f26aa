#include "app/sign_in.h"

#include <string>
#include <vector>

#include "account/session.h"
#include "app/activity_log.h"
#include "app/deep_link.h"
#include "app/events.h"
#include "app/normal_flow.h"
#include "app/setup.h"
#include "app/shell_dictation_ui.h"
#include "base/log.h"
#include "shell/deep_link_url.h"
#include "shell/identity_config.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";
constexpr std::string_view kLoginLabel = "login";

// The link texts of the notification, in order; nothing unless it is an array of strings.
std::optional<std::vector<std::string>> link_texts(const nlohmann::ordered_json& payload) {
  const nlohmann::ordered_json* links = &payload;
  nlohmann::ordered_json parsed;
  if (payload.is_string()) {
    parsed = nlohmann::ordered_json::parse(payload.get_ref<const std::string&>(), nullptr, false);
    links = &parsed;
  }
  if (!links->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& link : *links) {
    if (!link.is_string()) return std::nullopt;
    texts.push_back(link.get<std::string>());
  }
  return texts;
}

void spawn_detached(const AccountEnv& env, std::function<void()> body) {
  auto thread = env.spawner->spawn(ThreadOptions{}, std::move(body));
  if (!thread.ok()) LOG_ERROR("Failed to spawn thread: {}", thread.error());
  else thread->detach();
}

void handle_callback(const AccountEnv& env, const shell::FormData& query) {
  auto callback = read_sign_in_callback(query);
  if (!callback.session) return;
  const ReceivedSession& session = *callback.session;

  // The token first: an e-mail stored without it would name an account that is not signed in.
  if (auto saved = session::save_token(session.token); !saved.ok()) {
    LOG_ERROR("Failed to save token: {}", saved.error());
    return;
  }
  if (!session.email.empty()) {
    (void)session::save_email(session.email);
    reload_activity_log_from_disk(env.shared->activity_log);
  } else {
    env.tasks->post([&env] { refresh_email_after_login(env); });
  }

  if (env.app->has_window(kLoginLabel)) {
    LOG_INFO("Login window detected, closing and proceeding");
    (void)env.app->close_window(kLoginLabel);
    // Off the main thread: starting the key monitor may take seconds. Its window steps come
    // back to the main thread through the handle.
    spawn_detached(env, [&env] { continue_after_login(env); });
  }
  env.app->emit(events::kAuthLoginSuccess, login_success_payload(session.email, session.plan));
}
}  // namespace

void handle_deep_link(const AccountEnv& env, const nlohmann::ordered_json& payload) {
  const auto links = link_texts(payload);
  if (!links) return;
  for (const auto& text : *links) {
    const auto link = shell::read_deep_link(text, shell::identity_config::kUrlScheme);
    if (!link) continue;
    switch (link->host) {
      case shell::DeepLinkHost::BillingSuccess:
      case shell::DeepLinkHost::BillingUpdated:
        LOG_INFO("Billing deep link received: {}", shell::to_string(link->host));
        env.tasks->post([&env] { recheck_session(env); });
        break;
      case shell::DeepLinkHost::BillingCancel:
        LOG_INFO("Billing checkout cancelled by user");
        break;
      case shell::DeepLinkHost::Callback:
        handle_callback(env, link->query);
        break;
    }
  }
}

void surface_login(shell::AppHandle& app, Spawner& spawner, Sleeper& sleeper) {
  const bool had_dashboard = app.has_window(kDashboardLabel);
  app.emit(events::kSessionExpired, nullptr);
  app.run_on_main([&app] { open_dashboard(app); });
  if (had_dashboard) return;
  // A dashboard created just now listens only once its page has loaded.
  auto thread = spawner.spawn(ThreadOptions{}, [&app, &sleeper] { repeat_session_expired(app, sleeper); });
  if (!thread.ok()) LOG_ERROR("Failed to spawn thread: {}", thread.error());
  else thread->detach();
}

DeepLinkHandler install_account(shell::AppHandle& app, SharedState& shared, TaskRunner& tasks,
                                CommandDispatcher& commands, NormalFlow& flow, ShellDictationUi& ui) {
  // Lives as long as the process: the commands, the listener and the threads hold it.
  auto env = std::make_shared<const AccountEnv>(system_account_env(app, shared, tasks, flow));
  provide_account_commands(commands, env);
  ui.set_session_recheck([env] { env->tasks->post([env] { recheck_session(*env); }); });
  return [env](const nlohmann::ordered_json& payload) { handle_deep_link(*env, payload); };
}

}  // namespace tavrine::app
