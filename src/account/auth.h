#pragma once
// Browser sign-in: the service's sign-in page is opened with a one-time nonce, and the nonce
// that comes back with the sign-in callback is judged against it. Only the newest sign-in
// can complete, and only once.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "account/config.h"
#include "base/url_opener.h"

namespace tavrine::auth {

enum class CallbackNonceVerdict { Accept, NoPendingLogin, MissingNonce, Mismatch };
std::string_view to_string(CallbackNonceVerdict verdict);

// The nonce of the sign-in in flight. Kept in memory only: it never expires while the
// process runs and is gone when it ends.
extern Guarded<std::optional<std::string>> PENDING_LOGIN_NONCE;

// Fills the whole buffer in one request to a random source; false when it cannot.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
// The operating system's random source (getrandom).
bool os_random(std::span<std::uint8_t> out);

// 16 random bytes as 32 lowercase hexadecimal digits.
Result<std::string> generate_login_nonce(const RandomSource& random = os_random);

// Replaces the pending nonce with a fresh one and opens "<server_url>/auth/login?nonce=<nonce>"
// in the browser. Errors are shown to the user as they stand.
Status start_login(std::string_view server_url, UrlOpener& opener = system_url_opener(),
                   const RandomSource& random = os_random);

// The same, with the service address taken from the settings.
Status start_login(const config::Config& config, UrlOpener& opener = system_url_opener(),
                   const RandomSource& random = os_random);

// Judges the `nonce` query value of a sign-in callback (nothing when the key was absent).
// Only `Accept` clears the pending nonce.
CallbackNonceVerdict consume_callback_nonce(std::optional<std::string_view> nonce);

}  // namespace tavrine::auth
