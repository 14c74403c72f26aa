#pragma once
// UTF-8 decoding for the few places that must judge raw bytes from files: strict (no
// surrogates, no overlong forms, nothing above U+10FFFF).
#include <cstddef>
#include <optional>
#include <string_view>

namespace tavrine::utf8 {

// The scalar value starting at `pos`, advancing `pos` past it. On a byte that does not start a
// well-formed sequence, answers nothing and advances `pos` by that one byte.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos);

bool is_valid(std::string_view text);

}  // namespace tavrine::utf8
