/*
 * Parses semantic versions strictly and orders them by precedence. parse_version cuts the text at
 * its separators with split and checks each piece, and compare relies on what that guarantees,
 * such as numeric identifiers without leading zeros. is_newer joins the two and answers false when
 * either text does not parse, so a bad version never counts as an update.
 */
#include "update/version.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tavrine::update {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_ok(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// "0" passes and "01" does not; a number too large for unsigned long is refused through the error
// from_chars gives.
bool numeric(std::string_view s, unsigned long& out) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Empty pieces are kept, so "1..2" gives three and "" gives one, and the callers can refuse them.
// The views point into the text behind `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  auto bad = [&] { return Err(fmt::format("'{}' is not a semantic version", text)); };
  std::string_view core = text;
  std::string_view pre, build;
  // Build metadata is cut off first because it may hold a dash: the other way round, "1.0.0+a-b"
  // would seem to have the pre-release "b".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    for (auto part : split(build, '.'))
      if (!identifier_ok(part)) return bad();
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (pre.empty()) return bad();
  }
  auto numbers = split(core, '.');
  if (numbers.size() != 3) return bad();
  Version v;
  if (!numeric(numbers[0], v.major) || !numeric(numbers[1], v.minor) || !numeric(numbers[2], v.patch)) return bad();
  if (!pre.empty()) {
    for (auto part : split(pre, '.')) {
      unsigned long ignored = 0;
      // A pre-release part made of digits must also pass numeric, so "1.0.0-01" is refused.
      if (!identifier_ok(part) || (all_digits(part) && !numeric(part, ignored))) return bad();
      v.pre_release.emplace_back(part);
    }
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks its own pre-releases.
  if (a.pre_release.empty() && b.pre_release.empty()) return std::strong_ordering::equal;
  if (a.pre_release.empty()) return std::strong_ordering::greater;
  if (b.pre_release.empty()) return std::strong_ordering::less;
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // So 9 sorts before 10 by length, where plain text order would put 10 first.
      if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      // A number sorts before a word: 1.0.0-1 is below 1.0.0-alpha.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // All shared parts are equal here, so the longer list wins: alpha.1 is above alpha.
  return a.pre_release.size() <=> b.pre_release.size();
}

bool is_newer(std::string_view offered, std::string_view running) {
  auto o = parse_version(offered);
  auto r = parse_version(running);
  return o.ok() && r.ok() && compare(*o, *r) == std::strong_ordering::greater;
}

}  // namespace tavrine::update
