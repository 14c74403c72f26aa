/*
 * Runs the dictionary functions against a real file in a temporary config folder and checks what
 * gets stored, what gets pushed and what stays untouched. The fixture points XDG_CONFIG_HOME at
 * that folder before each test body, so the dictionary paths resolve inside it, and edits receive
 * a ManualSpawner whose count stands for the pushes. A test seeds the file with store(), edits by
 * term, then reads back through entries() or compares raw bytes. Edits find their entry by
 * normalized key, not by spelling, so the key function is tested first and without a file.
 */
#include "account/dictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "account/session.h"
#include "base/log.h"
#include "support/manual_spawner.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace tavrine;
using dictionary::normalize_term;
using log::Level;

TEST(NormalizeTerm, GivesOneKeyForEveryWidthCaseAndKanaSpelling) {
  struct Case {
    const char* name;
    std::string a, b;
  };
  const Case same[] = {
      {"katakana and hiragana", "カタカナ", "かたかな"},
      {"half-width katakana", "ｶﾀｶﾅ", "かたかな"},
      {"voiced half-width katakana", "ｶﾞｯｺｳ", "がっこう"},
      {"blanks and upper case", "  Kubernetes \t", "kubernetes"},
      {"ideographic space", "\u3000Tavrine\u3000", "tavrine"},
      {"full-width Latin", "ＴＡＶＲＩＮＥ", "tavrine"},
      {"full lower-casing with final sigma", "ΟΔΟΣ", "οδος"},
      {"compatibility ligature", "ﬁle", "file"},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_term(c.a), normalize_term(c.b));
  }
  // The table only shows that two spellings agree, which a function returning a constant would
  // pass too. These literals fix the key itself.
  EXPECT_EQ(normalize_term("ΟΔΟΣ"), "οδος");  // the last sigma takes its final form
  EXPECT_EQ(normalize_term("ＴＡＶＲＩＮＥ"), "tavrine");
  // The prolonged sound mark and U+30F7..U+30FA are outside the kana pairs and stay.
  EXPECT_EQ(normalize_term("コーヒー"), "こーひー");
  EXPECT_EQ(normalize_term("ヷヸ"), "ヷヸ");
  EXPECT_EQ(normalize_term(" \n\u3000 "), "");
}

class DictionaryFile : public testing::Test {
 protected:
  DictionaryFile() { env_.set("XDG_CONFIG_HOME", home_.path().string()); }

  std::filesystem::path product() const { return home_ / "tavrine"; }
  // The path in use while no email is saved. After save_email() the dictionary functions work on
  // another file, and this one must stay as it was.
  std::filesystem::path unscoped() const { return product() / "dictionary.toml"; }
  // Replaces the whole list and takes no spawner, so seeding never changes the push count.
  void store(std::vector<DictionaryEntry> entries) { dictionary::save_dictionary(Dictionary{std::move(entries)}); }
  // Gives an empty list for a missing or unreadable file as well, so tests that must tell these
  // apart look at the file itself.
  std::vector<DictionaryEntry> entries() const { return dictionary::load_dictionary().entries; }

  // Members are destroyed in reverse order, so env_ goes before the folder its variable points to.
  test::TempDir home_;
  test::ScopedEnv env_;
  test::ManualSpawner spawner_;
};

TEST_F(DictionaryFile, AddStoresTheTrimmedTermOnceAndPushesEachSave) {
  dictionary::add_entry("  Kubernetes ", "manual", spawner_);
  // Only the outer blanks go: the stored term keeps its capital K although its key is
  // "kubernetes". A new entry starts enabled.
  EXPECT_EQ(entries(), (std::vector<DictionaryEntry>{{"Kubernetes", true, "manual"}}));
  EXPECT_EQ(spawner_.count(), 1u);

  store({{"かたかな", false, "synced"}});
  const std::string before = test::read_all(unscoped());
  struct Ignored {
    const char* name;
    const char* term;
  };
  const Ignored ignored[] = {{"katakana of a stored hiragana word", "カタカナ"},
                             {"half-width spelling", "ｶﾀｶﾅ"},
                             {"blanks only", " \t\u3000"}};
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.name);
    dictionary::add_entry(c.term, "manual", spawner_);
    EXPECT_EQ(test::read_all(unscoped()), before);  // not rewritten; the duplicate keeps its flag
  }
  // Still the one push of the first add: an ignored term is neither saved nor pushed.
  EXPECT_EQ(spawner_.count(), 1u);
}

TEST_F(DictionaryFile, BlankTermWritesNoFile) {
  dictionary::add_entry("   ", "manual", spawner_);
  // No file exists beforehand, so even a save of an unchanged, empty list would show up here.
  EXPECT_FALSE(std::filesystem::exists(unscoped()));
  EXPECT_EQ(spawner_.count(), 0u);
}

TEST_F(DictionaryFile, RemoveAndToggleMatchByKeyAndAlwaysSaveAndPush) {
  // The first, second and fourth terms share the key "alpha" through case, width and a trailing
  // blank. add_entry would refuse the later two, so the list is stored directly.
  store({{"Alpha", true, "manual"}, {"ＡＬＰＨＡ", true, "synced"}, {"beta", false, "manual"}, {"alpha ", false, "x"}});

  // The result is the new flag: beta was off, so true; Alpha was on, so false. A term that matches
  // nothing also gives false.
  EXPECT_TRUE(dictionary::toggle_entry("BETA", spawner_));
  EXPECT_FALSE(dictionary::toggle_entry("alpha", spawner_));  // only the first of three flips
  EXPECT_EQ(entries(), (std::vector<DictionaryEntry>{
                           {"Alpha", false, "manual"}, {"ＡＬＰＨＡ", true, "synced"}, {"beta", true, "manual"}, {"alpha ", false, "x"}}));

  // Removal takes every match where toggle took only the first, so three of the four entries go.
  dictionary::remove_entry("alpha", spawner_);
  EXPECT_EQ(entries(), (std::vector<DictionaryEntry>{{"beta", true, "manual"}}));

  // The matches sit between other entries to show that the rest keep their order: c, a, b.
  store({{"c", true, "m"}, {"ｘ", true, "m"}, {"a", true, "m"}, {"X ", false, "m"}, {"b", true, "m"}});
  dictionary::remove_entry("x", spawner_);
  EXPECT_EQ(entries(), (std::vector<DictionaryEntry>{{"c", true, "m"}, {"a", true, "m"}, {"b", true, "m"}}));

  std::filesystem::remove(unscoped());
  EXPECT_FALSE(dictionary::toggle_entry("absent", spawner_));
  EXPECT_TRUE(std::filesystem::exists(unscoped()));  // rewritten all the same
  dictionary::remove_entry("absent", spawner_);
  // Six edits, six pushes: two toggles and two removals that matched, then a toggle and a removal
  // that did not.
  EXPECT_EQ(spawner_.count(), 6u);
}

TEST_F(DictionaryFile, PromptHoldsTheEnabledTermsAsStored) {
  EXPECT_EQ(dictionary::build_prompt_fragment(), "");
  store({{"Kubernetes", true, "manual"}, {"skip", false, "manual"}, {"かたかな", true, "synced"}, {"Kubernetes", true, "x"}});
  // Disabled terms are left out, but duplicates stay: the fragment is built from the stored
  // spelling without comparing keys.
  EXPECT_EQ(dictionary::build_prompt_fragment(), "Kubernetes, かたかな, Kubernetes");
  store({{"off", false, "manual"}});
  EXPECT_EQ(dictionary::build_prompt_fragment(), "");
  // A pull stores terms as the service sent them, an empty one included.
  store({{"", true, "synced"}, {"b", true, "synced"}, {"", true, "synced"}});
  // Three enabled terms give two separators, even where the term beside one is empty.
  EXPECT_EQ(dictionary::build_prompt_fragment(), ", b, ");
}

TEST_F(DictionaryFile, FileRoundTripsAnyTextInItsLayout) {
  const std::vector<DictionaryEntry> tricky = {{"say \"hi\"\\ \t\n end", true, "manual"},
                                               {"日本語 🎤", false, "synced"},
                                               {"", true, ""}};
  store(tricky);
  EXPECT_EQ(entries(), tricky);
  store({{"Kubernetes", true, "manual"}, {"b", false, "synced"}});
  // The layout is fixed byte for byte: a blank line between two tables and none after the last.
  EXPECT_EQ(test::read_all(unscoped()),
            "[[entries]]\nterm = \"Kubernetes\"\nenabled = true\nsource = \"manual\"\n\n"
            "[[entries]]\nterm = \"b\"\nenabled = false\nsource = \"synced\"\n");
  EXPECT_EQ(test::file_mode(unscoped()), 0600u);
}

TEST_F(DictionaryFile, UnreadableFilesReadAsEmptyAndAreNeverOverwrittenByAnEdit) {
  struct Case {
    const char* name;
    std::string text;
    // True if the text parses to a valid list, even an empty one, so an edit may save over it.
    // False if an edit must leave the bytes alone.
    bool readable;
  };
  const Case cases[] = {
      {"no entries key", "other = 1\n", true},
      {"entry without source", "[[entries]]\nterm = \"a\"\nenabled = true\n", false},
      {"enabled as integer", "[[entries]]\nterm = \"a\"\nenabled = 1\nsource = \"m\"\n", false},
      {"key given twice", "[[entries]]\nterm = \"a\"\nterm = \"b\"\nenabled = true\nsource = \"m\"\n", false},
      {"entries not an array of tables", "entries = [1, 2]\n", false},
      {"not TOML", "{{{ nope", false},
      {"not UTF-8", "[[entries]]\nterm = \"\xFF\"\nenabled = true\nsource = \"m\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(product());
    test::write_all(unscoped(), c.text);
    // Both kinds load as empty, so an edit cannot tell from the list alone whether saving would
    // destroy something.
    EXPECT_TRUE(entries().empty());
    // The capture starts after the plain read above, so the warning checked below must come from
    // one of the three edits.
    log::ScopedCapture cap;
    // All cases share one spawner, so the count is compared with this point and not with zero.
    const std::size_t spawned = spawner_.count();
    dictionary::add_entry("new", "manual", spawner_);
    dictionary::remove_entry("a", spawner_);
    EXPECT_FALSE(dictionary::toggle_entry("a", spawner_));
    if (c.readable) {
      EXPECT_EQ(entries(), (std::vector<DictionaryEntry>{{"new", true, "manual"}}));
    } else {
      EXPECT_EQ(test::read_all(unscoped()), c.text);
      EXPECT_EQ(spawner_.count(), spawned);
      EXPECT_TRUE(cap.contains(Level::Warn, "is unreadable"));
    }
    std::filesystem::remove(unscoped());
  }
}

TEST_F(DictionaryFile, EachUserHasAFileAndDeletionNeverTouchesTheUnscopedOne) {
  EXPECT_EQ(dictionary::dictionary_path(), unscoped());
  store({{"shared", true, "manual"}});
  ASSERT_TRUE(session::save_email("Ann.Lee+work@example.com").ok());
  // The "+" and the "@" each become "_", while dots, hyphens and case are kept.
  const auto scoped = product() / "dictionary-Ann.Lee_work_example.com.toml";
  EXPECT_EQ(dictionary::dictionary_path(), scoped);
  EXPECT_TRUE(entries().empty());
  store({{"mine", true, "manual"}});

  log::ScopedCapture cap;
  dictionary::delete_dictionary_for_email("Ann.Lee+work@example.com");
  EXPECT_FALSE(std::filesystem::exists(scoped));
  EXPECT_TRUE(cap.contains(Level::Info, "Dictionary deleted: \"" + scoped.string() + "\""));
  // Without this the record of the first deletion would still be there and hide whether the second
  // is silent.
  cap.clear();
  dictionary::delete_dictionary_for_email("Ann.Lee+work@example.com");  // gone already: silent
  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(std::filesystem::exists(unscoped()));

  // Something in the file's place that cannot be removed as a file is reported, not hidden.
  std::filesystem::create_directories(scoped);
  // The folder is empty, and std::filesystem::remove would delete it. The deletion must work on
  // files only.
  dictionary::delete_dictionary_for_email("Ann.Lee+work@example.com");
  EXPECT_TRUE(cap.contains(Level::Warn, "Dictionary delete failed (\"" + scoped.string() + "\"): "));
  EXPECT_TRUE(std::filesystem::exists(scoped));
}

// An add reads the list, appends and writes all of it back, so if two overlapped, the later save
// would drop the other's term.
TEST_F(DictionaryFile, ConcurrentEditsNeverLoseEachOther) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // t is captured by value because the outer loop goes on changing it. Both numbers are in the
      // term, giving 8 x 25 = 200 distinct keys, so a shortfall cannot come from refused
      // duplicates.
      for (int i = 0; i < kEach; ++i) dictionary::add_entry("term-" + std::to_string(t) + "-" + std::to_string(i), "manual", spawner_);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(entries().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(DictionaryJson, GivesThePagesTheEntriesInOrder) {
  EXPECT_EQ(json::dump(dictionary::to_json(Dictionary{})), R"({"entries":[]})");
  EXPECT_EQ(json::dump(dictionary::to_json(Dictionary{{{"A", true, "manual"}, {"b", false, "synced"}}})),
            R"({"entries":[{"term":"A","enabled":true,"source":"manual"},{"term":"b","enabled":false,"source":"synced"}]})");
}

}  // namespace
