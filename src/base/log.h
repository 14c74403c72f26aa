#pragma once
// The logging facade. Each module names its target (`tavrine_lib::config`) in a
// `kLogTarget` constant and logs through the LOG_* macros, which add file and line.
// Records made before `start` are dropped, unless `hold_until_start` asked to keep them.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavrine::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4 };
std::string_view level_name(Level level);

struct Record {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::string file;
  int line = 0;
  std::chrono::system_clock::time_point time;
  std::string thread;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// One line per record: time, level, target, message, file:line, thread.
std::string format_record(const Record& record);

std::shared_ptr<Sink> make_stderr_sink();
// Appends to `path`, creating its folder; the file is private to the user.
Result<std::shared_ptr<Sink>> make_file_sink(const std::filesystem::path& path);

void start(std::vector<std::shared_ptr<Sink>> sinks, Level max_level = Level::Info);
// Keeps the records made from now until `start` (up to `kHeldRecords`, at most `max_level`)
// and hands them to the sinks that `start` installs, so that a failure in the first steps of
// the process, before the log file is open, still reaches the log.
void hold_until_start(Level max_level = Level::Info);
inline constexpr std::size_t kHeldRecords = 512;
// Ends logging; records made afterwards are dropped.
void stop();
bool started();
bool enabled(Level level);
void flush();
void write(Level level, std::string_view target, const char* file, int line, std::string message);

template <class... Args>
void emit(Level level, std::string_view target, const char* file, int line,
          fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, file, line, fmt::format(format, std::forward<Args>(args)...));
}

// Keeps every record, for tests.
class CapturingSink : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  bool contains(Level level, std::string_view text) const;
  bool contains(std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Routes every record to a fresh capturing sink for the scope's lifetime, at debug level.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  const CapturingSink& sink() const { return *sink_; }
  std::vector<Record> records() const { return sink_->records(); }
  bool contains(Level level, std::string_view text) const { return sink_->contains(level, text); }
  bool contains(std::string_view text) const { return sink_->contains(text); }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CapturingSink> sink_;
};

}  // namespace tavrine::log

#define TAVRINE_LOG_AT(lvl, ...) \
  ::tavrine::log::emit(::tavrine::log::Level::lvl, kLogTarget, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) TAVRINE_LOG_AT(Error, __VA_ARGS__)
#define LOG_WARN(...) TAVRINE_LOG_AT(Warn, __VA_ARGS__)
#define LOG_INFO(...) TAVRINE_LOG_AT(Info, __VA_ARGS__)
#define LOG_DEBUG(...) TAVRINE_LOG_AT(Debug, __VA_ARGS__)
