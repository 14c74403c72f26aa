#include "account/email_scope.h"

#include "base/utf8.h"

namespace tavrine {

std::string email_scope(std::string_view email) {
  std::string scope;
  scope.reserve(email.size());
  std::size_t pos = 0;
  while (pos < email.size()) {
    auto c = utf8::next_scalar(email, pos);
    const bool keep = c && ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                            (*c >= '0' && *c <= '9') || *c == '.' || *c == '-');
    // `keep` implies an ASCII value, so the narrowing cast loses nothing; an empty `c` also lands
    // on "_".
    scope.push_back(keep ? static_cast<char>(*c) : '_');
  }
  return scope;
}

}  // namespace tavrine
