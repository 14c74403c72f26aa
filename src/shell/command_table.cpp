/*
 * Delivers the first answer of a call and drops the rest, and looks command handlers up by name.
 */
#include "shell/command_table.h"

#include <atomic>

#include "shell/bridge_protocol.h"

namespace tavrine::shell {

struct Responder::State {
  Deliver deliver;
  std::atomic<bool> answered{false};
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void Responder::resolve(const nlohmann::ordered_json& value) const {
  // exchange sets the flag and reads its old value in one step, so of two threads answering at
  // once only one delivers.
  if (!state_ || state_->answered.exchange(true)) return;
  state_->deliver(ok_envelope(value));
}

void Responder::reject(std::string_view error) const {
  if (!state_ || state_->answered.exchange(true)) return;
  state_->deliver(error_envelope(error));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

void CommandTable::add(std::string name, CommandHandler handler) {
  handlers_[std::move(name)] = std::move(handler);
}

const CommandHandler* CommandTable::find(std::string_view name) const {
  auto it = handlers_.find(std::string(name));
  // Later adds leave this pointer valid: unordered_map does not move its elements on a rehash.
  return it == handlers_.end() ? nullptr : &it->second;
}

}  // namespace tavrine::shell
