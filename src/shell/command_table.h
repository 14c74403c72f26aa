#pragma once
// The application's page commands, found by exact name. A handler answers through its
// responder exactly once, at once or later from any thread; the answer reaches the page
// on the main thread.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavrine::shell {

class AppHandle;

// Sends one answer envelope to the page. Copies share one answer: the first resolve or
// reject wins, later ones are dropped. Dropping every copy unanswered leaves the page's
// call pending, which is what a restart wants.
class Responder {
 public:
  using Deliver = std::function<void(std::string envelope)>;
  Responder() = default;
  explicit Responder(Deliver deliver);

  void resolve(const nlohmann::ordered_json& value) const;
  void reject(std::string_view error) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string window_label;
  AppHandle* app = nullptr;
  Responder responder;
};

using CommandHandler = std::function<void(Invocation&)>;

class CommandTable {
 public:
  // A later handler of the same name replaces the earlier one.
  void add(std::string name, CommandHandler handler);
  const CommandHandler* find(std::string_view name) const;
  std::size_t size() const { return handlers_.size(); }

 private:
  std::unordered_map<std::string, CommandHandler> handlers_;
};

}  // namespace tavrine::shell
