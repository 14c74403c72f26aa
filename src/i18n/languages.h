#pragma once
// The languages the program offers, in the order the language choice lists them. Their
// codes are also the languages of the locale catalogue.
#include <array>
#include <string_view>

namespace tavrine::i18n {

struct Language {
  std::string_view code;         // two lower-case letters
  std::string_view native_name;  // UTF-8, as the language names itself
};

inline constexpr std::array<Language, 36> SUPPORTED_LANGUAGES = {{
    {"id", "Bahasa Indonesia"},
    {"ms", "Bahasa Melayu"},
    {"bs", "Bosanski"},
    {"ca", "Català"},
    {"cs", "Čeština"},
    {"da", "Dansk"},
    {"de", "Deutsch"},
    {"et", "Eesti"},
    {"en", "English"},
    {"es", "Español"},
    {"fr", "Français"},
    {"gl", "Galego"},
    {"hr", "Hrvatski"},
    {"is", "Íslenska"},
    {"it", "Italiano"},
    {"lv", "Latviešu"},
    {"hu", "Magyar"},
    {"nl", "Nederlands"},
    {"no", "Norsk"},
    {"pl", "Polski"},
    {"pt", "Português"},
    {"ro", "Română"},
    {"sk", "Slovenčina"},
    {"fi", "Suomi"},
    {"sv", "Svenska"},
    {"vi", "Tiếng Việt"},
    {"tr", "Türkçe"},
    {"el", "Ελληνικά"},
    {"be", "Беларуская"},
    {"bg", "Български"},
    {"mk", "Македонски"},
    {"ru", "Русский"},
    {"uk", "Українська"},
    {"kn", "ಕನ್ನಡ"},
    {"ml", "മലയാളം"},
    {"ja", "日本語"},
}};

// English is the language every other one falls back to.
inline constexpr std::string_view kFallbackLanguage = "en";

// Exact and case-sensitive: "pt-BR", "EN" and "" are not supported codes.
constexpr bool is_supported_language(std::string_view code) {
  for (const auto& language : SUPPORTED_LANGUAGES) {
    if (language.code == code) return true;
  }
  return false;
}

}  // namespace tavrine::i18n
