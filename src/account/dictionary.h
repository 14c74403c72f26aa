#pragma once
// The custom dictionary: the signed-in user's vocabulary terms, told to the transcription
// service as a prompt and kept in step with the account. One small TOML file per user; no
// copy in memory. Terms are compared through a normalised key, so the same word typed in
// another width, case or kana script counts as a duplicate, while the user's spelling is kept.
//
// Every read-change-write of the file, the pull's store included, runs under one process-wide
// lock and replaces the file atomically, so two writers never tear it or lose each other's
// change. A file that exists but cannot be read is never overwritten by an edit.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "account/json_util.h"
#include "base/result.h"
#include "base/thread.h"

namespace tavrine {

struct DictionaryEntry {
  std::string term;  // as typed, trimmed; case, width and script kept
  bool enabled = true;
  std::string source;  // "manual", "synced" or whatever a caller or the service supplied

  bool operator==(const DictionaryEntry&) const = default;
};

struct Dictionary {
  std::vector<DictionaryEntry> entries;

  bool operator==(const Dictionary&) const = default;
};

namespace dictionary {

// Trim, NFKC, full lower-casing, katakana to hiragana. May be empty.
std::string normalize_term(std::string_view term);
// U+30A1..U+30F6 become U+3041..U+3096; everything else (the prolonged sound mark too) stays.
std::string katakana_to_hiragana(std::string_view text);

// "dictionary-<e-mail scope>.toml" in the product folder while an e-mail is stored, else
// "dictionary.toml". The e-mail is read anew at every call.
std::filesystem::path dictionary_path();

// The file's list; empty when it is missing or cannot be read.
Dictionary load_dictionary();
// Replaces the current user's file with `dictionary`. Failures are logged.
void save_dictionary(const Dictionary& dictionary);

// Each edit saves and then pushes the list to the service on a thread of its own, started
// through `spawner`. Empty and duplicate terms are ignored.
void add_entry(std::string_view term, std::string_view source, Spawner& spawner = system_spawner());
void remove_entry(std::string_view term, Spawner& spawner = system_spawner());
// Flips the first matching entry; answers its new value (false when none matched).
bool toggle_entry(std::string_view term, Spawner& spawner = system_spawner());

// The enabled terms as stored, joined with ", ".
std::string build_prompt_fragment();

// Removes the file of `email`'s scope (never the unscoped file).
void delete_dictionary_for_email(std::string_view email);
// The same, for a caller that holds `dictionary_lock()`. The file is remembered as deleted, so
// a pull that was on its way for that account does not bring it back.
void delete_dictionary_for_email_locked(std::string_view email);

// {"entries":[{"term":...,"enabled":...,"source":...}]} for the pages.
json::OrderedJson to_json(const Dictionary& dictionary);

// The file format: an array of tables `entries` with `term`, `enabled` and `source`.
Result<Dictionary> parse_dictionary(std::string_view text);
Result<std::string> serialize_dictionary(const Dictionary& dictionary);

// --- shared with the synchronisation ---

enum class FileState { Missing, Readable, Unreadable };

struct LoadedDictionary {
  Dictionary dictionary;
  FileState state = FileState::Missing;
  std::string error;  // Unreadable: why
};

LoadedDictionary read_dictionary_file(const std::filesystem::path& path);

// The one lock around every read-change-write of a dictionary file.
std::mutex& dictionary_lock();

// Keeps an unreadable file under a name of its own before it is replaced (caller holds the
// lock): it may hold terms that never reached the service. Earlier kept files stay. False
// when it could not be kept; it must then not be replaced.
bool keep_aside_locked(const std::filesystem::path& path, std::string_view why);

// Whether `path` belongs to an account deleted in this process and is no longer the current
// user's file (caller holds the lock).
bool deleted_locked(const std::filesystem::path& path);

// Writes `dictionary` to `path` (caller holds the lock), logging failures as save_dictionary does.
void store_locked(const std::filesystem::path& path, const Dictionary& dictionary);

}  // namespace dictionary
}  // namespace tavrine
