// Links of our scheme over arbitrary bytes: whatever parses has a clean scheme and host, every
// decoded query key and value is UTF-8, and a decoded query written out again as form data
// reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/utf8.h"
#include "shell/deep_link_url.h"

namespace {
using namespace tavrine;
using namespace tavrine::shell;

void require(bool condition) {
  if (!condition) std::abort();
}

// Percent-escapes bytes that mean something in form data, such as '&', '=', '+' and '%', so that
// decode_form_data gives the text back: "a b&" becomes "a+b%26".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Unsigned keeps both table indexes within 0..15: 0xC3 gives C and 3, while a negative char
    // would shift to a negative index.
    const auto b = static_cast<unsigned char>(c);
    if (ascii::is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string decoded = utf8_decode_lossy(input);
  require(utf8::is_valid(decoded));
  if (utf8::is_valid(input)) require(decoded == input);

  if (const auto url = parse_url(input)) {
    require(!url->scheme.empty() && ascii::lower(url->scheme) == url->scheme);
    // A host in brackets is an address literal that may hold ':', so it is left out of the
    // character check.
    if (url->host && !url->host->starts_with('['))
      for (char c : *url->host) require(c > 0x20 && c < 0x7F && c != '/' && c != '?' && c != '#' && c != ':');
    if (url->query) require(url->query->find('#') == std::string::npos);
  }

  const FormData form = decode_form_data(input);
  std::string again;
  for (const auto& [key, value] : form) {
    require(utf8::is_valid(key) && utf8::is_valid(value));
    // The last pair ends in '&' too, so the comparison below also shows that a trailing '&' adds
    // no empty pair.
    again += form_encode(key) + "=" + form_encode(value) + "&";
  }
  require(decode_form_data(again) == form);

  if (const auto link = read_deep_link(input, "tavrine")) {
    const auto url = parse_url(input);
    require(url && url->scheme == "tavrine" && url->host == to_string(link->host));
    // Only a callback link hands its query on; for other hosts it must be empty even when the URL
    // had one.
    if (link->host == DeepLinkHost::Callback)
      require(link->query == (url->query ? decode_form_data(*url->query) : FormData{}));
    else
      require(link->query.empty());
  }
  return 0;
}
