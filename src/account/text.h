#pragma once
// Text from the network and from the user: service bodies are shown as text even when a
// proxy or a broken server sends bytes that are not UTF-8, and terms and messages are
// trimmed of every kind of Unicode white space, not just ASCII blanks.
#include <string>
#include <string_view>

namespace tavrine::text {

// `bytes` as UTF-8, each invalid sequence (its maximal valid prefix) replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// `s` without Unicode white space (the White_Space property) at either end. Bytes that are
// not UTF-8 count as not white space.
std::string_view trim_white_space(std::string_view s);
// `s` without Unicode white space at its end; the start is kept.
std::string_view trim_end_white_space(std::string_view s);

}  // namespace tavrine::text
