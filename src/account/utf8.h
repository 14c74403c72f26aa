#pragma once
// Text from the network: service bodies are shown to the user as text even when a proxy or a
// broken server sends bytes that are not UTF-8.
#include <string>
#include <string_view>

namespace tavrine::text {

// `bytes` as UTF-8, each invalid sequence (its maximal valid prefix) replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace tavrine::text
