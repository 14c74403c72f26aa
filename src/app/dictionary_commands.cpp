/*
 * Registers the page commands for the dictionary and the transcript log, each as a body that
 * checks its arguments on the calling thread and then hands the slow part away. Dictionary reads
 * and edits go through one serial queue, while the pull and the log read go to the task runner.
 * The bodies share one immutable set of dependencies, and the answer is given from inside the
 * posted work.
 */
#include "app/dictionary_commands.h"

#include <limits>
#include <memory>

#include "account/dictionary.h"
#include "account/dictionary_sync.h"
#include "account/session.h"
#include "app/events.h"
#include "base/log.h"
#include "platform/serial_executor.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";

using Value = nlohmann::ordered_json;

}  // namespace

std::uint64_t transcript_cutoff(std::uint64_t now_ms, std::uint64_t days) {
  // Dividing first keeps the multiplication below from wrapping: above 213503982334 days the span
  // would not fit in 64 bits.
  if (days > std::numeric_limits<std::uint64_t>::max() / kDayMs) return 0;
  const std::uint64_t span = days * kDayMs;
  // With now at 1000000000 ms, 2 days give 827200000, while 20 days reach past zero and give 0, so
  // the subtraction never wraps.
  return now_ms > span ? now_ms - span : 0;
}

void provide_dictionary_commands(CommandDispatcher& commands, DictionaryDeps deps) {
  // Shared ownership, because the bodies and the work they post run after this call has returned.
  auto d = std::make_shared<const DictionaryDeps>(std::move(deps));
  auto provide = [&commands](std::string_view name, CommandBody body) {
    if (auto provided = commands.provide(name, std::move(body)); !provided.ok()) LOG_ERROR("{}", provided.error());
  };

  provide("cmd_get_dictionary", [d](const ArgReader&, const Answer& answer) {
    // Queued behind earlier edits, so the list includes each edit asked for before it.
    d->post_edit([answer] { answer(dictionary::to_json(dictionary::load_dictionary())); });
  });
  provide("cmd_add_dictionary_entry", [d](const ArgReader& args, const Answer& answer) {
    auto term = args.text("term");
    // A bad argument is answered at once and never enters the queue.
    if (!term.ok()) return answer(Err(term.error()));
    auto source = args.optional_text("source");
    if (!source.ok()) return answer(Err(source.error()));
    d->post_edit([d, answer, term = std::move(*term), source = source->value_or("manual")] {
      dictionary::add_entry(term, source, *d->spawner);
      answer(Value(nullptr));
    });
  });
  provide("cmd_remove_dictionary_entry", [d](const ArgReader& args, const Answer& answer) {
    auto term = args.text("term");
    if (!term.ok()) return answer(Err(term.error()));
    d->post_edit([d, answer, term = std::move(*term)] {
      dictionary::remove_entry(term, *d->spawner);
      answer(Value(nullptr));
    });
  });
  provide("cmd_toggle_dictionary_entry", [d](const ArgReader& args, const Answer& answer) {
    auto term = args.text("term");
    if (!term.ok()) return answer(Err(term.error()));
    d->post_edit([d, answer, term = std::move(*term)] { answer(Value(dictionary::toggle_entry(term, *d->spawner))); });
  });
  provide("cmd_sync_dictionary_pull", [d](const ArgReader&, const Answer& answer) {
    d->tasks->post([d, answer] {
      // Read before the pull, so that the check afterwards can tell a token lost during it from
      // one that was never there.
      const bool had_token = d->signed_in();
      d->pull();
      // Only a 401 clears the token during a pull; a token already missing is no news.
      if (had_token && !d->signed_in() && d->emit) d->emit(events::kSessionExpired, Value(nullptr));
      answer(Value(nullptr));
    });
  });
  provide("cmd_get_transcript_log", [d](const ArgReader& args, const Answer& answer) {
    auto days = args.optional_u64("days");
    if (!days.ok()) return answer(Err(days.error()));
    std::optional<std::uint64_t> since;
    // An absent `days` leaves `since` empty, which differs from 0 days, where the cutoff is now
    // itself. The clock is read when the command arrives, so a wait for a worker does not shift
    // the cutoff.
    if (*days) since = transcript_cutoff(d->now_ms(), **days);
    d->tasks->post([answer, since] {
      Value entries = Value::array();
      for (const auto& entry : transcript_log::read_entries_inner(since)) entries.push_back(transcript_log::to_json(entry));
      answer(std::move(entries));
    });
  });
}

// `app` and `tasks` are kept by reference and pointer, so both must outlive the registered
// commands.
void provide_dictionary_commands(CommandDispatcher& commands, shell::AppHandle& app, TaskRunner& tasks) {
  DictionaryDeps deps;
  deps.tasks = &tasks;
  deps.post_edit = platform::serial_queue();
  deps.emit = [&app](std::string_view event, const Value& payload) { app.emit(event, payload); };
  deps.pull = [] { dictionary::pull_from_server(); };
  deps.signed_in = [] { return session::load_token().has_value(); };
  deps.now_ms = [] { return transcript_log::now_ms(); };
  provide_dictionary_commands(commands, std::move(deps));
}

}  // namespace tavrine::app
