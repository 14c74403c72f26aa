#pragma once
// Error-code texts: "err:" + catalogue key, then "|" + each argument. The pages split the
// text at "|" and translate it, so a "|" inside an argument is written as "/".
#include <initializer_list>
#include <string>
#include <string_view>

namespace tavrine::i18n {

inline constexpr std::string_view kErrPrefix = "err:";

// `code` is the catalogue key without the prefix and is never altered.
std::string err_with_args(std::string_view code, std::initializer_list<std::string_view> args = {});

// True when `text` already is an error-code text.
bool is_err_text(std::string_view text);

// Wraps a lower-level failure into `code`: a failure that already is an error-code text
// passes unchanged, any other text becomes the code's single argument.
std::string wrap_failure(std::string_view code, std::string_view failure);

}  // namespace tavrine::i18n
