/*
 * Builds and recognises error-code texts; wrap_failure relies on the prefix to avoid wrapping one
 * twice.
 */
#include "i18n/error_codes.h"

namespace tavrine::i18n {

std::string err_with_args(std::string_view code, std::initializer_list<std::string_view> args) {
  std::string text;
  text.reserve(kErrPrefix.size() + code.size() + 16);
  text.append(kErrPrefix);
  text.append(code);
  for (std::string_view arg : args) {
    text.push_back('|');
    // Keeps argument boundaries unambiguous: code "a.b" with "x|y" and "z" gives "err:a.b|x/y|z".
    for (char c : arg) text.push_back(c == '|' ? '/' : c);
  }
  return text;
}

bool is_err_text(std::string_view text) { return text.starts_with(kErrPrefix); }

std::string wrap_failure(std::string_view code, std::string_view failure) {
  if (is_err_text(failure)) return std::string(failure);
  return err_with_args(code, {failure});
}

}  // namespace tavrine::i18n
