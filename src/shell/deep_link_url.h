#pragma once
// Reading the links of our own URL scheme that the browser hands back (sign-in callback,
// checkout results). A subset of the WHATWG URL Standard, enough to find the scheme, the host
// and the query the way a browser would: the scheme is compared without regard to case, the
// host exactly, and the query is read as form data. Arbitrary text goes in; nothing here
// throws or logs.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrine::shell {

struct ParsedUrl {
  std::string scheme;               // lower-cased
  std::optional<std::string> host;  // nothing for a URL without "//" authority; may be empty
  std::optional<std::string> query; // the text after '?', up to '#'
};

// Nothing when the text is not a URL at all (no scheme, a bad port, a forbidden host byte,
// user info without a host). Path, port, user info and fragment are read past and dropped.
std::optional<ParsedUrl> parse_url(std::string_view text);

// Query keys to values (application/x-www-form-urlencoded): '+' is a space, percent-escapes
// are decoded, byte sequences that are not UTF-8 become U+FFFD, a repeated key keeps its last
// value.
using FormData = std::map<std::string, std::string, std::less<>>;
FormData decode_form_data(std::string_view query);

// Bytes to UTF-8, each maximal ill-formed subsequence replaced by one U+FFFD, as browsers do.
std::string utf8_decode_lossy(std::string_view bytes);

enum class DeepLinkHost { Callback, BillingSuccess, BillingUpdated, BillingCancel };
std::string_view to_string(DeepLinkHost host);  // the host as it appears in the link

struct DeepLink {
  DeepLinkHost host;
  FormData query;  // filled for the callback only; the billing links' queries are ignored
};

// A link of `scheme` with one of our four hosts, or nothing for anything else.
std::optional<DeepLink> read_deep_link(std::string_view url, std::string_view scheme);

}  // namespace tavrine::shell
