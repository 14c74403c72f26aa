#pragma once
// The locale documents compiled into the program, byte for byte as stored in
// frontend/locales/<code>.json. Defined by a source file generated at build time.
#include <cstddef>
#include <span>
#include <string_view>

namespace tavrine::i18n::detail {

struct BuiltinCatalogue {
  std::string_view code;
  const unsigned char* bytes;
  std::size_t size;
};

std::span<const BuiltinCatalogue> builtin_catalogues();

}  // namespace tavrine::i18n::detail
