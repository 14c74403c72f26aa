/*
 * Checks the dictionary and transcript-log commands from the outside: JSON arguments go into a
 * dispatcher, and an answer comes back through a callback. A shared fixture replaces the clock,
 * the pull and the sign-in state, and runs tasks and edits inline, so a test can read the outcome
 * as soon as a call returns. Storage is real but lives under a temporary XDG_CONFIG_HOME, which
 * has to be set before a command touches it. The last test builds its own setup with real threads
 * and holds a pull open while other commands answer.
 */
#include "app/dictionary_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "account/dictionary.h"
#include "account/transcript_log.h"
#include "app/events.h"
#include "platform/serial_executor.h"
#include "support/manual_spawner.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrine::app {
namespace {

using json = nlohmann::json;
using Value = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The cutoff is now minus days * kDayMs, stopping at 0 when the span reaches back past the epoch
// or the product does not fit in 64 bits. With now = 5 * kDayMs + 7 and 2 days, 3 * kDayMs + 7 is
// left. A wrapped product could look like a small span and hide old entries, hence the rows on
// both sides of the limit.
TEST(TranscriptCutoff, SaturatesAtTheEpoch) {
  struct Case {
    std::uint64_t now, days, cutoff;
  };
  const Case cases[] = {
      {1'000, 0, 1'000},
      {5 * kDayMs + 7, 2, 3 * kDayMs + 7},
      {kDayMs, 1, 0},
      {kDayMs - 1, 1, 0},
      {0, 0, 0},
      {kMax, kMax / kDayMs, kMax - (kMax / kDayMs) * kDayMs},  // the largest product that fits
      {kMax, kMax / kDayMs + 1, 0},                              // one more day overflows
      {kMax, kMax, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.now << " - " << c.days << " days");
    EXPECT_EQ(transcript_cutoff(c.now, c.days), c.cutoff);
  }
}

// What one command answered. The count is kept apart from the value and the error so that a second
// answer is noticed instead of silently replacing the first.
struct Outcome {
  int answers = 0;
  std::optional<Value> value;
  std::optional<std::string> error;
};

class DictionaryCommands : public ::testing::Test {
 protected:
  DictionaryCommands() {
    env_.set("XDG_CONFIG_HOME", home_.path().string());
    DictionaryDeps deps;
    deps.tasks = &tasks_;
    // Running the edit inside the post means it is stored before the command call returns, so the
    // next call in a test sees it.
    deps.post_edit = [](std::function<void()> job) { job(); };
    deps.emit = [this](std::string_view event, const Value& payload) {
      std::lock_guard lock(mu_);
      emitted_.push_back(std::string(event) + " " + payload.dump());
    };
    deps.pull = [this] {
      pulls_++;
      if (pull_) pull_();
    };
    deps.signed_in = [this] { return signed_in_.load(); };
    deps.now_ms = [] { return kNow; };
    deps.spawner = &pushes_;
    provide_dictionary_commands(dispatcher_, std::move(deps));
  }

  // The callback shares ownership of the outcome, so it stays valid even if an answer arrives
  // after this returns. The name must be registered, or the expectation on dispatch fails.
  std::shared_ptr<Outcome> call(std::string_view name, const json& args = json::object()) {
    auto outcome = std::make_shared<Outcome>();
    EXPECT_TRUE(dispatcher_.dispatch(name, args, [outcome](Result<Value> answer) {
      ++outcome->answers;
      if (answer.ok()) outcome->value = *answer;
      else outcome->error = answer.error();
    }));
    return outcome;
  }
  Value value_of(std::string_view name, const json& args = json::object()) {
    auto outcome = call(name, args);
    EXPECT_EQ(outcome->answers, 1);
    // The streamed message is evaluated only when the expectation fails, which is exactly when the
    // optional holds an error, so the dereference is never made on an empty one.
    EXPECT_FALSE(outcome->error) << *outcome->error;
    return outcome->value.value_or(Value("no answer"));
  }

  // Forty whole days plus 123 ms, so going back 40 days leaves a cutoff of 123 rather than hitting
  // the floor at 0.
  static constexpr std::uint64_t kNow = 40 * kDayMs + 123;

  class InlineTasks : public TaskRunner {
   public:
    void post(std::function<void()> task) override { task(); }
  };

  // The directory is declared before the environment override, so on teardown the variable is
  // restored first and never points at a removed directory.
  test::TempDir home_;
  test::ScopedEnv env_;
  InlineTasks tasks_;
  test::ManualSpawner pushes_;
  CommandDispatcher dispatcher_{CommandServices{}};
  std::mutex mu_;
  Strings emitted_;
  std::atomic<int> pulls_ = 0;
  std::function<void()> pull_;
  std::atomic<bool> signed_in_ = false;
};

TEST_F(DictionaryCommands, EditsAreStoredAndAnswered) {
  EXPECT_EQ(value_of("cmd_get_dictionary").dump(), R"({"entries":[]})");
  struct Case {
    const char* command;
    json args;
    Value answer;
  };
  // The rows build on one another and must keep their order. Lookup ignores case, so "grafana"
  // switches off "Grafana". A toggle answers the new state, but false also comes back for an
  // unknown term, which is why the full listing is compared afterwards.
  const Case cases[] = {
      {"cmd_add_dictionary_entry", {{"term", "Kubernetes"}}, nullptr},
      {"cmd_add_dictionary_entry", {{"term", "Grafana"}, {"source", "synced"}}, nullptr},
      {"cmd_add_dictionary_entry", {{"term", "Zig"}, {"source", nullptr}}, nullptr},
      {"cmd_add_dictionary_entry", {{"term", "  "}}, nullptr},          // empty: ignored
      {"cmd_add_dictionary_entry", {{"term", "KUBERNETES"}}, nullptr},  // duplicate: ignored
      {"cmd_toggle_dictionary_entry", {{"term", "grafana"}}, false},
      {"cmd_toggle_dictionary_entry", {{"term", "Nothing"}}, false},
      {"cmd_remove_dictionary_entry", {{"term", "Zig"}}, nullptr},
      {"cmd_remove_dictionary_entry", {{"term", "Nothing"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(value_of(c.command, c.args), c.answer);
  }
  EXPECT_EQ(value_of("cmd_get_dictionary").dump(),
            R"({"entries":[{"term":"Kubernetes","enabled":true,"source":"manual"},)"
            R"({"term":"Grafana","enabled":false,"source":"synced"}]})");
  EXPECT_EQ(value_of("cmd_toggle_dictionary_entry", {{"term", "Grafana"}}), Value(true));
  // Loads the dictionary directly from storage, proving that the toggle was saved and not just
  // answered.
  EXPECT_TRUE(dictionary::load_dictionary().entries.at(1).enabled);
}

TEST_F(DictionaryCommands, BadArgumentsAreRefusedBeforeTheBody) {
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"cmd_add_dictionary_entry", json::object(),
       "invalid args `term` for command `cmd_add_dictionary_entry`: command cmd_add_dictionary_entry missing required key term"},
      {"cmd_remove_dictionary_entry", {{"term", 5}},
       "invalid args `term` for command `cmd_remove_dictionary_entry`: invalid type: integer `5`, expected a string"},
      {"cmd_get_transcript_log", {{"days", 1.5}},
       "invalid args `days` for command `cmd_get_transcript_log`: invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // An optional without a value never equals a string, so a command that succeeds or fails to
    // answer is caught here too.
    EXPECT_EQ(call(c.command, c.args)->error, c.error);
  }
  EXPECT_TRUE(dictionary::load_dictionary().entries.empty());
}

TEST_F(DictionaryCommands, TranscriptLogByDays) {
  const std::uint64_t stamps[] = {kNow - 3 * kDayMs, kNow - kDayMs, kNow, kNow + 1};
  for (auto ts : stamps) transcript_log::append_entry({ts, "en", "m", "t" + std::to_string(ts), std::nullopt, 9});
  auto stamps_of = [](const Value& entries) {
    std::vector<std::uint64_t> out;
    for (const auto& e : entries) out.push_back(e["ts"].get<std::uint64_t>());
    return out;
  };
  struct Case {
    json days;
    std::vector<std::uint64_t> want;
  };
  // The cutoff is inclusive: 1 day gives kNow - kDayMs, which equals the second stamp and keeps
  // it. Nothing bounds the newer end, so kNow + 1 appears even for 0 days. Null means no limit,
  // and kMax days saturates to a cutoff of 0.
  const Case cases[] = {
      {nullptr, {stamps[0], stamps[1], stamps[2], stamps[3]}},
      {0, {stamps[2], stamps[3]}},
      {1, {stamps[1], stamps[2], stamps[3]}},
      {40, {stamps[0], stamps[1], stamps[2], stamps[3]}},
      {kMax, {stamps[0], stamps[1], stamps[2], stamps[3]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days.dump());
    EXPECT_EQ(stamps_of(value_of("cmd_get_transcript_log", {{"days", c.days}})), c.want);
  }
  EXPECT_EQ(stamps_of(value_of("cmd_get_transcript_log")).size(), 4u);
  // The stamp is 40 * 86,400,000 + 123 = 3,456,000,123. The field given as nullopt is left out of
  // the JSON instead of being written as null.
  EXPECT_EQ(value_of("cmd_get_transcript_log", {{"days", 0}}).at(0).dump(),
            R"({"ts":3456000123,"lang":"en","model":"m","text":"t3456000123","stt_latency_ms":9})");
}

TEST_F(DictionaryCommands, PullSaysSessionExpiredOnlyWhenItClearedTheToken) {
  struct Case {
    const char* name;
    bool before;
    bool after;
    Strings emitted;
  };
  // The event depends on the sign-in state going from true to false across the pull. Being signed
  // out beforehand is no such change, so the third row expects silence.
  const Case cases[] = {
      {"rejected token", true, false, {"session-expired null"}},
      {"accepted token", true, true, {}},
      {"signed out", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emitted_.clear();
    signed_in_ = c.before;
    pull_ = [&] { signed_in_ = c.after; };
    EXPECT_EQ(value_of("cmd_sync_dictionary_pull"), Value(nullptr));
    EXPECT_EQ(emitted_, c.emitted);
  }
  // The pull ran in the signed-out case as well; the command does not skip it.
  EXPECT_EQ(pulls_, 3);
}

// Nothing here runs on the caller, the main loop: while the service takes its time over a
// pull, the dictionary and the log answer from their own threads.
TEST(DictionaryCommandsOffTheMainThread, ASlowPullHoldsNoOtherCommand) {
  test::TempDir home;
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", home.path().string());
  ThreadPool pool(4);
  platform::SerialExecutor queue;
  // Declared after the pool and the queue, so it is destroyed before them. If an assertion leaves
  // the test early, the abandoned promise makes the future ready and frees the worker blocked in
  // the pull, which could otherwise keep the pool from shutting down.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  DictionaryDeps deps;
  deps.tasks = &pool;
  deps.post_edit = [&queue](std::function<void()> job) { queue.post(std::move(job)); };
  deps.pull = [released] { released.wait(); };
  deps.signed_in = [] { return true; };
  deps.now_ms = [] { return std::uint64_t{0}; };
  test::ManualSpawner pushes;
  deps.spawner = &pushes;
  CommandDispatcher dispatcher{CommandServices{}};
  provide_dictionary_commands(dispatcher, std::move(deps));

  // Answers may arrive on another thread, so each is handed over through a future. The promise is
  // held by shared pointer because it cannot be copied, while a std::function needs a copyable
  // callable.
  auto send = [&dispatcher](std::string_view name, const json& args) {
    auto answer = std::make_shared<std::promise<Result<Value>>>();
    dispatcher.dispatch(name, args, [answer](Result<Value> r) { answer->set_value(std::move(r)); });
    return answer->get_future();
  };
  auto pulled = send("cmd_sync_dictionary_pull", json::object());
  std::vector<std::future<Result<Value>>> others;
  others.push_back(send("cmd_add_dictionary_entry", {{"term", "Tavrine"}}));
  others.push_back(send("cmd_toggle_dictionary_entry", {{"term", "Tavrine"}}));
  others.push_back(send("cmd_get_dictionary", json::object()));
  others.push_back(send("cmd_get_transcript_log", json::object()));
  for (auto& answer : others) ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(others[1].get().value_or(Value()), Value(false));  // in the order they were sent
  // This listing is what settles the order: toggling before the add would also have answered
  // false, but would have left the entry enabled.
  EXPECT_EQ(others[2].get().value_or(Value()).dump(),
            R"({"entries":[{"term":"Tavrine","enabled":false,"source":"manual"}]})");
  // A zero wait only asks for the state: the pull is still blocked although the four later
  // commands have answered.
  EXPECT_EQ(pulled.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(pulled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(pulled.get().ok());
}

}  // namespace
}  // namespace tavrine::app
