// Page calls over arbitrary bytes, through the real bridge and the application's command
// registry with its argument checks (the command bodies are replaced by a probe, so nothing
// beyond the reading runs). Every call gets exactly one answer, and that answer is an
// envelope the page can read. The argument reader also reads every key of the call as every
// kind of argument.
//
// Input layout: byte 0 picks the calling window and page, the rest is the message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "require.h"
#include "app/command_args.h"
#include "app/commands.h"
#include "shell/bridge.h"
#include "shell/packaged_context.h"

namespace {
using namespace tavrine;

using tavrine::fuzz::require;

class NoWindows : public shell::WindowControls {
 public:
  Status start_dragging(std::string_view) override { return {}; }
  Status toggle_maximize(std::string_view) override { return {}; }
  Status set_size(std::string_view, shell::LogicalSize size) override {
    if (!(size.width > 0 && size.height > 0)) std::abort();  // the bridge lets no bad size through
    return {};
  }
  Status set_focus(std::string_view) override { return {}; }
};

struct World {
  shell::PackagedContext context = shell::assemble_context({});
  app::CommandDispatcher dispatcher{app::CommandServices{}};
  shell::CommandTable table;
  NoWindows windows;
  shell::Bridge bridge{context, table, windows, nullptr};

  World() {
    for (const auto& info : app::command_registry()) {
      require(dispatcher.provide(info.name, [](const app::ArgReader&, const app::Answer& answer) {
                answer(nlohmann::ordered_json(nullptr));
              }).ok());
      table.add(std::string(info.name), [this](shell::Invocation& call) {
        require(dispatcher.dispatch(call.command, call.args, [responder = call.responder](Result<nlohmann::ordered_json> a) {
          if (a.ok()) responder.resolve(*a);
          else responder.reject(a.error());
        }));
      });
    }
  }
};

constexpr const char* kLabels[] = {"dashboard", "pill", "setup", "login", ""};
constexpr const char* kUrls[] = {"tavrine-asset://localhost/index.html", "https://example.invalid/",
                                 "tavrine-asset://", ""};

void read_every_way(std::string_view command, const nlohmann::json& args) {
  using app::ArgType;
  app::ArgReader reader(command, args);
  const auto read = [&](std::string_view key) {
    for (ArgType type : {ArgType::Text, ArgType::OptionalText, ArgType::Bool, ArgType::OptionalBool, ArgType::U32, ArgType::OptionalU64,
                         ArgType::OnboardingConfig}) {
      auto verdict = reader.check(key, type);
      if (!verdict.ok()) require(verdict.error().starts_with("invalid args `"));
    }
  };
  read("missing");
  for (const auto& [key, value] : args.items()) {
    read(key);
    (void)app::describe_json_value(value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size < 1) return 0;
  const shell::Sender sender{kLabels[data[0] % std::size(kLabels)], kUrls[(data[0] >> 4) % std::size(kUrls)]};
  const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);

  int answers = 0;
  std::string envelope;
  shell::Responder responder([&](std::string text) {
    ++answers;
    envelope = std::move(text);
  });
  world.bridge.handle(message, sender, responder);
  require(answers == 1);
  const auto j = nlohmann::json::parse(envelope, nullptr, false);
  require(j.is_object() && j.contains("ok") && j["ok"].is_boolean());
  if (!j["ok"].get<bool>()) require(j.contains("error") && j["error"].is_string());

  if (auto call = shell::parse_call(message)) read_every_way(call->command, call->args);
  return 0;
}
