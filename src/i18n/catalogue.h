#pragma once
// Native lookups in the locale catalogue, for the few texts shown without a page (tray
// menu, tray tooltip, setup window title). Nothing is cached: every lookup parses its
// document again, which is cheap at the rate these texts are built.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrine::i18n {

// The value of the top-level member named exactly `key` (dots are part of the name) when
// `catalogue` parses as a JSON object and that member is a string; nothing otherwise.
std::optional<std::string> lookup(std::string_view catalogue, std::string_view key);

// The catalogue document built into the program for a language code, if there is one.
std::optional<std::string_view> builtin_catalogue(std::string_view code);

// Where `tr` takes its documents from; the default is the built-in catalogue.
using CatalogueSource = std::function<std::optional<std::string_view>(std::string_view code)>;

// The text of `key` in `lang`, else the English text, else `key` itself. Any `lang` that
// is not one of the supported codes exactly (en-US, EN, "", xx) reads English.
std::string tr(std::string_view lang, std::string_view key);
std::string tr(std::string_view lang, std::string_view key, const CatalogueSource& catalogues);

}  // namespace tavrine::i18n
