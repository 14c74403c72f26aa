#pragma once
// The page commands over the custom dictionary and the transcript log. None of them waits on
// the main loop, which serves pastes: the dictionary's reads and edits run one after another
// on a queue of their own (an edit answers once the file is written and flushed to disk; its
// push runs on a thread of its own), the pull waits for the service on a worker, and the
// transcript log is read on a worker.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string_view>

#include "account/transcript_log.h"
#include "app/commands.h"
#include "app/task_pool.h"
#include "base/thread.h"
#include "shell/app_handle.h"

namespace tavrine::app {

inline constexpr std::uint64_t kDayMs = 86'400'000;

// now − days × one day, 0 where that reaches back before the epoch (or overflows).
std::uint64_t transcript_cutoff(std::uint64_t now_ms, std::uint64_t days);

struct DictionaryDeps {
  TaskRunner* tasks = nullptr;  // where the pull waits for the service and the log is read
  // Runs the dictionary's reads and edits in the order they were asked for.
  std::function<void(std::function<void()>)> post_edit;
  // Sends an event to every page; callable from any thread.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  std::function<void()> pull;        // the dictionary pull, blocking its thread
  std::function<bool()> signed_in;   // a session token is stored
  std::function<std::uint64_t()> now_ms;
  Spawner* spawner = &system_spawner();  // the edits' pushes
};

// The bodies of cmd_get_dictionary, cmd_add/remove/toggle_dictionary_entry,
// cmd_sync_dictionary_pull and cmd_get_transcript_log.
void provide_dictionary_commands(CommandDispatcher& commands, DictionaryDeps deps);
// The same over the real files, service and clock, sending events through `app`.
void provide_dictionary_commands(CommandDispatcher& commands, shell::AppHandle& app, TaskRunner& tasks);

}  // namespace tavrine::app
