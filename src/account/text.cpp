/*
 * Repairs and trims text by walking it one UTF-8 sequence at a time. Decoding copies well-formed
 * sequences and substitutes the rest, using its own validator; trimming uses ICU and returns views
 * into the caller's buffer, which must outlive them.
 */
#include "account/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <climits>
#include <cstdint>

namespace tavrine::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 with `valid_prefix` set to the number of
// bytes that began a sequence before it broke off (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& valid_prefix) {
  const auto b = static_cast<unsigned char>(s[i]);
  valid_prefix = 1;
  if (b < 0x80) return 1;
  std::size_t need = 0;
  // Narrowing the first continuation byte is enough to bar overlong forms (E0, F0), surrogates
  // (ED) and values past U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 and above cannot start a sequence; valid_prefix
    // stays 1.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return 0;
    valid_prefix = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    if (std::size_t n = sequence_at(bytes, i, prefix); n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      // The byte that broke the sequence is not skipped: E2 82 41 gives one U+FFFD for the first
      // two bytes, then "A". The prefix is at least 1, so the loop always advances.
      i += prefix;
    }
  }
  return out;
}

namespace {

std::size_t end_of_text(std::string_view s, std::size_t begin) {
  std::size_t end = s.size();
  if (end > static_cast<std::size_t>(INT32_MAX)) return end;  // beyond ICU's offsets
  while (end > begin) {
    auto at = static_cast<std::int32_t>(end);
    UChar32 c = 0;
    U8_PREV(s.data(), static_cast<std::int32_t>(begin), at, c);
    // ICU sets c negative for ill-formed bytes, which ends the trimming there.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = static_cast<std::size_t>(at);
  }
  return end;
}

}  // namespace

std::string_view trim_end_white_space(std::string_view s) { return s.substr(0, end_of_text(s, 0)); }

std::string_view trim_white_space(std::string_view s) {
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) return s;  // beyond ICU's offsets
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto at = static_cast<std::int32_t>(begin);
    UChar32 c = 0;
    U8_NEXT(s.data(), at, static_cast<std::int32_t>(s.size()), c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = static_cast<std::size_t>(at);
  }
  // Stopping at `begin` makes an all-blank string come out empty instead of underflowing the
  // length.
  return s.substr(begin, end_of_text(s, begin) - begin);
}

}  // namespace tavrine::text
