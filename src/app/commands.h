#pragma once
// The page commands: 63 names, each with its page arguments, the place its body runs (the
// main thread inside the call, or the asynchronous task runner) and its body. Pure code: the
// shell hands a call in and passes the answer back to the page.
#include <nlohmann/json.hpp>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/config.h"
#include "app/command_args.h"
#include "app/dictation.h"
#include "app/shared_state.h"
#include "app/task_pool.h"
#include "base/result.h"
#include "base/url_opener.h"
#include "platform/permissions.h"

namespace tavrine::app {

enum class CommandKind { Main, Async };

struct CommandParam {
  std::string_view key;
  ArgType type;
};

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
  std::vector<CommandParam> params;
};

// All 63 commands, in alphabetical order.
const std::vector<CommandInfo>& command_registry();

// The JSON answer of `cmd_get_config`: keys sorted at every level.
nlohmann::ordered_json config_payload(const config::Config& config);

// Called exactly once with the body's value or its error text; never for a call that
// restarts the application. Objects reach the page with their members in the order built.
using Answer = std::function<void(Result<nlohmann::ordered_json>)>;

// What the command bodies reach. An empty hook stands for a body that this build does not
// have yet: its command answers that it is not available.
struct CommandServices {
  SharedState* shared = nullptr;
  DictationMachine* dictation = nullptr;
  TaskRunner* tasks = nullptr;
  platform::permissions::PermissionsBackend* permissions = nullptr;
  UrlOpener* opener = nullptr;
  std::function<bool()> check_accessibility;
  std::function<void()> stop_key_capture;
  std::function<Status(const config::Config&)> start_login;
  // Asks the shell to end the process and start it again; returns only when that failed.
  std::function<Status()> restart;
  std::function<void()> finish_onboarding;
  std::function<void(const OnboardingConfig&)> save_onboarding_config;
};

// The text of a command whose body is not in this build.
std::string not_available(std::string_view command);

// A command body: reads its (already checked) arguments and answers exactly once, now or
// later from any thread.
using CommandBody = std::function<void(const ArgReader& args, const Answer& answer)>;

// A body that answers with the value or error it returns.
CommandBody answering(std::function<Result<nlohmann::ordered_json>(const ArgReader&)> fn);
// A body that does its work and answers null.
CommandBody answering_null(std::function<void(const ArgReader&)> fn);

class CommandDispatcher {
 public:
  explicit CommandDispatcher(CommandServices services);
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // False when no command has exactly this name; the shell then answers "Command <name> not
  // found". Otherwise the arguments are read, the body runs (now, or on the task runner for
  // the asynchronous commands) and `answer` gets its result.
  bool dispatch(std::string_view name, const nlohmann::json& args, Answer answer);

  // Installs the body of a registered command that another part of the program provides,
  // replacing the one it had. Fails for a name that is not registered. Not thread-safe:
  // provide everything before the first call.
  Status provide(std::string_view name, CommandBody body);

 private:
  using Body = CommandBody;
  void run(const CommandInfo& info, const Body& body, const nlohmann::json& args, const Answer& answer) const;
  Body body_of(std::string_view name) const;

  CommandServices s_;
  std::vector<std::pair<const CommandInfo*, Body>> table_;
};

}  // namespace tavrine::app
