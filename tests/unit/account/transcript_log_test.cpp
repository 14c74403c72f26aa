/*
 * Runs the transcript log against real files in a temporary configuration folder. Entries go
 * through format_line into a file chosen by the stored email, and come back by a whole read, by a
 * read from the end, or by way of a prune that rewrites the file. The tests share one idea:
 * whatever goes wrong, entries that can be read are kept, and a file that cannot be read is never
 * emptied. Since the path is worked out at each call, saving or deleting the email in the middle
 * of a test switches to another file.
 */
#include "account/transcript_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "account/session.h"
#include "base/log.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {
using namespace tavrine;
using namespace std::string_literals;
using log::Level;
namespace tl = transcript_log;

// Language and model are fixed to "en" and "m1"; raw lines meant to equal such an entry must carry
// the same values.
TranscriptEntry entry(std::uint64_t ts, std::string text, std::optional<std::uint64_t> total = std::nullopt,
                      std::optional<std::uint64_t> stt = std::nullopt) {
  return TranscriptEntry{ts, "en", "m1", std::move(text), total, stt};
}

std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order. Comparing the full sorted list also exposes a
  // temporary file left behind.
  std::sort(names.begin(), names.end());
  return names;
}

class TranscriptLog : public testing::Test {
 public:
  TranscriptLog() { env_.set("XDG_CONFIG_HOME", home_.path().string()); }
  std::filesystem::path dir() const { return home_ / "tavrine" / "transcripts"; }
  // Puts raw bytes in the current user's file.
  void put(std::string_view content) {
    // The folder is made here with the default mode, so tests of folder permissions must let
    // append_entry create it instead.
    std::filesystem::create_directories(dir());
    test::write_all(tl::transcripts_path(), content);
  }
  std::string content() const { return test::read_all(tl::transcripts_path()); }

  test::TempDir home_;
  test::ScopedEnv env_;
};

// An empty email counts as none. In the long address "+" and "@" become "_", while dots, hyphens
// and upper case are kept.
TEST_F(TranscriptLog, TheStoredEmailChoosesTheFileAtEveryCall) {
  const struct {
    std::optional<std::string> email;
    const char* file;
  } cases[] = {
      {std::nullopt, "transcripts.jsonl"},
      {"", "transcripts.jsonl"},
      {"Jane.Doe+work@Example-Mail.com", "transcripts-Jane.Doe_work_Example-Mail.com.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Deleting the token removes the email too, so the address of the previous case cannot leak
    // into this one.
    session::delete_token();
    if (c.email) {
      std::filesystem::create_directories(home_ / "tavrine");
      test::write_all(session::email_path(), *c.email);
    }
    EXPECT_EQ(tl::transcripts_dir(), dir());
    EXPECT_EQ(tl::transcripts_path(), dir() / c.file);
  }
}

TEST_F(TranscriptLog, LinesHaveOneCanonicalForm) {
  const struct {
    TranscriptEntry entry;
    const char* line;
  } cases[] = {
      {{1, "en", "", "hi", std::nullopt, std::nullopt}, R"({"ts":1,"lang":"en","model":"","text":"hi"})"},
      {{1700000000000, "de", "mai-transcribe-1.5", "Grüße 日本 🎤", 2300, 1800},
       R"({"ts":1700000000000,"lang":"de","model":"mai-transcribe-1.5","text":"Grüße 日本 🎤","total_ms":2300,"stt_latency_ms":1800})"},
      {{0, "fr", "m", "only stt", std::nullopt, 0}, R"({"ts":0,"lang":"fr","model":"m","text":"only stt","stt_latency_ms":0})"},
      {{18446744073709551615ull, "en", "m", "quote \" back \\ nl \n tab \t bell \x07 slash /", std::nullopt, std::nullopt},
       R"({"ts":18446744073709551615,"lang":"en","model":"m","text":"quote \" back \\ nl \n tab \t bell \u0007 slash /"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto line = tl::format_line(c.entry);
    ASSERT_TRUE(line.ok()) << line.error();
    EXPECT_EQ(*line, c.line);
    EXPECT_EQ(tl::parse_line(*line), c.entry);
  }
  // Invalid UTF-8 has to be refused at this point, since parse_line would skip such a line later
  // and the entry would be lost without notice.
  EXPECT_FALSE(tl::format_line(entry(1, "bad \xFF text")).ok());
}

// Required fields must be present and of the right type, and null does not count. For the two
// times null means absent. Unknown keys are ignored, yet a repeated key at the top level spoils
// the line even when it is unknown; a repeat inside an ignored value does not. Numbers must be
// plain unsigned integers, so 5.0 and 5e3 are refused although their values are whole.
TEST_F(TranscriptLog, OnlyExactlyOneWellTypedObjectIsAnEntry) {
  const TranscriptEntry base{5, "en", "m", "t", std::nullopt, std::nullopt};
  // Copies the base entry and changes only the two optional times.
  auto with = [&](std::optional<std::uint64_t> total, std::optional<std::uint64_t> stt) {
    auto e = base;
    e.total_ms = total;
    e.stt_latency_ms = stt;
    return e;
  };
  const struct {
    std::string line;
    std::optional<TranscriptEntry> entry;
  } cases[] = {
      {R"({"ts":5,"lang":"en","model":"m","text":"t"})", base},
      {R"( 	{"text":"t","model":"m","lang":"en","ts":5} 	)", base},  // any key order, white space around
      {R"({"ts":5,"lang":"en","model":"m","text":"t","total_ms":null,"stt_latency_ms":null})", base},
      {R"({"ts":5,"lang":"en","model":"m","text":"t","total_ms":7,"stt_latency_ms":3})", with(7, 3)},
      {R"({"ts":5,"lang":"en","model":"m","text":"t","extra":{"a":1,"a":[{"b":2}]},"more":[1,[2]]})", base},
      {R"({"ts":18446744073709551615,"lang":"en","model":"m","text":"t"})",
       TranscriptEntry{18446744073709551615ull, "en", "m", "t", std::nullopt, std::nullopt}},
      {R"({"ts":5,"lang":"en","model":"m","text":"\u00e9\ud83c\udfa4"})",
       TranscriptEntry{5, "en", "m", "é🎤", std::nullopt, std::nullopt}},
      // not entries
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"({"ts":5,"lang":"en","model":"m"})", std::nullopt},
      {R"({"lang":"en","model":"m","text":"t"})", std::nullopt},
      {R"({"ts":5,"model":"m","text":"t"})", std::nullopt},
      {R"({"ts":5,"lang":"en","text":"t"})", std::nullopt},
      {R"({"ts":5,"lang":"en","model":"m","text":"t","ts":6})", std::nullopt},
      {R"({"ts":5,"lang":"en","model":"m","text":"t","x":1,"x":2})", std::nullopt},
      {R"({"ts":-1,"lang":"en","model":"m","text":"t"})", std::nullopt},
      {R"({"ts":5.0,"lang":"en","model":"m","text":"t"})", std::nullopt},
      {R"({"ts":5e3,"lang":"en","model":"m","text":"t"})", std::nullopt},
      {R"({"ts":"5","lang":"en","model":"m","text":"t"})", std::nullopt},
      {R"({"ts":18446744073709551616,"lang":"en","model":"m","text":"t"})", std::nullopt},
      {R"({"ts":null,"lang":"en","model":"m","text":"t"})", std::nullopt},
      {R"({"ts":5,"lang":"en","model":"m","text":null})", std::nullopt},
      {R"({"ts":5,"lang":"en","model":"m","text":7})", std::nullopt},
      {R"({"ts":5,"lang":"en","model":"m","text":["t"]})", std::nullopt},
      {R"({"ts":5,"lang":"en","model":null,"text":"t"})", std::nullopt},
      {R"({"ts":5,"lang":"en","model":"m","text":"t","total_ms":-3})", std::nullopt},
      {R"({"ts":5,"lang":"en","model":"m","text":"t","total_ms":"3"})", std::nullopt},
      {R"({"ts":5,"lang":"en","model":"m","text":"t","stt_latency_ms":1.5})", std::nullopt},
      {R"({"ts":5,"lang":"en","model":"m","text":"t"} x)", std::nullopt},
      {R"({"ts":5,"lang":"en","model":"m","text":"t"}{"ts":6,"lang":"en","model":"m","text":"t"})", std::nullopt},
      {R"({"ts":5,"lang":"en","model":"m","text":"t")", std::nullopt},
      {R"([{"ts":5,"lang":"en","model":"m","text":"t"}])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"ts":5,"lang":"en","model":"m","text":"\ud800"})", std::nullopt},
      {"{\"ts\":5,\"lang\":\"en\",\"model\":\"m\",\"text\":\"a\x01\"}", std::nullopt},
      {"\0\x01\x02\xff"s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    EXPECT_EQ(tl::parse_line(c.line), c.entry);
  }
}

TEST_F(TranscriptLog, AppendsPrivateLinesAndReadsThemBackInOrder) {
  const std::vector<TranscriptEntry> entries = {entry(100, "first"), entry(200, "second", 900, 700),
                                                entry(300, "third, \"quoted\"\nacross lines")};
  for (const auto& e : entries) tl::append_entry(e);
  // No folder exists before the first append, so all three modes are set by append_entry itself.
  EXPECT_EQ(test::file_mode(home_ / "tavrine"), 0700u);
  EXPECT_EQ(test::file_mode(dir()), 0700u);
  EXPECT_EQ(test::file_mode(tl::transcripts_path()), 0600u);
  std::string expected;
  for (const auto& e : entries) expected += *tl::format_line(e) + "\n";
  EXPECT_EQ(content(), expected);
  // The size is in bytes and includes the line feed after each entry.
  EXPECT_EQ(tl::log_size_bytes(), expected.size());

  // The bound is inclusive: 200 still returns the entry stamped 200, 101 starts at the second one,
  // and 301 leaves an empty list.
  const struct {
    std::optional<std::uint64_t> since;
    std::size_t first;
  } cases[] = {{std::nullopt, 0}, {0, 0}, {100, 0}, {101, 1}, {200, 1}, {300, 2}, {301, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since ? std::to_string(*c.since) : "none");
    EXPECT_EQ(tl::read_entries_inner(c.since),
              std::vector<TranscriptEntry>(entries.begin() + static_cast<long>(c.first), entries.end()));
  }
}

TEST_F(TranscriptLog, DamagedLinesAreSkippedAndTheNextPruneTidiesThem) {
  const auto a = entry(1000, "kept one", 5, std::nullopt);
  const auto b = entry(2000, "kept two");
  const auto c = entry(3000, "last line without terminator");
  // The s suffix applies to the whole run of joined literals, so the NUL in the garbage line does
  // not cut the content short. The line broken off at "mo" stands for an interrupted write: it
  // costs only itself, because the next line starts after a line feed.
  put("\n"
      "   \t \n"
      "{\"ts\":1,\"lang\":\"en\",\"model\":\"m\",\"text\":\"bad \xFF utf8\"}\n"
      "{\"ts\":1,\"lang\":\"en\",\"model\":\"m\"}\n"
      "{ \"text\" : \"kept one\", \"ts\" : 1000, \"model\":\"m1\", \"lang\":\"en\", \"total_ms\":5, \"stt_latency_ms\":null, \"x\":1 }\r\n"
      "garbage \x00\x01\x02 binary\n"s
      "{\"ts\":2000,\"lang\":\"en\",\"model\":\"m1\",\"text\":\"kept two\"}\n"
      "{\"ts\":2500,\"lang\":\"en\",\"mo"
      "\n"
      "{\"ts\":3000,\"lang\":\"en\",\"model\":\"m1\",\"text\":\"last line without terminator\"}");
  EXPECT_EQ(tl::read_entries_inner(std::nullopt), (std::vector<TranscriptEntry>{a, b, c}));

  log::ScopedCapture cap;
  // This window is longer than the time since 1970, so even the tiny time stamps used here are not
  // too old. Only damage can be dropped.
  tl::prune_old_entries(365'000);
  EXPECT_TRUE(cap.records().empty());
  // Entries written differently come out in canonical form, and the last one gains its line feed.
  // Unknown keys such as "x" are not carried over.
  EXPECT_EQ(content(), *tl::format_line(a) + "\n" + *tl::format_line(b) + "\n" + *tl::format_line(c) + "\n");
  EXPECT_EQ(test::file_mode(tl::transcripts_path()), 0600u);
  EXPECT_EQ(folder_entries(dir()), std::vector<std::string>{"transcripts.jsonl"});
}

TEST_F(TranscriptLog, LinesLongerThanTheReadBufferAndAbsurdLines) {
  const auto long_entry = entry(1, std::string(50'000, 'x') + "é");
  // At 9 MiB it is above the 8 MiB a line may have. The first copy ends in a line feed and must
  // not hide the entry after it; the second runs to the end of the file and must not become an
  // entry.
  const std::string huge(9 * 1024 * 1024, 'z');  // no terminator for a long way: damage
  put(*tl::format_line(long_entry) + "\n" + huge + "\n" + *tl::format_line(entry(2, "after")) + "\n" + huge);
  EXPECT_EQ(tl::read_entries_inner(std::nullopt), (std::vector<TranscriptEntry>{long_entry, entry(2, "after")}));
}

TEST_F(TranscriptLog, PruneKeepsTheLastDaysCountedFromTheClock) {
  // Time stands still with this clock, so entries can be placed one millisecond on either side of
  // the limit.
  test::FakeClock clock;
  const std::uint64_t now = tl::now_ms(clock);
  const std::uint64_t day = 86'400'000;
  EXPECT_EQ(now, unix_ms(clock.wall_now()));
  // With 30 days the limit is now - 30 * day, and an entry exactly on it stays. This one is a
  // millisecond older and goes.
  const auto old = entry(now - 30 * day - 1, "just too old");
  const auto edge = entry(now - 30 * day, "exactly thirty days");
  const auto fresh = entry(now, "now");
  const struct {
    const char* name;
    std::vector<TranscriptEntry> before;
    // Zero puts the limit at now itself. UINT64_MAX days would overflow when turned into
    // milliseconds; a wrapped product could give a limit that drops entries, so such a window has
    // to reach back to 0.
    std::uint64_t days;
    std::vector<TranscriptEntry> after;
  } cases[] = {
      {"mixed", {old, edge, fresh}, 30, {edge, fresh}},
      {"all old", {old}, 30, {}},
      {"zero days keeps only now", {old, edge, fresh}, 0, {fresh}},
      {"a window before the epoch keeps all", {entry(0, "epoch"), old}, UINT64_MAX, {entry(0, "epoch"), old}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const auto& e : c.before) text += *tl::format_line(e) + "\n";
    put(text);
    tl::prune_old_entries(c.days, clock);
    // A log whose entries are all too old becomes an empty file. It is neither removed nor set
    // aside, unlike a file with no readable entry.
    EXPECT_TRUE(std::filesystem::exists(tl::transcripts_path()));
    EXPECT_EQ(tl::read_entries_inner(std::nullopt), c.after);
    // Neither a temporary file nor a copy set aside may remain next to the log.
    EXPECT_EQ(folder_entries(dir()).size(), 1u);
  }
}

TEST_F(TranscriptLog, PruneOfAMissingFileCreatesNothing) {
  tl::prune_old_entries(30);
  // Not even the product folder may appear just because a prune ran.
  EXPECT_FALSE(std::filesystem::exists(home_ / "tavrine"));
}

TEST_F(TranscriptLog, PruneNeverReplacesAFileItCouldNotRead) {
  // A folder in the file's place is refused when opened; every read of it would fail (EISDIR).
  // The prune must give up either way, not write an empty file.
  std::filesystem::create_directories(tl::transcripts_path() / "sub");
  log::ScopedCapture cap;
  tl::prune_old_entries(30);
  EXPECT_TRUE(cap.contains(Level::Error, "Failed to prune transcript log: open: "));
  {
    // O_DIRECTORY gives a valid descriptor whose reads fail, which reaches the read error that the
    // refused open above never gets to.
    int fd = ::open(tl::transcripts_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto outcome = tl::read_entries_from(fd, std::nullopt);
    ::close(fd);
    // The error is what tells a failed read from an empty log. Without it a caller such as prune
    // would see no entries and could write an empty file.
    EXPECT_TRUE(outcome.error.has_value());
  }
  EXPECT_TRUE(std::filesystem::is_directory(tl::transcripts_path() / "sub"));
  EXPECT_TRUE(tl::read_entries_inner(std::nullopt).empty());
}

// No readable entry at all suggests another format rather than an old log, so the bytes are kept
// under a new name.
TEST_F(TranscriptLog, PruneKeepsAFileWithoutAnyEntryAsideInsteadOfEmptyingIt) {
  const std::string contents[] = {"not a log at all\n\x01\x02 binary \xFF\n", "{\"an\":\"other format\"}\n"};
  // The second round finds the first name taken and must go on to ".2" instead of overwriting the
  // earlier file.
  const char* kept_as[] = {"transcripts.jsonl.unreadable", "transcripts.jsonl.unreadable.2"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(kept_as[i]);
    put(contents[i]);
    log::ScopedCapture cap;
    tl::prune_old_entries(30);
    EXPECT_TRUE(cap.contains(Level::Warn, "holds no entry that can be read"));
    EXPECT_FALSE(std::filesystem::exists(tl::transcripts_path()));
  }
  // Checked after both rounds, so the second prune is shown to have left the first copy alone.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(test::read_all(dir() / kept_as[i]), contents[i]);

  // The next entry starts a new log.
  tl::append_entry(entry(1, "fresh"));
  EXPECT_EQ(tl::read_entries_inner(std::nullopt), std::vector<TranscriptEntry>{entry(1, "fresh")});
}

TEST_F(TranscriptLog, PruneReplacesAStaleTemporaryFileWithoutFollowingIt) {
  const auto e = entry(tl::now_ms(), "keep me");
  put(*tl::format_line(e) + "\n");
  const auto outside = home_ / "outside";
  test::write_all(outside, "not yours");
  // Prune builds its temporary name from its own process number, so the test can work out the name
  // and occupy it beforehand.
  const auto tmp = dir() / ("transcripts.jsonl.tmp." + std::to_string(::getpid()));
  // Opening this name for writing in the ordinary way would follow the link and overwrite the file
  // outside.
  std::filesystem::create_symlink(outside, tmp);
  tl::prune_old_entries(30);
  EXPECT_EQ(test::read_all(outside), "not yours");
  EXPECT_EQ(tl::read_entries_inner(std::nullopt), std::vector<TranscriptEntry>{e});
  // symlink_status looks at the link itself. A plain exists would follow it and answer for the
  // file outside.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
}

TEST_F(TranscriptLog, FailedAppendsAreLoggedAndLoseNothingElse) {
  const struct {
    const char* name;
    // Takes the fixture as a parameter since the lambdas capture nothing; this is why its members
    // are public.
    std::function<void(TranscriptLog&)> arrange;
    TranscriptEntry entry;
    // The word after the common prefix names the step that failed: mkdir, open or json.
    const char* error;
  } cases[] = {
      {"folder taken by a file",
       [](TranscriptLog& t) {
         std::filesystem::create_directories(t.home_ / "tavrine");
         test::write_all(t.dir(), "not a folder");
       },
       entry(1, "x"), "Failed to append transcript log: mkdir: "},
      {"file taken by a folder",
       [](TranscriptLog&) { std::filesystem::create_directories(tl::transcripts_path() / "sub"); },
       entry(1, "x"), "Failed to append transcript log: open: "},
      {"text that is not UTF-8", [](TranscriptLog& t) { t.put("{\"ts\":1,\"lang\":\"en\",\"model\":\"m\",\"text\":\"old\"}\n"); },
       entry(2, "bad \xC3"), "Failed to append transcript log: json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case leaves a file where a folder belongs, or the reverse, so everything is
    // cleared first.
    std::filesystem::remove_all(home_ / "tavrine");
    c.arrange(*this);
    // Empty for the two blocked paths. In the UTF-8 case it holds the old entry, which has to
    // survive the refused append.
    const auto before = tl::read_entries_inner(std::nullopt);
    log::ScopedCapture cap;
    tl::append_entry(c.entry);
    EXPECT_TRUE(cap.contains(Level::Error, c.error));
    EXPECT_EQ(tl::read_entries_inner(std::nullopt), before);
  }
}

TEST_F(TranscriptLog, AnAppendCutShortLeavesNoPartialLineBehind) {
  tl::append_entry(entry(1, "before"));
  const auto size = tl::log_size_bytes();
  // Let the next write stop a few bytes into the line, as a full disk would.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit tight = old_limit;
  // Only the soft limit is lowered, so it can be raised again afterwards. Ten bytes fit, far fewer
  // than the line needs, which leaves a partial line to be undone.
  tight.rlim_cur = size + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  log::ScopedCapture cap;
  tl::append_entry(entry(2, "does not fit"));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Limit and handler are put back before the checks, because the limit covers all files the
  // process writes, including test output sent to a file.
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(cap.contains(Level::Error, "Failed to append transcript log: write: "));
  // The ten bytes must have been cut off again. Otherwise the next entry would be joined to them
  // on one line and be lost too.
  EXPECT_EQ(tl::log_size_bytes(), size);
  tl::append_entry(entry(3, "after"));
  EXPECT_EQ(tl::read_entries_inner(std::nullopt), (std::vector<TranscriptEntry>{entry(1, "before"), entry(3, "after")}));
}

TEST_F(TranscriptLog, ConcurrentAppendsAndPrunesLoseNoEntry) {
  constexpr int kThreads = 4, kEach = 50;
  // All entries share this time stamp and lie well inside the 30 days, so a prune has no reason to
  // drop one; a missing entry means that an append and a rewrite collided.
  const std::uint64_t now = tl::now_ms();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, now] {
      // Thread and counter make each text unique, for instance "2:17".
      for (int i = 0; i < kEach; ++i) tl::append_entry(entry(now, std::to_string(t) + ":" + std::to_string(i)));
    });
  threads.emplace_back([] {
    for (int i = 0; i < 20; ++i) tl::prune_old_entries(30);
  });
  for (auto& th : threads) th.join();
  const auto read = tl::read_entries_inner(std::nullopt);
  // Four threads with 50 entries each give 200. The set of texts below then shows that none of
  // them was written twice in place of another.
  EXPECT_EQ(read.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> texts;
  for (const auto& e : read) texts.insert(e.text);
  EXPECT_EQ(texts.size(), read.size());
}

TEST_F(TranscriptLog, SizeAndClearConcernOnlyTheCurrentUser) {
  EXPECT_EQ(tl::log_size_bytes(), 0u);
  tl::clear_log();  // nothing there: nothing happens
  tl::append_entry(entry(1, "anonymous"));
  // From here on the current file is transcripts-a_x.com.jsonl; the anonymous entry stays in
  // transcripts.jsonl.
  ASSERT_TRUE(session::save_email("a@x.com").ok());
  tl::append_entry(entry(2, "a's"));
  // The extra byte is the line feed. The anonymous entry must not be counted.
  EXPECT_EQ(tl::log_size_bytes(), tl::format_line(entry(2, "a's"))->size() + 1);
  log::ScopedCapture cap;
  tl::clear_log();
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(tl::log_size_bytes(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir() / "transcripts-a_x.com.jsonl"));
  // Going back to no email makes the first file current again, with its entry untouched by the
  // clear.
  session::delete_email();
  EXPECT_EQ(tl::read_entries_inner(std::nullopt), std::vector<TranscriptEntry>{entry(1, "anonymous")});
}

TEST_F(TranscriptLog, DeletingAUsersTranscriptsTouchesOnlyTheirFile) {
  std::filesystem::create_directories(dir());
  for (const char* name : {"transcripts.jsonl", "transcripts-a_x.com.jsonl", "transcripts-b_x.com.jsonl",
                           "transcripts-.jsonl"})
    test::write_all(dir() / name, "x\n");
  // The stored email differs from the ones deleted below, so the deletion has to follow its
  // argument and not the current user.
  ASSERT_TRUE(session::save_email("b@x.com").ok());
  const struct {
    const char* email;
    const char* gone;
    const char* record;  // nullptr: nothing logged
  } cases[] = {
      {"a@x.com", "transcripts-a_x.com.jsonl", "Transcripts deleted: \"{}\""},
      {"a@x.com", nullptr, nullptr},
      {"", "transcripts-.jsonl", "Transcripts deleted: \"{}\""},
      {"nobody@x.com", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    log::ScopedCapture cap;
    tl::delete_transcripts_for_email(c.email);
    if (c.gone) {
      EXPECT_FALSE(std::filesystem::exists(dir() / c.gone));
    }
    if (c.record) {
      const std::string path = (dir() / c.gone).string();
      std::string expected = c.record;
      // Puts the full path in place of the two braces, since the table cannot know the temporary
      // folder.
      expected.replace(expected.find("{}"), 2, path);
      EXPECT_TRUE(cap.contains(Level::Info, expected));
    } else {
      EXPECT_TRUE(cap.records().empty());
    }
  }
  EXPECT_EQ(folder_entries(dir()), (std::vector<std::string>{"transcripts-b_x.com.jsonl", "transcripts.jsonl"}));
}

TEST_F(TranscriptLog, AFailedDeleteIsWarnedAbout) {
  // A folder that is not empty cannot be removed by a plain delete, which forces the failure
  // without changing permissions.
  std::filesystem::create_directories(dir() / "transcripts-a_x.com.jsonl" / "sub");
  log::ScopedCapture cap;
  tl::delete_transcripts_for_email("a@x.com");
  EXPECT_TRUE(cap.contains(Level::Warn, "Transcripts delete failed (\"" +
                                            (dir() / "transcripts-a_x.com.jsonl").string() + "\"): "));
}

// The start-up reads only the end of the log; it must find exactly what a whole read would.
TEST_F(TranscriptLog, ReadingFromTheEndFindsTheSameNewestEntriesAsAWholeRead) {
  // Longer than the blocks of 1, 7 and 64 bytes used below, so this line has to be put together
  // from several reads.
  const std::string long_text(300, 'w');
  std::string content;
  // Twelve canonical entries with time stamps 10 to 120, each with both times set.
  for (int i = 1; i <= 12; ++i) content += *tl::format_line(entry(i * 10, "e" + std::to_string(i), i, i)) + "\n";
  content += "\n   \n";                                                               // blank
  content += R"( {"text":"reordered","model":"m","lang":"en","ts":125} )" "\n";        // not canonical
  content += R"({"ts":126,"lang":"en","model":"m","text":"esc \" \\ \u00e9 \n"})" "\n";  // escapes
  content += *tl::format_line(entry(127, "crlf")) + "\r\n";
  content += R"({"ts":0128,"lang":"en","model":"m","text":"leading zero"})" "\n";      // not JSON
  content += R"({"ts":129,"lang":"en","model":"m","text":"dup","text":"x"})" "\n";    // key twice
  content += "{\"ts\":130,\"lang\":\"en\",\"model\":\"m\",\"text\":\"bad \xFF\"}\n";     // not UTF-8
  content += *tl::format_line(entry(131, long_text)) + "\n";                             // longer than a block
  content += *tl::format_line(entry(132, "del \x7F and tab \t")) + "\n";
  content += *tl::format_line(entry(133, "no final line feed"));
  for (bool huge : {false, true}) {
    SCOPED_TRACE(huge ? "with a line over the limit" : "small");
    // One byte over the limit and placed before entry 132, so a read from the end has to get past
    // it to reach the older entries. The small pass runs first because this changes the content
    // for good.
    if (huge) content.insert(content.find("{\"ts\":132"), std::string(8 * 1024 * 1024 + 1, 'x') + "\n");
    put(content);

    // What the general parser makes of each line, oldest first.
    std::vector<TranscriptEntry> all;
    // Splits the content by hand as a reference. The last line has no line feed, so its end is the
    // end of the content, and start then moves past it and stops the loop.
    for (std::size_t start = 0; start <= content.size();) {
      auto end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      std::string_view line(content.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A line of exactly 8 MiB would still be parsed; the one inserted above is a byte too long
      // and is left out.
      if (line.size() <= 8 * 1024 * 1024) {
        if (auto e = tl::parse_line(line)) all.push_back(*e);
      }
      start = end + 1;
    }
    // Twelve plain entries and those stamped 125, 126, 127, 131, 132 and 133 make 18; the blank
    // and damaged lines add none. The count guards against a reference list that is itself too
    // short.
    ASSERT_EQ(all.size(), 18u);

    int fd = ::open(tl::transcripts_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tl::read_entries_from(fd, std::nullopt).entries, all);
    // No bound keeps all 18, 60 keeps 13, 131 keeps 3 and 1000 keeps none.
    for (std::optional<std::uint64_t> since : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{60},
                                              std::optional<std::uint64_t>{131}, std::optional<std::uint64_t>{1000}}) {
      std::vector<TranscriptEntry> wanted;
      for (const auto& e : all)
        if (!since || e.ts >= *since) wanted.push_back(e);
      // From a single entry up to more than there are: 16 still cuts the full list, 100 does not.
      for (std::size_t count : {1u, 2u, 5u, 16u, 100u}) {
        const auto first = wanted.size() > count ? wanted.end() - static_cast<std::ptrdiff_t>(count) : wanted.begin();
        const std::vector<TranscriptEntry> newest(first, wanted.end());
        // Blocks of one byte put a boundary at each position of the file. With the 8 MiB line that
        // would take millions of reads, so the large pass uses one big block size.
        const auto blocks = huge ? std::vector<std::size_t>{65536u} : std::vector<std::size_t>{1u, 7u, 64u, 4096u};
        for (std::size_t block : blocks) {
          SCOPED_TRACE(testing::Message() << "since " << (since ? *since : 0) << ", " << count << " entries, blocks of "
                                          << block);
          // The same descriptor serves all these calls after a whole read, so the result must not
          // depend on where the file offset was left.
          EXPECT_EQ(tl::read_last_entries(fd, since, count, block), newest);
        }
      }
    }
    ::close(fd);
  }
  // Three entries qualify from 131 on; the two newest are returned, the older of them first.
  EXPECT_EQ(tl::read_recent_entries(131, 2), (std::vector<TranscriptEntry>{entry(132, "del \x7F and tab \t"),
                                                                             entry(133, "no final line feed")}));
}

TEST_F(TranscriptLog, PruneCopiesCanonicalLinesAndRewritesTheOthers) {
  const std::string canonical = *tl::format_line(entry(1700000000000, "as written", 5, 6));
  // The same canonical line appears once with a carriage return and once without any line end,
  // around a reordered line with an unknown key and a blank line.
  put(canonical + "\r\n" + R"( {"text":"t","model":"m","lang":"en","ts":1700000000001,"x":1} )" "\n\n" + canonical);
  // The widest window drops nothing by age, so each difference in the file comes from the
  // rewriting.
  tl::prune_old_entries(UINT64_MAX);
  EXPECT_EQ(content(), canonical + "\n" + *tl::format_line(TranscriptEntry{1700000000001, "en", "m", "t", {}, {}}) +
                           "\n" + canonical + "\n");
}

}  // namespace
