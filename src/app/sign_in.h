#pragma once
// The end of the browser sign-in: the links of our scheme that the shell hands over (the
// sign-in callback and the checkout results), and the way the core puts the sign-in in front
// of the user when the session is gone.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

#include "app/account_commands.h"

namespace tavrine::app {

class CommandDispatcher;
class NormalFlow;
class ShellDictationUi;
struct SharedState;

// The listener of "host://open-url", on the main thread. `payload` is the array of link
// texts (or that array as JSON text); anything else, and every link that is not one of ours,
// is dropped without a word.
void handle_deep_link(const AccountEnv& env, const nlohmann::ordered_json& payload);

// Sends "session-expired" and shows the dashboard; a dashboard created for it hears the event
// four more times while it loads. From any thread.
void surface_login(shell::AppHandle& app, Spawner& spawner = system_spawner(), Sleeper& sleeper = system_sleeper());

// The account commands, the deep-link listener and the session re-check after a refused
// dictation, for the life of the process.
using DeepLinkHandler = std::function<void(const nlohmann::ordered_json& payload)>;

// Installs the account commands and the session re-check; the returned handler takes the
// links the shell delivers ("host://open-url"), which the set-up listens for before anything else.
DeepLinkHandler install_account(shell::AppHandle& app, SharedState& shared, TaskRunner& tasks,
                                CommandDispatcher& commands, NormalFlow& flow, ShellDictationUi& ui);

}  // namespace tavrine::app
