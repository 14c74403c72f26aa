/*
 * Splits a link into scheme, host and query, and accepts it only when scheme and host are ones we
 * know. The text is first cleaned, then cut from the outside in: fragment, query, authority, user
 * info, port, host. The query stays raw until a callback link is recognised; only then is it split
 * into pairs, percent-decoded and repaired to valid UTF-8. A refused link comes back as nothing,
 * while the decoder replaces bad bytes instead of failing.
 */
#include "shell/deep_link_url.h"

#include <array>
#include <cstdint>

#include "base/ascii.h"

namespace tavrine::shell {
namespace {

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Browsers drop surrounding controls and spaces, and tabs and newlines anywhere, before parsing.
std::string clean_input(std::string_view text) {
  // The casts below matter where char is signed: a byte such as 0xC3 would be negative and be
  // stripped as a control.
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i)
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out.push_back(text[i]);
  return out;
}

bool forbidden_in_host(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A host of a scheme without special rules is kept as written, its controls and non-ASCII
// bytes percent-encoded; so "callback" matches only when written exactly so.
std::optional<std::string> opaque_host(std::string_view text) {
  // For a bracketed host only the characters between the brackets are checked: "[::1]" passes,
  // "[]" is too short.
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 3 || text.back() != ']') return std::nullopt;
    for (char c : text.substr(1, text.size() - 2))
      if (hex_value(c) < 0 && c != ':' && c != '.') return std::nullopt;
    return std::string(text);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (forbidden_in_host(c)) return std::nullopt;
    // The two bytes C3 A9 become "%C3%A9"; a '%' already in the host is kept as it is.
    if (b < 0x20 || b >= 0x7F) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// An empty port is accepted, as in "host:". Testing the limit after each digit keeps value from
// overflowing however long the text is.
bool valid_port(std::string_view port) {
  std::uint32_t value = 0;
  for (char c : port) {
    if (!ascii::is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// "a%2Bb+c" gives "a+b c". An escape without two hex digits, such as "%4" at the end, stays as
// written. UTF-8 is read only after all escapes are undone, as one character may span several of
// them.
std::string form_component(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return utf8_decode_lossy(bytes);
}

// U+20AC takes the three-byte branch: 0xE0|2, 0x80|2, 0x80|0x2C, which is E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::array<std::pair<std::string_view, DeepLinkHost>, 4> kHosts{{
    {"callback", DeepLinkHost::Callback},
    {"billing-success", DeepLinkHost::BillingSuccess},
    {"billing-updated", DeepLinkHost::BillingUpdated},
    {"billing-cancel", DeepLinkHost::BillingCancel},
}};

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  const std::string input = clean_input(text);
  const std::string_view in(input);

  const auto colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(in[0])) return std::nullopt;
  for (char c : in.substr(0, colon))
    if (!ascii::is_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;

  ParsedUrl url;
  url.scheme = ascii::lower(in.substr(0, colon));
  std::string_view rest = in.substr(colon + 1);

  // The fragment goes first, so a '?' behind '#' does not start a query.
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  // "app:callback" ends here with no host, which read_deep_link refuses.
  if (rest.substr(0, 2) != "//") return url;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));

  // The last '@' counts, so user info may itself hold one.
  const auto at = authority.rfind('@');
  const bool has_user_info = at != std::string_view::npos;
  if (has_user_info) authority = authority.substr(at + 1);

  std::string_view host = authority, port;
  bool has_port = false;
  const std::size_t host_end =
      !authority.empty() && authority.front() == '[' ? authority.find(']') : std::string_view::npos;
  // Colons inside brackets belong to the host, so the port is looked for only after ']'.
  if (!authority.empty() && authority.front() == '[') {
    if (host_end == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, host_end + 1);
    const std::string_view after = authority.substr(host_end + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port = after.substr(1);
    }
  } else if (const auto port_colon = authority.find(':'); port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
    has_port = true;
  }
  if (host.empty() && (has_user_info || has_port)) return std::nullopt;
  if (has_port && !valid_port(port)) return std::nullopt;
  auto parsed_host = opaque_host(host);
  if (!parsed_host) return std::nullopt;
  url.host = std::move(*parsed_host);
  return url;
}

// "a=1&&a=2&b" gives a = "2" and b = ""; the empty pair is skipped.
FormData decode_form_data(std::string_view query) {
  FormData data;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    data.insert_or_assign(form_component(name), form_component(value));
  }
  return data;
}

// A state machine over the bytes: needed is the number of continuation bytes the lead byte calls
// for, seen how many have come, and lower and upper the range allowed for the next one.
std::string utf8_decode_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  char32_t cp = 0;
  int needed = 0, seen = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b < 0x80) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // The narrowed range for the byte after the lead keeps out overlong forms (E0, F0),
        // surrogates (ED) and values over U+10FFFF (F4).
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        out += kReplacement;
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The sequence ends here; this byte starts afresh.
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out += kReplacement;
      // i is at least 1 here, since a lead byte came before. E2 41 gives U+FFFD and then "A".
      --i;
      continue;
    }
    // Only the first continuation byte can have a narrowed range; the rest use the full one.
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      append_utf8(out, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  // Input that ends inside a sequence gives one U+FFFD for the whole unfinished part.
  if (needed != 0) out += kReplacement;
  return out;
}

std::string_view to_string(DeepLinkHost host) {
  for (const auto& [name, value] : kHosts)
    if (value == host) return name;
  return "?";
}

std::optional<DeepLink> read_deep_link(std::string_view url, std::string_view scheme) {
  auto parsed = parse_url(url);
  // parse_url lower-cases the scheme it finds, so only the wanted one needs it here.
  if (!parsed || parsed->scheme != ascii::lower(scheme) || !parsed->host) return std::nullopt;
  for (const auto& [name, value] : kHosts) {
    if (*parsed->host != name) continue;
    DeepLink link{value, {}};
    if (value == DeepLinkHost::Callback && parsed->query) link.query = decode_form_data(*parsed->query);
    return link;
  }
  return std::nullopt;
}

}  // namespace tavrine::shell
