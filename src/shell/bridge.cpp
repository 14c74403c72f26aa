/*
 * Takes one JSON message from a page and passes it to a handler or refuses it: the message is
 * parsed, the sender's address checked, and the call sent either to the shell's own commands or to
 * the application's table. Refusals leave through the same responder as results, so a page learns
 * of both in one way. Only the shell commands are also put to the window access rules. The window
 * a shell command acts on comes from the sender, not from the message.
 */
#include "shell/bridge.h"

#include <exception>

#include "base/log.h"
#include "shell/bridge_protocol.h"

namespace tavrine::shell {
namespace {
constexpr auto kLogTarget = "tavrine_lib::shell::bridge";

CallerPage caller_of(const Sender& sender) {
  const bool local = is_own_page(sender.url);
  return CallerPage{sender.window_label, sender.window_label, local, local ? std::string() : sender.url};
}

void answer(const Responder& responder, const Status& status) {
  if (status.ok()) responder.resolve(nullptr);
  else responder.reject(status.error());
}

}  // namespace

bool is_own_page(std::string_view url) {
  return url.size() > kAssetScheme.size() + 3 && url.starts_with(kAssetScheme) &&
         url.substr(kAssetScheme.size(), 3) == "://";
}

bool Bridge::may_receive_events(const Sender& sender) const {
  // Puts the same question as a listen call would, so both follow one rule.
  return check_access(*context_.access, "plugin:event|listen", caller_of(sender)).ok();
}

void Bridge::handle(std::string_view message, const Sender& sender, const Responder& responder) {
  auto call = parse_call(message);
  if (!call) {
    responder.reject(call.error());
    return;
  }
  if (!is_own_page(sender.url)) {
    // A page from anywhere else gets nothing, application commands included.
    LOG_WARN("Refused {} from a foreign page in window '{}'", call->command, sender.window_label);
    responder.reject("Command " + call->command + " not allowed by ACL");
    return;
  }
  if (is_shell_command(call->command)) {
    if (auto allowed = check_access(*context_.access, call->command, caller_of(sender)); !allowed) {
      responder.reject(allowed.error());
      return;
    }
    run_shell_command(*call, sender, responder);
    return;
  }
  const CommandHandler* handler = commands_.find(call->command);
  if (!handler) {
    responder.reject("Command " + call->command + " not found");
    return;
  }
  // args is moved out, so call->args must not be read after this; the command name is copied.
  Invocation invocation{call->command, std::move(call->args), sender.window_label, app_, responder};
  try {
    (*handler)(invocation);
  } catch (const std::exception& e) {
    // A command body must never take the main loop down with it.
    LOG_ERROR("Command {} failed: {}", invocation.command, e.what());
    // Dropped if the handler had already answered before it threw.
    responder.reject(e.what());
  }
}

void Bridge::run_shell_command(const Call& call, const Sender& sender, const Responder& responder) {
  const std::string& cmd = call.command;
  const std::string& label = sender.window_label;
  if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") {
    // Handlers live in the page; native delivery follows the access rules.
    responder.resolve(nullptr);
    // A listen whose event is missing or not text is still answered, but the hook is not told.
    const auto event = call.args.find("event");
    if (cmd == "plugin:event|listen" && on_listen_ && event != call.args.end() && event->is_string()) {
      on_listen_(event->get_ref<const std::string&>(), sender);
    }
  } else if (cmd == "plugin:app|version") {
    responder.resolve(context_.identity.version);
  } else if (cmd == "plugin:window|start_dragging") {
    answer(responder, windows_.start_dragging(label));
  } else if (cmd == "plugin:window|internal_toggle_maximize") {
    answer(responder, windows_.toggle_maximize(label));
  } else if (cmd == "plugin:window|set_focus") {
    answer(responder, windows_.set_focus(label));
  } else if (cmd == "plugin:window|set_size") {
    const auto value = call.args.find("value");
    // The order matters: [] on a const JSON object needs the key to exist, so contains comes
    // first.
    if (value == call.args.end() || !value->is_object() || !value->contains("width") || !value->contains("height") ||
        !(*value)["width"].is_number() || !(*value)["height"].is_number()) {
      responder.reject("invalid args `value` for command set_size: expected a size");
      return;
    }
    const double w = (*value)["width"].get<double>(), h = (*value)["height"].get<double>();
    // Written as a negation so that a NaN would fail as well as zero and negatives.
    if (!(w > 0 && h > 0)) {
      responder.reject("invalid args `value` for command set_size: expected a size");
      return;
    }
    answer(responder, windows_.set_size(label, LogicalSize{w, h}));
  } else {
    responder.reject("Command " + cmd + " not found");
  }
}

}  // namespace tavrine::shell
