/*
 * Guards a browser sign-in with a one-time nonce. start_login makes the nonce, stores it in
 * PENDING_LOGIN_NONCE and opens the sign-in page with it; consume_callback_nonce later compares
 * what came back and clears the stored value on a match. A second start replaces the value, so the
 * callback of the earlier one ends as Mismatch.
 */
#include "account/auth.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>

#include "base/log.h"

namespace tavrine::auth {
namespace {
constexpr auto kLogTarget = "tavrine_lib::auth";

constexpr std::size_t kNonceBytes = 16;

// Looks at every byte whatever it finds, so the time taken says nothing about where a
// guess went wrong.
bool constant_time_equal(std::string_view a, std::string_view b) {
  // Collects the differing bits of each pair, so it stays zero only for equal texts. `b` is
  // indexed by the length of `a`, so the caller must compare sizes first.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

}  // namespace

Guarded<std::optional<std::string>> PENDING_LOGIN_NONCE;

std::string_view to_string(CallbackNonceVerdict verdict) {
  switch (verdict) {
    case CallbackNonceVerdict::Accept: return "Accept";
    case CallbackNonceVerdict::NoPendingLogin: return "NoPendingLogin";
    case CallbackNonceVerdict::MissingNonce: return "MissingNonce";
    case CallbackNonceVerdict::Mismatch: return "Mismatch";
  }
  return "?";
}

bool os_random(std::span<std::uint8_t> out) {
  ssize_t n;
  do {
    // A signal may interrupt the call before it delivers bytes, so EINTR asks again; a short
    // count, however, is a failure.
    n = ::getrandom(out.data(), out.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n >= 0 && static_cast<std::size_t>(n) == out.size();
}

Result<std::string> generate_login_nonce(const RandomSource& random) {
  std::array<std::uint8_t, kNonceBytes> bytes{};
  if (!random(bytes)) return Err("random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string nonce;
  nonce.reserve(2 * kNonceBytes);
  // High half first: 0xA7 becomes "a7" and 0x05 becomes "05", so the length is always 32.
  for (std::uint8_t b : bytes) {
    nonce.push_back(kHex[b >> 4]);
    nonce.push_back(kHex[b & 0x0F]);
  }
  return nonce;
}

Status start_login(std::string_view server_url, UrlOpener& opener, const RandomSource& random) {
  if (server_url.empty()) return Err("server_url not configured");
  auto nonce = generate_login_nonce(random);
  if (!nonce.ok()) return Err("failed to generate a login nonce");
  // Stored before the browser opens, because the callback can arrive before `open` returns.
  PENDING_LOGIN_NONCE.set(*nonce);

  std::string_view base = server_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // The nonce goes to the browser only, never into a log record.
  if (auto opened = opener.open(fmt::format("{}/auth/login?nonce={}", base, *nonce)); !opened) {
    LOG_WARN("Failed to open login URL in browser: {}/auth/login ({})", base, opened.error());
    return Err(fmt::format("failed to open the browser: {}", opened.error()));
  }
  LOG_INFO("Opened login URL in browser: {}/auth/login", base);
  return {};
}

Status start_login(const config::Config& config, UrlOpener& opener, const RandomSource& random) {
  return start_login(config.api.server_url, opener, random);
}

CallbackNonceVerdict consume_callback_nonce(std::optional<std::string_view> nonce) {
  return PENDING_LOGIN_NONCE.update([&](std::optional<std::string>& pending) {
    if (!pending || pending->empty()) return CallbackNonceVerdict::NoPendingLogin;
    if (!nonce || nonce->empty()) return CallbackNonceVerdict::MissingNonce;
    if (nonce->size() != pending->size()) return CallbackNonceVerdict::Mismatch;
    if (!constant_time_equal(*nonce, *pending)) return CallbackNonceVerdict::Mismatch;
    // Reached only on a match. A wrong or missing nonce leaves the sign-in pending, while a repeat
    // of the right one now gets NoPendingLogin.
    pending.reset();
    return CallbackNonceVerdict::Accept;
  });
}

}  // namespace tavrine::auth
