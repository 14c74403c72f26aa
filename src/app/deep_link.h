#pragma once
// The checks of a sign-in callback link before anything is stored: its nonce must answer the
// sign-in in flight, and it must carry a token. The caller stores what comes out.
#include <optional>
#include <string>

#include "account/auth.h"
#include "shell/deep_link_url.h"

namespace tavrine::app {

struct ReceivedSession {
  std::string token;  // opaque; stored as it comes, even when empty, and never logged
  std::string email;  // empty when the link had none
  std::string plan;   // "free" when the link had none
};

struct SignInCallback {
  auth::CallbackNonceVerdict verdict;
  std::optional<ReceivedSession> session;  // only after `Accept`, and only with a token
};

// Spends the pending nonce when it matches. Logs the discard of a link whose nonce is not
// accepted, and the arrival of a session (without the token).
SignInCallback read_sign_in_callback(const shell::FormData& query);

}  // namespace tavrine::app
