#pragma once
// The transcript log: one compact JSON line per finished dictation, in a per-user JSON Lines
// file under the product folder. Every call works on the file directly; nothing is cached
// and nothing is returned as an error: failures are logged or read as empty.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tavrine {

struct TranscriptEntry {
  std::uint64_t ts = 0;  // milliseconds since the Unix epoch
  std::string lang;
  std::string model;  // may be empty
  std::string text;
  std::optional<std::uint64_t> total_ms;
  std::optional<std::uint64_t> stt_latency_ms;

  bool operator==(const TranscriptEntry&) const = default;
};

namespace transcript_log {

// The entry as the log file and the pages hold it, members in this order.
nlohmann::ordered_json to_json(const TranscriptEntry& entry);

// <product folder>/transcripts
std::filesystem::path transcripts_dir();
// "transcripts-<e-mail scope>.jsonl" while an e-mail is stored, else "transcripts.jsonl";
// the e-mail is read anew at every call.
std::filesystem::path transcripts_path();

// Appends one line in a single write; a failure is logged and the entry is lost.
void append_entry(const TranscriptEntry& entry);
// Every entry with `ts` >= `since` (all without it), in file order. Lines that are not
// entries are skipped silently; a missing or unreadable file reads as empty.
std::vector<TranscriptEntry> read_entries_inner(std::optional<std::uint64_t> since);
// The current user's file through `read_last_entries`.
std::vector<TranscriptEntry> read_recent_entries(std::optional<std::uint64_t> since, std::size_t max_count);
// Rewrites the file with only the entries of the last `days` days, in canonical form. The
// file is replaced only after the new one is complete, and never when it could not be read.
void prune_old_entries(std::uint64_t days, const Clock& clock = system_clock());
std::uint64_t log_size_bytes();
// Removes the current user's file.
void clear_log();
// Removes the file of `email`'s scope (never the unscoped file).
void delete_transcripts_for_email(std::string_view email);
// The same, for a caller that holds `log_lock()`.
void delete_transcripts_for_email_locked(std::string_view email);
// The lock of every write to a transcript file. Writers choose their file under it, so one
// who holds it while the account's e-mail goes keeps the next append off the deleted file.
std::mutex& log_lock();
std::uint64_t now_ms(const Clock& clock = system_clock());

// The line of one entry: keys in fixed order, absent latencies left out, UTF-8 unescaped,
// without the line feed. Fails on text that is not UTF-8.
Result<std::string> format_line(const TranscriptEntry& entry);
// One line (without its line feed) as an entry, or nothing when it is not exactly one.
std::optional<TranscriptEntry> parse_line(std::string_view line);

struct ReadOutcome {
  std::vector<TranscriptEntry> entries;
  std::optional<std::string> error;  // set when reading stopped early at a read error
  std::size_t entry_lines = 0;        // lines that were entries, kept or not
  std::size_t damaged_lines = 0;      // lines that were neither blank nor entries
};
// Reads an open file to its end through a small buffer, as `read_entries_inner` does.
ReadOutcome read_entries_from(int fd, std::optional<std::uint64_t> since);

// The newest `max_count` entries with `ts` >= `since` (all without it), oldest first: the same
// as the last `max_count` of `read_entries_inner`, but read from the end of the file in blocks
// of `block_bytes`, so a large log costs only what its tail holds.
std::vector<TranscriptEntry> read_last_entries(int fd, std::optional<std::uint64_t> since, std::size_t max_count,
                                               std::size_t block_bytes = 64 * 1024);

}  // namespace transcript_log
}  // namespace tavrine
