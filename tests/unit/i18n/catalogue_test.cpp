/*
 * Tests text lookup in three steps: lookup() on single JSON documents, tr() choosing between
 * catalogues, and the built-in catalogues against the files on disk. For tr(), a fake source
 * serves prepared documents and records each code it is asked for, so the tests check which
 * catalogues were consulted, and in what order, as well as the text returned. The built-in tests
 * use no fake and read the locale directory at run time.
 */
#include "i18n/catalogue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "i18n/languages.h"

namespace tavrine::i18n {
namespace {

// The whole document has to parse before a member counts: a missing brace or a trailing comma
// gives no text, even though "a" is complete by then. Names are compared as a whole, so "a.b"
// finds a member of that name and not "b" inside "a".
TEST(Lookup, FindsOnlyTopLevelStringMembersOfAParsableObject) {
  struct Case {
    const char* name;
    std::string_view document;
    std::string_view key;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"string member", R"({"tray.quit": "Quit", "b": "x"})", "tray.quit", "Quit"},
      {"empty string is a text", R"({"a": ""})", "a", ""},
      {"escapes are decoded", R"({"a": "\u00e9\n\"q\"\/"})", "a", "\xc3\xa9\n\"q\"/"},
      {"UTF-8 kept as stored", "{\"a\": \"Dashboard\xe2\x80\xa6\"}", "a", "Dashboard\xe2\x80\xa6"},
      {"missing member", R"({"a": "x"})", "b", std::nullopt},
      {"names are case-sensitive", R"({"a": "x"})", "A", std::nullopt},
      {"names match exactly", R"({"a": "x"})", "a ", std::nullopt},
      {"dots are not a path", R"({"a": {"b": "x"}})", "a.b", std::nullopt},
      {"a dotted name beside a nested one", R"({"a": {"b": "x"}, "a.b": "y"})", "a.b", "y"},
      {"nested members are not searched", R"({"x": {"a": "nested"}})", "a", std::nullopt},
      {"number value", R"({"a": 5})", "a", std::nullopt},
      {"null value", R"({"a": null})", "a", std::nullopt},
      {"bool value", R"({"a": true})", "a", std::nullopt},
      {"array value", R"({"a": ["x"]})", "a", std::nullopt},
      {"object value", R"({"a": {}})", "a", std::nullopt},
      {"array document", R"([{"a": "x"}])", "a", std::nullopt},
      {"string document", R"("a")", "a", std::nullopt},
      {"empty document", "", "a", std::nullopt},
      {"truncated document", R"({"a": "x")", "a", std::nullopt},
      {"trailing comma", R"({"a": "x",})", "a", std::nullopt},
      {"text after the object", R"({"a": "x"} {"b": "y"})", "a", std::nullopt},
      {"comments are not JSON", R"({/* c */ "a": "x"})", "a", std::nullopt},
      {"ill-formed UTF-8", "{\"a\": \"\xff\"}", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookup(c.document, c.key), c.expected);
  }
}

// Documents that break the catalogue's invariants in every way tr must survive.
class FakeCatalogues {
 public:
  // std::less<> lets find() take a string_view without building a string first.
  explicit FakeCatalogues(std::map<std::string, std::string, std::less<>> docs) : docs_(std::move(docs)) {}

  // The returned function captures this and hands out views into docs_, so the fake must outlive
  // both the function and any text taken from it.
  CatalogueSource source() {
    return [this](std::string_view code) -> std::optional<std::string_view> {
      // Recorded before the search, so a language without a document is logged too: "fr" gives
      // "fr", then "en".
      asked_.emplace_back(code);
      const auto it = docs_.find(code);
      if (it == docs_.end()) return std::nullopt;
      return it->second;
    };
  }
  // Returns the record and empties it, so each case sees only its own requests although all share
  // one fake.
  std::vector<std::string> take_asked() { return std::exchange(asked_, {}); }

 private:
  std::map<std::string, std::string, std::less<>> docs_;
  std::vector<std::string> asked_;
};

// An unsupported code goes straight to English without being asked for: "pt-BR" is not shortened
// to "pt", and "xx" is not read although it has a document. A supported code is asked first, and
// English follows only if that gives no text. When English is the language itself, it is asked
// once.
TEST(Tr, ChoosesTheLanguageThenFallsBackToEnglishThenToTheKey) {
  FakeCatalogues fake({
      {"en", R"({"tray.quit": "Quit tavrine", "only.en": "english only", "bad.ja": "english bad"})"},
      {"ja", R"({"tray.quit": "tavrine を終了", "bad.ja": 5})"},
      {"de", R"({"tray.quit": "tavrine beenden"})"},
      {"pt", R"({"tray.quit": "Sair do tavrine",)"},  // does not parse
      {"nl", R"(["tray.quit"])"},
      {"xx", R"({"tray.quit": "never read"})"},  // not a supported code
      // "fr" has no document at all
  });
  struct Case {
    const char* name;
    std::string_view lang;
    std::string_view key;
    std::string_view expected;
    // The codes requested from the source, in order.
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"the language's own text", "ja", "tray.quit", "tavrine を終了", {"ja"}},
      {"another language", "de", "tray.quit", "tavrine beenden", {"de"}},
      {"English itself", "en", "tray.quit", "Quit tavrine", {"en"}},
      {"region tag", "en-US", "tray.quit", "Quit tavrine", {"en"}},
      {"region tag of another language", "pt-BR", "tray.quit", "Quit tavrine", {"en"}},
      {"upper case", "EN", "tray.quit", "Quit tavrine", {"en"}},
      {"upper case of another language", "JA", "tray.quit", "Quit tavrine", {"en"}},
      {"unknown code", "xx", "tray.quit", "Quit tavrine", {"en"}},
      {"empty language", "", "tray.quit", "Quit tavrine", {"en"}},
      {"one letter", "j", "tray.quit", "Quit tavrine", {"en"}},
      {"key missing in the language", "de", "only.en", "english only", {"de", "en"}},
      {"value that is not a string", "ja", "bad.ja", "english bad", {"ja", "en"}},
      {"catalogue that does not parse", "pt", "tray.quit", "Quit tavrine", {"pt", "en"}},
      {"catalogue that is not an object", "nl", "tray.quit", "Quit tavrine", {"nl", "en"}},
      {"language without a catalogue", "fr", "tray.quit", "Quit tavrine", {"fr", "en"}},
      {"key in no catalogue", "de", "no.such.key", "no.such.key", {"de", "en"}},
      {"key in no catalogue, English", "en", "no.such.key", "no.such.key", {"en"}},
      {"empty key", "de", "", "", {"de", "en"}},
  };
  const auto source = fake.source();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tr(c.lang, c.key, source), c.expected);
    EXPECT_EQ(fake.take_asked(), c.asked);
  }
}

// Covers English that is malformed, not an object, or empty. German still serves its own key
// because it is asked first; a key it lacks, or an unsupported language, ends with the key itself.
TEST(Tr, WithoutAUsableEnglishCatalogueTheKeyIsShown) {
  for (std::string_view english : {std::string_view("{"), std::string_view("[]"), std::string_view("")}) {
    SCOPED_TRACE(english);
    FakeCatalogues fake({{"en", std::string(english)}, {"de", R"({"a": "A"})"}});
    const auto source = fake.source();
    EXPECT_EQ(tr("de", "a", source), "A");
    EXPECT_EQ(tr("de", "tray.quit", source), "tray.quit");
    EXPECT_EQ(tr("zz", "tray.quit", source), "tray.quit");
  }
}

TEST(IsSupportedLanguage, MatchesCodesExactly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"en", true},  {"ja", true},     {"no", true},  {"kn", true},  {"EN", false}, {"en-US", false},
      {"nb", false}, {"pt_BR", false}, {"", false},   {"e", false},  {"eng", false}, {"en ", false},
  };
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(is_supported_language(code), expected);
  }
}

// Binary mode keeps the bytes exact for the comparison with the built-in copy. A file that does
// not open is a recorded failure and reads as empty.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A built-in copy that has fallen behind its file fails here, so the program has to be rebuilt
// after a locale file changes.
TEST(BuiltinCatalogue, HoldsEachLanguageFileByteForByte) {
  for (const auto& language : SUPPORTED_LANGUAGES) {
    SCOPED_TRACE(language.code);
    const auto builtin = builtin_catalogue(language.code);
    ASSERT_TRUE(builtin.has_value());
    EXPECT_EQ(*builtin, read_file(std::string(TAVRINE_LOCALES_DIR) + "/" + std::string(language.code) + ".json"));
  }
  // Unlike tr(), this has no fallback: an unknown, empty or upper-case code gives no document.
  EXPECT_FALSE(builtin_catalogue("xx").has_value());
  EXPECT_FALSE(builtin_catalogue("").has_value());
  EXPECT_FALSE(builtin_catalogue("EN").has_value());
}

TEST(BuiltinCatalogue, TrReadsTheBuiltInTexts) {
  // Without a source argument, tr() reads the built-in catalogues.
  EXPECT_EQ(tr("en", "tray.quit"), "Quit tavrine");
  EXPECT_EQ(tr("en-US", "tray.dashboard"), "Dashboard\xe2\x80\xa6");
  EXPECT_EQ(tr("de", "no.such.key"), "no.such.key");
  for (const auto& language : SUPPORTED_LANGUAGES) {
    SCOPED_TRACE(language.code);
    const auto doc = builtin_catalogue(language.code);
    ASSERT_TRUE(doc.has_value());
    for (std::string_view key : {"tray.dashboard", "tray.quit", "tray.tooltip", "window.setup_title"}) {
      // Comparing with the language's own document exposes a silent fallback: if the key were
      // missing there, lookup() would give nullopt while tr() would still return a text.
      EXPECT_EQ(std::optional<std::string>(tr(language.code, key)), lookup(*doc, key)) << key;
    }
  }
}

}  // namespace
}  // namespace tavrine::i18n
