/*
 * Finds a text by key in JSON documents: tr picks the language and the order of fallbacks, a
 * CatalogueSource supplies each document, and lookup parses it.
 */
#include "i18n/catalogue.h"

#include <nlohmann/json.hpp>

#include "i18n/builtin_catalogues.h"
#include "i18n/languages.h"

namespace tavrine::i18n {

std::optional<std::string> lookup(std::string_view catalogue, std::string_view key) {
  // A document that does not parse reads as one without the key; the caller falls back.
  const auto doc = nlohmann::json::parse(catalogue, /*cb=*/nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse gives a discarded value, which is not an object either.
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(std::string(key));
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string_view> builtin_catalogue(std::string_view code) {
  for (const auto& c : detail::builtin_catalogues()) {
    if (c.code == code) return std::string_view(reinterpret_cast<const char*>(c.bytes), c.size);
  }
  return std::nullopt;
}

std::string tr(std::string_view lang, std::string_view key) {
  return tr(lang, key, builtin_catalogue);
}

std::string tr(std::string_view lang, std::string_view key, const CatalogueSource& catalogues) {
  const auto find_in = [&](std::string_view code) -> std::optional<std::string> {
    // This is only a view: the source has to keep the bytes alive until lookup has parsed them.
    const auto doc = catalogues(code);
    if (!doc) return std::nullopt;
    return lookup(*doc, key);
  };
  const std::string_view chosen = is_supported_language(lang) ? lang : kFallbackLanguage;
  if (auto text = find_in(chosen)) return std::move(*text);
  // When English was the chosen language, a second search would parse the same document again and
  // find nothing new.
  if (chosen != kFallbackLanguage) {
    if (auto text = find_in(kFallbackLanguage)) return std::move(*text);
  }
  return std::string(key);
}

}  // namespace tavrine::i18n
