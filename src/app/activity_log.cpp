/*
 * Keeps two bounded in-memory lists, the activity log and the dictation history, and turns
 * activity entries into JSON for display. New items enter at the front and the surplus leaves at
 * the back, so both lists run newest first. Changes and reads go through callbacks on `entries_`,
 * and readers get copies. The activity log can also be rebuilt from the transcript file, which
 * replaces whatever it held.
 */
#include "app/activity_log.h"

#include <algorithm>

namespace tavrine::app {
namespace {
constexpr std::uint64_t kReloadWindowMs = 604'800'000;  // 7 days
}  // namespace

nlohmann::ordered_json to_json(const LatencyInfo& latency) {
  nlohmann::ordered_json j;
  j["total_ms"] = latency.total_ms;
  j["encode_ms"] = latency.encode_ms;
  j["api_ms"] = latency.api_ms;
  j["inject_ms"] = latency.inject_ms;
  // An absent model or diagnostics leaves its key out altogether instead of writing null.
  if (latency.model) j["model"] = *latency.model;
  if (latency.diagnostics) j["diagnostics"] = stt::to_json(*latency.diagnostics);
  return j;
}

nlohmann::ordered_json to_json(const ActivityEntry& entry) {
  nlohmann::ordered_json j;
  j["timestamp"] = entry.timestamp;
  j["level"] = entry.level;
  j["message"] = entry.message;
  if (entry.latency) j["latency"] = to_json(*entry.latency);
  return j;
}

nlohmann::ordered_json to_json(const std::vector<ActivityEntry>& entries) {
  // Created explicitly as an array, so an empty log is written as [] and not as null.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& entry : entries) j.push_back(to_json(entry));
  return j;
}

void ActivityLog::push(std::string_view level, std::string message, std::optional<LatencyInfo> latency,
                       const Clock& clock) {
  ActivityEntry entry{unix_ms(clock.wall_now()), std::string(level), std::move(message), std::move(latency)};
  entries_.update([&](std::deque<ActivityEntry>& entries) {
    entries.push_front(std::move(entry));
    while (entries.size() > kCapacity) entries.pop_back();
  });
}

std::vector<ActivityEntry> ActivityLog::entries() const {
  return entries_.read([](const std::deque<ActivityEntry>& entries) {
    return std::vector<ActivityEntry>(entries.begin(), entries.end());
  });
}

void ActivityLog::clear() {
  entries_.update([](std::deque<ActivityEntry>& entries) { entries.clear(); });
}

ActivityEntry activity_from_transcript(const TranscriptEntry& transcript) {
  ActivityEntry entry{transcript.ts, std::string(kLevelInfo), transcript.text, std::nullopt};
  // The total decides: an entry with only stt_latency_ms = 600 gets no latency at all. With a
  // total, the encode, API and inject times keep their defaults, as the transcript doesn't record
  // them, and an empty model name is still set.
  if (transcript.total_ms) {
    LatencyInfo latency;
    latency.total_ms = *transcript.total_ms;
    latency.model = transcript.model;
    latency.diagnostics = SttDiagnostics{transcript.model, transcript.stt_latency_ms};
    entry.latency = std::move(latency);
  }
  return entry;
}

void ActivityLog::reload(const std::vector<TranscriptEntry>& transcripts) {
  // Expects the transcripts oldest first and drops the surplus from the front. With a capacity of
  // 3 and five transcripts, skip is 2; the third, fourth and fifth are pushed in turn, and the
  // fifth ends up first.
  const std::size_t skip = transcripts.size() > kCapacity ? transcripts.size() - kCapacity : 0;
  entries_.update([&](std::deque<ActivityEntry>& entries) {
    entries.clear();
    for (auto it = transcripts.begin() + static_cast<std::ptrdiff_t>(skip); it != transcripts.end(); ++it) {
      entries.push_front(activity_from_transcript(*it));
    }
    while (entries.size() > kCapacity) entries.pop_back();
  });
}

void reload_activity_log_from_disk(ActivityLog& log, const Clock& clock) {
  const std::uint64_t now = unix_ms(clock.wall_now());
  // A clock that stands before the window's start (before the epoch reads as 0) is broken:
  // nothing counts as recent then.
  std::vector<TranscriptEntry> recent;
  // Only what the log can show is read: from the end of the file, however large it grew.
  if (now >= kReloadWindowMs) {
    // The check above also keeps this unsigned subtraction from wrapping. With now =
    // 1,700,000,000,000 the window opens at 1,699,395,200,000, and an entry of exactly that time
    // still counts.
    recent = transcript_log::read_recent_entries(now - kReloadWindowMs, ActivityLog::kCapacity);
  }
  // Runs with an empty list too, which clears the log, so entries of a previously loaded file
  // don't linger.
  log.reload(recent);
}

// Equal texts are not merged: adding the same one twice takes two places.
void History::add(std::string text) {
  entries_.update([&](std::deque<std::string>& entries) {
    entries.push_front(std::move(text));
    while (entries.size() > kCapacity) entries.pop_back();
  });
}

std::vector<std::string> History::entries() const {
  return entries_.read([](const std::deque<std::string>& entries) {
    return std::vector<std::string>(entries.begin(), entries.end());
  });
}

}  // namespace tavrine::app
