#pragma once
// The in-memory record of recent dictations that the Logs page shows (each pasted
// transcript with its timings, each empty or discarded result, each failure), and the short
// history of pasted transcripts. Both are bounded; the transcript log on disk is the lasting
// record, and the activity log is rebuilt from it at start-up and after a sign-in.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/transcript_log.h"
#include "account/stt.h"
#include "base/clock.h"
#include "base/guarded.h"

namespace tavrine::app {

using stt::SttDiagnostics;

inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelError = "error";

// The timings of one dictation; `total_ms` is the sum of the three parts.
struct LatencyInfo {
  std::uint64_t total_ms = 0;
  std::uint64_t encode_ms = 0;
  std::uint64_t api_ms = 0;
  std::uint64_t inject_ms = 0;
  std::optional<std::string> model;
  std::optional<SttDiagnostics> diagnostics;

  bool operator==(const LatencyInfo&) const = default;
};

struct ActivityEntry {
  std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
  std::string level;            // "info" or "error"
  std::string message;          // the transcript, "(empty)", "(cancelled)" or an error text
  std::optional<LatencyInfo> latency;

  bool operator==(const ActivityEntry&) const = default;
};

// Keys in the order the pages read them; absent parts are left out.
nlohmann::ordered_json to_json(const LatencyInfo& latency);
nlohmann::ordered_json to_json(const ActivityEntry& entry);
nlohmann::ordered_json to_json(const std::vector<ActivityEntry>& entries);

class ActivityLog {
 public:
  static constexpr std::size_t kCapacity = 100;

  // Stamps the entry with the wall clock and puts it first; the oldest beyond 100 go.
  void push(std::string_view level, std::string message, std::optional<LatencyInfo> latency,
            const Clock& clock = system_clock());
  // Newest first.
  std::vector<ActivityEntry> entries() const;
  void clear();
  // Replaces the whole log with the newest 100 of `transcripts` (given oldest first), newest
  // first. A transcript without `total_ms` comes back without timings.
  void reload(const std::vector<TranscriptEntry>& transcripts);

 private:
  Guarded<std::deque<ActivityEntry>> entries_;
};

// The entry a transcript-log line becomes after a reload.
ActivityEntry activity_from_transcript(const TranscriptEntry& transcript);

// Rebuilds `log` from the current account's transcripts of the last 7 days.
void reload_activity_log_from_disk(ActivityLog& log, const Clock& clock = system_clock());

// The latest pasted transcripts, newest first. Kept for the process's life; nothing reads
// it back yet.
class History {
 public:
  static constexpr std::size_t kCapacity = 10;
  void add(std::string text);
  std::vector<std::string> entries() const;

 private:
  Guarded<std::deque<std::string>> entries_;
};

}  // namespace tavrine::app
