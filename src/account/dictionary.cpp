/*
 * Keeps a user's vocabulary list in a TOML file and turns it into prompt text and JSON. An edit
 * takes the dictionary lock, reads the file afresh, changes the list in memory and replaces the
 * file; after the lock is released it starts a push, which reads the list back from disk.
 * Functions ending in `_locked` expect the caller to hold that lock, which is not recursive; the
 * edits and save_dictionary take it themselves. Reading tells a missing file from an unreadable
 * one, and both edits and pulls depend on that difference to avoid losing terms.
 */
#include "account/dictionary.h"
#include "account/toml_types.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "account/dictionary_sync.h"
#include "account/email_scope.h"
#include "account/session.h"
#include "account/text.h"
#include "account/toml_writer.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace tavrine::dictionary {
namespace {
constexpr auto kLogTarget = "tavrine_lib::dictionary";

// A vocabulary of this size would already be far beyond what a prompt can carry.
constexpr std::size_t kMaxDictionaryBytes = 16u << 20;

// Looks at the path itself without following a link, so a dangling link counts as present. An
// lstat failure other than ENOENT, such as a denied folder, counts as present too: the file may
// exist, and calling it missing would let an edit replace it.
bool present(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}


void start_push(Spawner& spawner) {
  auto thread = spawner.spawn({}, [] { push_to_server(); });
  // The edit is saved; the next edit or the hourly pull carries it to the service.
  if (!thread.ok()) LOG_WARN("Dictionary sync: cannot start the push thread: {}", thread.error());
}

// Loads the current user's file under the lock and lets `change` edit it. Answers false when
// the file is unreadable (it is then left alone) or `change` declined to save.
template <class Change>
bool edit(std::string_view what, Change&& change) {
  // Held from the read to the store, so no other edit can slip in between. `change` runs under it
  // and must not call anything that takes the lock again.
  std::lock_guard lock(dictionary_lock());
  const auto path = dictionary_path();
  auto loaded = read_dictionary_file(path);
  if (loaded.state == FileState::Unreadable) {
    // Saving a list built from the empty reading would wipe the user's terms.
    LOG_WARN("Dictionary file {:?} is unreadable ({}); not saving {}", path.string(), loaded.error, what);
    return false;
  }
  // A missing file arrives here as an empty list, so the first added term creates the file.
  if (!change(loaded.dictionary)) return false;
  store_locked(path, loaded.dictionary);
  return true;
}

// `key` must already be normalised; only the stored term is converted here.
bool same_key(const DictionaryEntry& entry, const std::string& key) { return normalize_term(entry.term) == key; }

}  // namespace

std::string katakana_to_hiragana(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (int32_t i = 0; i < u.length(); ++i) {
    const char16_t c = u.charAt(i);
    // The two kana blocks lie 0x60 apart: U+30AB (カ) becomes U+304B (か). One UTF-16 unit replaces
    // one, so the length and index stay valid, and surrogates lie outside the range.
    if (c >= 0x30A1 && c <= 0x30F6) u.setCharAt(i, static_cast<char16_t>(c - 0x60));
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string normalize_term(std::string_view term) {
  const std::string_view trimmed = text::trim_white_space(term);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  UErrorCode status = U_ZERO_ERROR;
  // NFKC must come before the kana step: it turns half-width katakana into the full-width forms
  // which that step recognises, so "ｶﾅ" becomes "カナ" and then "かな". If ICU reports an error, the
  // key is built from the text without this step.
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString normalized = nfkc->normalize(u, status);
    if (U_SUCCESS(status)) u = std::move(normalized);
  }
  // The root locale keeps keys independent of the system language; Turkish rules, for example,
  // would lower "I" to a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  std::string lowered;
  u.toUTF8String(lowered);
  return katakana_to_hiragana(lowered);
}

std::filesystem::path dictionary_path() {
  if (auto email = session::load_email()) return paths::product_dir() / fmt::format("dictionary-{}.toml", email_scope(*email));
  return paths::product_dir() / "dictionary.toml";
}

std::mutex& dictionary_lock() {
  // Created on first use, so it is ready even for a caller that runs during static initialisation.
  static std::mutex DICTIONARY_LOCK;
  return DICTIONARY_LOCK;
}

Result<Dictionary> parse_dictionary(std::string_view text) {
  if (!utf8::is_valid(text)) return Err("not UTF-8");
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Err(std::string(e.description()));
  }
  Dictionary dict;
  const toml::node* entries = root.get("entries");
  // An empty document is a valid, empty dictionary, not an error.
  if (!entries) return dict;
  const toml::array* list = entries->as_array();
  if (!list) return Err(fmt::format("`entries` is {}, expected an array of tables", toml_type_name(*entries)));
  // One bad entry fails the whole document. Skipping it would make the next edit write the list
  // back without it. Messages count entries from 1.
  for (std::size_t i = 0; i < list->size(); ++i) {
    const toml::table* table = list->get(i)->as_table();
    if (!table) return Err(fmt::format("entry {} is {}, expected a table", i + 1, toml_type_name(*list->get(i))));
    DictionaryEntry entry;
    const toml::node* term = table->get("term");
    const toml::node* enabled = table->get("enabled");
    const toml::node* source = table->get("source");
    if (!term || !enabled || !source) return Err(fmt::format("entry {} lacks term, enabled or source", i + 1));
    if (!term->is_string() || !enabled->is_boolean() || !source->is_string())
      return Err(fmt::format("entry {} has a value of the wrong type", i + 1));
    entry.term = term->as_string()->get();
    entry.enabled = enabled->as_boolean()->get();
    entry.source = source->as_string()->get();
    dict.entries.push_back(std::move(entry));
  }
  return dict;
}

// Writes the three keys parse_dictionary insists on for each entry, so the two must change
// together.
Result<std::string> serialize_dictionary(const Dictionary& dictionary) {
  TomlWriter w;
  for (const auto& e : dictionary.entries) {
    w.array_table("entries");
    w.string("term", e.term);
    w.boolean("enabled", e.enabled);
    w.string("source", e.source);
  }
  return std::move(w).finish();
}

LoadedDictionary read_dictionary_file(const std::filesystem::path& path) {
  LoadedDictionary out;
  auto opened = fs::open_regular(path, O_RDONLY);
  if (!opened.ok() && opened.failure == fs::OpenedFile::Failure::NotRegular) {
    // A FIFO or a device in the file's place: read as unreadable, never waited on.
    LOG_WARN("Dictionary file: {}", opened.error);
  }
  auto text = opened.ok() ? fs::read_open_file(opened.fd.get(), path, kMaxDictionaryBytes) : Err(opened.error);
  if (!text.ok()) {
    // Only a failed read with nothing at the path leaves the state at Missing.
    if (present(path)) {
      out.state = FileState::Unreadable;
      out.error = text.error();
    }
    return out;
  }
  auto parsed = parse_dictionary(*text);
  if (!parsed.ok()) {
    out.state = FileState::Unreadable;
    out.error = parsed.error();
    return out;
  }
  out.state = FileState::Readable;
  out.dictionary = std::move(*parsed);
  return out;
}

// Needs no lock: writers replace the file atomically, so this sees either the old list or the new
// one.
Dictionary load_dictionary() { return read_dictionary_file(dictionary_path()).dictionary; }

void store_locked(const std::filesystem::path& path, const Dictionary& dictionary) {
  (void)fs::ensure_private_dir(path.parent_path(), fs::Links::FollowOwn);  // a failure shows in the write
  // Serialised before the file is touched, so a list that TOML cannot hold leaves the old file in
  // place.
  auto text = serialize_dictionary(dictionary);
  if (!text.ok()) {
    LOG_ERROR("Failed to serialize dictionary: {}", text.error());
    return;
  }
  if (auto written = fs::atomic_write(path, *text, 0600); !written.ok())
    LOG_ERROR("Failed to write dictionary: {}", written.error());
}

bool keep_aside_locked(const std::filesystem::path& path, std::string_view why) {
  // Through a link of the user's, the file it points to is kept aside and the link stays.
  auto kept = fs::move_aside(fs::write_target(path), ".unreadable");
  if (!kept.ok()) {
    LOG_WARN("Dictionary sync: unreadable local dictionary ({}) cannot be kept aside, leaving it: {}", why,
             kept.error());
    return false;
  }
  LOG_WARN("Dictionary sync: unreadable local dictionary ({}) kept as {:?}", why, kept->string());
  return true;
}

// Takes the lock itself; a caller that already holds it must use store_locked.
void save_dictionary(const Dictionary& dictionary) {
  std::lock_guard lock(dictionary_lock());
  store_locked(dictionary_path(), dictionary);
}

void add_entry(std::string_view term, std::string_view source, Spawner& spawner) {
  const std::string key = normalize_term(term);
  if (key.empty()) return;
  bool saved = edit("the new term", [&](Dictionary& dict) {
    // A duplicate declines the save, so nothing is written or pushed, and the existing entry keeps
    // its spelling and its enabled flag.
    for (const auto& e : dict.entries)
      if (same_key(e, key)) return false;
    dict.entries.push_back({std::string(text::trim_white_space(term)), true, std::string(source)});
    return true;
  });
  if (saved) start_push(spawner);
}

void remove_entry(std::string_view term, Spawner& spawner) {
  const std::string key = normalize_term(term);
  bool saved = edit("the removal", [&](Dictionary& dict) {
    // Drops every match, not just the first: a pulled list is stored without a check for
    // duplicates.
    std::erase_if(dict.entries, [&](const DictionaryEntry& e) { return same_key(e, key); });
    return true;
  });
  if (saved) start_push(spawner);
}

bool toggle_entry(std::string_view term, Spawner& spawner) {
  const std::string key = normalize_term(term);
  bool now_enabled = false;
  bool saved = edit("the toggle", [&](Dictionary& dict) {
    for (auto& e : dict.entries) {
      if (same_key(e, key)) {
        e.enabled = !e.enabled;
        now_enabled = e.enabled;
        break;
      }
    }
    // Also true when nothing matched, so the file is rewritten and pushed unchanged.
    return true;
  });
  if (saved) start_push(spawner);
  return now_enabled;
}

std::string build_prompt_fragment() {
  std::string out;
  // A flag rather than a test for empty `out`: enabled terms "" and "Beta" give ", Beta", where
  // that test would give "Beta".
  bool first = true;
  for (const auto& e : load_dictionary().entries) {
    if (!e.enabled) continue;
    // A pulled term may be empty; it still takes its place in the list.
    if (!first) out += ", ";
    first = false;
    out += e.term;
  }
  return out;
}

namespace {
// Guarded by the dictionary lock.
std::set<std::filesystem::path>& deleted_files() {
  // Paths stay here until the process ends; nothing takes them out.
  static std::set<std::filesystem::path> files;
  return files;
}
}  // namespace

bool deleted_locked(const std::filesystem::path& path) {
  // The second test lets an account be used again: once its e-mail is signed in anew, its path is
  // the current one and pulls are stored.
  return deleted_files().contains(path) && path != dictionary_path();
}

void delete_dictionary_for_email(std::string_view email) {
  std::lock_guard lock(dictionary_lock());
  delete_dictionary_for_email_locked(email);
}

void delete_dictionary_for_email_locked(std::string_view email) {
  const auto path = paths::product_dir() / fmt::format("dictionary-{}.toml", email_scope(email));
  // Recorded before looking for the file, since an account's first pull may be on its way while no
  // file exists yet.
  deleted_files().insert(path);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  // The terms go, wherever the user keeps them; a link of theirs stays.
  if (::unlink(fs::write_target(path).c_str()) == 0) LOG_INFO("Dictionary deleted: {:?}", path.string());
  else LOG_WARN("Dictionary delete failed ({:?}): {}", path.string(), std::strerror(errno));
}

json::OrderedJson to_json(const Dictionary& dictionary) {
  // Made an array explicitly so that an empty dictionary yields `[]` and not null.
  json::OrderedJson entries = json::OrderedJson::array();
  for (const auto& e : dictionary.entries) {
    json::OrderedJson item;
    item["term"] = e.term;
    item["enabled"] = e.enabled;
    item["source"] = e.source;
    entries.push_back(std::move(item));
  }
  json::OrderedJson out;
  out["entries"] = std::move(entries);
  return out;
}

}  // namespace tavrine::dictionary
