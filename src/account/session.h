#pragma once
// The local half of the account session: the token and the account e-mail, each alone in a
// small private file in the product folder. Nothing is cached; every reader reads the file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrine::session {

std::filesystem::path token_path();
std::filesystem::path email_path();

// The stored text exactly as written, or nothing when the file is missing, unreadable,
// not UTF-8 or empty. Never trimmed.
std::optional<std::string> load_token();
std::optional<std::string> load_email();

// Replace the file's whole content; the file is private to the user (0600) whether it is
// new or replaced.
Status save_token(std::string_view token);
Status save_email(std::string_view email);

// Removing the token always removes the e-mail too: the e-mail means nothing without it.
void delete_token();
// The same, only while the stored token is still `rejected`: a sign-in that happened while
// the service was answering about the old token must not be undone by that answer.
void delete_token_if_current(std::string_view rejected);
void delete_email();

}  // namespace tavrine::session
