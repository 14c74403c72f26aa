// The dictionary file over arbitrary bytes, as the program meets it on disk. A file that
// reads must survive a save unchanged, and an edit of it keeps every term it had; one that
// does not read is reported with a reason. Edits never start a push here (no thread).
//
// Input layout: byte 0 picks the edit, then the term up to the first NUL, then the file.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "require.h"
#include "account/dictionary.h"
#include "base/utf8.h"
#include "fuzz_home.h"

namespace {
namespace dictionary = tavrine::dictionary;
using tavrine::Dictionary;

using tavrine::fuzz::require;

class NoThreads : public tavrine::Spawner {
 public:
  tavrine::Result<tavrine::Thread> spawn(tavrine::ThreadOptions, std::function<void()>) override {
    return tavrine::Err("no threads while fuzzing");
  }
};

void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `before`'s entries appear in `after` in the same order, save those `dropped` allows.
template <class Dropped>
bool keeps_terms(const Dictionary& before, const Dictionary& after, Dropped dropped) {
  std::size_t j = 0;
  for (const auto& e : before.entries) {
    if (dropped(e)) continue;
    while (j < after.entries.size() && after.entries[j].term != e.term) ++j;
    if (j == after.entries.size()) return false;
    ++j;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrine::fuzz::private_home();
  if (size < 1) return 0;
  const int edit = data[0] % 4;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto nul = rest.find('\0');
  const std::string_view term = nul == std::string_view::npos ? std::string_view() : rest.substr(0, nul);
  const std::string_view file = nul == std::string_view::npos ? rest : rest.substr(nul + 1);

  const auto path = dictionary::dictionary_path();
  std::filesystem::create_directories(path.parent_path());
  put(path, file);

  const auto loaded = dictionary::read_dictionary_file(path);
  const auto parsed = dictionary::parse_dictionary(file);
  require((loaded.state == dictionary::FileState::Readable) == parsed.ok());
  if (!parsed.ok()) {
    require(loaded.state == dictionary::FileState::Unreadable && !loaded.error.empty());
  } else {
    require(loaded.dictionary == *parsed);
    auto text = dictionary::serialize_dictionary(*parsed);
    require(text.ok());
    auto again = dictionary::parse_dictionary(*text);
    require(again.ok() && *again == *parsed);
    (void)dictionary::to_json(*parsed).dump();
    (void)dictionary::build_prompt_fragment();
    for (const auto& e : parsed->entries) require(tavrine::utf8::is_valid(dictionary::normalize_term(e.term)));
  }

  NoThreads threads;
  const std::string key = dictionary::normalize_term(term);
  switch (edit) {
    case 0: dictionary::add_entry(term, "manual", threads); break;
    case 1: dictionary::remove_entry(term, threads); break;
    case 2: (void)dictionary::toggle_entry(term, threads); break;
    default: return 0;
  }
  if (!parsed.ok()) return 0;
  const auto after = dictionary::read_dictionary_file(path);
  require(after.state == dictionary::FileState::Readable);
  const auto removed = [&](const tavrine::DictionaryEntry& e) {
    return edit == 1 && dictionary::normalize_term(e.term) == key;
  };
  require(keeps_terms(*parsed, after.dictionary, removed));
  return 0;
}
