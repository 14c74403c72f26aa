/*
 * Carries log records from any thread to the installed sinks through one process-wide State. A
 * record passes the level check in write, then goes either into the held queue or straight to each
 * sink; start replays that queue into the sinks it installs. Sinks run while the State mutex is
 * held, so they get one record at a time, and a sink must not log, or it would lock the same mutex
 * twice.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <deque>

#include "base/fs.h"
#include "base/handle.h"
#include "base/thread.h"

namespace tavrine::log {
namespace {

// max_level changes under mu like the other fields, but is atomic so that enabled can turn a
// record away without the lock.
struct State {
  std::mutex mu;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::atomic<int> max_level{0};  // 0: not started, every record dropped
  bool started = false;
  // Records held while waiting for `start`, and how many did not fit.
  bool holding = false;
  std::deque<Record> held;
  std::size_t held_dropped = 0;
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

// The last match wins: "/home/u/src/app/src/base/log.cpp" becomes "src/base/log.cpp". A path with
// neither folder stays whole.
std::string short_file(std::string_view file) {
  auto pos = file.rfind("/src/");
  if (pos != std::string_view::npos) return std::string(file.substr(pos + 1));
  pos = file.rfind("/tests/");
  if (pos != std::string_view::npos) return std::string(file.substr(pos + 1));
  return std::string(file);
}

class StderrSink : public Sink {
 public:
  void write(const Record& record) override {
    std::string line = format_record(record);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush() override { std::fflush(stderr); }
};

class FileSink : public Sink {
 public:
  explicit FileSink(UniqueFd fd) : fd_(std::move(fd)) {}
  void write(const Record& record) override {
    std::string line = format_record(record);
    line.push_back('\n');
    // One write per record so concurrent writers never interleave inside a line.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_.get(), p, left);
      if (n < 0) {
        // An interrupted call wrote nothing and is tried again. Any other error gives up the rest
        // of the record, since logging it from here would lock State's mutex twice.
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush() override { ::fdatasync(fd_.get()); }

 private:
  UniqueFd fd_;
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "INFO";
}

std::string format_record(const Record& r) {
  using namespace std::chrono;
  // strftime knows only whole seconds, so the milliseconds are split off and added by hand: 1.5 s
  // after the epoch prints as 1970-01-01T00:00:01.500Z.
  auto since = r.time.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z {:<5} [{}] {} ({}:{}, {})", stamp, millis, level_name(r.level),
                     r.target, r.message, r.file, r.line, r.thread.empty() ? "-" : r.thread);
}

std::shared_ptr<Sink> make_stderr_sink() { return std::make_shared<StderrSink>(); }

Result<std::shared_ptr<Sink>> make_file_sink(const std::filesystem::path& path) {
  // The log names files and the account e-mail: private like the product folder.
  if (auto made = fs::ensure_private_dir(path.parent_path()); !made) return Err(made.error());
  // A FIFO in the log file's place would block the start of the program until someone reads it.
  auto opened = fs::open_regular(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!opened.ok()) return Err(opened.error);
  return std::shared_ptr<Sink>(std::make_shared<FileSink>(std::move(opened.fd)));
}

void start(std::vector<std::shared_ptr<Sink>> sinks, Level max_level) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.sinks = std::move(sinks);
  s.max_level.store(static_cast<int>(max_level), std::memory_order_release);
  s.started = true;
  // The note takes the time of the oldest held record, so it is not dated after the one that
  // follows it. It passes the same level filter as the rest: with max_level Error it is not
  // written.
  if (s.held_dropped > 0) {
    Record note{Level::Warn, "tavrine_lib", fmt::format("{} earlier log records were dropped", s.held_dropped),
                short_file(__FILE__), __LINE__, s.held.empty() ? std::chrono::system_clock::now() : s.held.front().time,
                current_thread_name()};
    s.held.push_front(std::move(note));
  }
  for (const auto& record : s.held) {
    // hold_until_start may have kept more than this level allows, such as Debug records for an
    // Info log.
    if (static_cast<int>(record.level) > static_cast<int>(max_level)) continue;
    for (auto& sink : s.sinks) sink->write(record);
  }
  s.holding = false;
  s.held.clear();
  s.held_dropped = 0;
}

void hold_until_start(Level max_level) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // With sinks in place, holding would divert their records into the queue until another start.
  if (s.started) return;
  s.holding = true;
  s.max_level.store(static_cast<int>(max_level), std::memory_order_release);
}

void stop() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Flushing comes first because clear drops State's references, which may be the last ones.
  for (auto& sink : s.sinks) sink->flush();
  s.sinks.clear();
  s.max_level.store(0, std::memory_order_release);
  s.started = false;
  s.holding = false;
  s.held.clear();
  s.held_dropped = 0;
}

bool started() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.started;
}

bool enabled(Level level) {
  // Error is 1, so a max_level of 0 turns every record away.
  return static_cast<int>(level) <= state().max_level.load(std::memory_order_acquire);
}

void flush() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  for (auto& sink : s.sinks) sink->flush();
}

void write(Level level, std::string_view target, const char* file, int line, std::string message) {
  // emit checks this before it formats, but direct callers do not. If stop runs between this check
  // and the lock, the sinks are gone and the record is dropped.
  if (!enabled(level)) return;
  Record r{level, std::string(target), std::move(message), short_file(file ? file : ""), line,
           std::chrono::system_clock::now(), current_thread_name()};
  auto& s = state();
  std::lock_guard lock(s.mu);
  // The first kHeldRecords records are kept; later ones are only counted, for the note in start.
  if (s.holding) {
    if (s.held.size() < kHeldRecords) s.held.push_back(std::move(r));
    else ++s.held_dropped;
    return;
  }
  for (auto& sink : s.sinks) sink->write(r);
}

void CapturingSink::write(const Record& record) {
  // Readers get here without State's mutex, so the records need a lock of their own.
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<Record> CapturingSink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

bool CapturingSink::contains(Level level, std::string_view text) const {
  std::lock_guard lock(mu_);
  return std::any_of(records_.begin(), records_.end(), [&](const Record& r) {
    return r.level == level && r.message.find(text) != std::string::npos;
  });
}

bool CapturingSink::contains(std::string_view text) const {
  std::lock_guard lock(mu_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const Record& r) { return r.message.find(text) != std::string::npos; });
}

void CapturingSink::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

// This replaces the sinks installed before, and the destructor ends logging without bringing them
// back.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CapturingSink>()) {
  start({sink_}, Level::Debug);
}

ScopedCapture::~ScopedCapture() { stop(); }

}  // namespace tavrine::log
