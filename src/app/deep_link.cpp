/*
 * Turns the query of a sign-in callback link into a session for the caller: the nonce is judged
 * first, and token, email and plan are read only once it is accepted.
 */
#include "app/deep_link.h"

#include "base/log.h"

namespace tavrine::app {
namespace {
constexpr auto kLogTarget = "tavrine_lib";

std::optional<std::string_view> value_of(const shell::FormData& query, std::string_view key) {
  if (auto it = query.find(key); it != query.end()) return it->second;
  return std::nullopt;
}
}  // namespace

SignInCallback read_sign_in_callback(const shell::FormData& query) {
  const auto verdict = auth::consume_callback_nonce(value_of(query, "nonce"));
  if (verdict != auth::CallbackNonceVerdict::Accept) {
    LOG_WARN("Discarded tavrine://callback deep link ({}) — no token saved", auth::to_string(verdict));
    return {verdict, std::nullopt};
  }
  const auto token = value_of(query, "token");
  // The nonce has already been consumed here, so an accepted link without a token still yields
  // Accept, with no session beside it.
  if (!token) return {verdict, std::nullopt};
  ReceivedSession session{std::string(*token), std::string(value_of(query, "email").value_or("")),
                          std::string(value_of(query, "plan").value_or("free"))};
  LOG_INFO("Received session token via deep link: {} (plan: {})", session.email, session.plan);
  return {verdict, std::move(session)};
}

}  // namespace tavrine::app
