/*
 * Checks how the query of a sign-in link is judged against the pending login nonce and which
 * session it yields. Each query is form-decoded and handed to read_sign_in_callback, which returns
 * a verdict and perhaps a session, and logs the outcome. The nonce lives in the process-wide
 * PENDING_LOGIN_NONCE: an accepted link clears it and a refused one leaves it, so the tests set it
 * before reading and look at it again afterwards.
 */
#include "app/deep_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace {
using namespace tavrine;
using auth::CallbackNonceVerdict;
using log::Level;
using V = CallbackNonceVerdict;

// The pending nonce outlives a test, so it is cleared on both sides; a leftover value would turn
// an expected NoPendingLogin into another verdict.
class SignInCallbackTest : public testing::Test {
 protected:
  SignInCallbackTest() { auth::PENDING_LOGIN_NONCE.set(std::nullopt); }
  ~SignInCallbackTest() override { auth::PENDING_LOGIN_NONCE.set(std::nullopt); }
  static app::SignInCallback read(std::string_view query) {
    return app::read_sign_in_callback(shell::decode_form_data(query));
  }
  log::ScopedCapture capture;
};

struct VerdictCase {
  // No value means that no login was begun. An empty string must count the same, or a link with an
  // empty nonce would match it.
  std::optional<std::string> pending;
  std::string query;
  V verdict;
};

TEST_F(SignInCallbackTest, LinksWhoseNonceIsNotAcceptedAreDiscardedWithTheVerdictsName) {
  // Keys are case-sensitive, so "Nonce" counts as missing. With a repeated key the last value
  // counts: abc followed by x is compared as x and gives Mismatch.
  const VerdictCase cases[] = {
      {std::nullopt, "nonce=abc&token=t", V::NoPendingLogin},
      {std::nullopt, "token=t", V::NoPendingLogin},
      {"", "nonce=&token=t", V::NoPendingLogin},
      {"abc", "token=t", V::MissingNonce},
      {"abc", "nonce=&token=t", V::MissingNonce},
      {"abc", "nonce=abd&token=t", V::Mismatch},
      {"abc", "nonce=ab&token=t", V::Mismatch},
      {"abc", "nonce=ABC&token=t", V::Mismatch},
      {"abc", "Nonce=abc&token=t", V::MissingNonce},
      {"abc", "nonce=abc&nonce=x&token=t", V::Mismatch},
  };
  for (const auto& c : cases) {
    auth::PENDING_LOGIN_NONCE.set(c.pending);
    // Without this, the warning of an earlier row with the same verdict would satisfy the check
    // below.
    capture.clear();
    const auto result = read(c.query);
    EXPECT_EQ(result.verdict, c.verdict) << c.query;
    EXPECT_FALSE(result.session) << c.query;
    const auto text = fmt::format("Discarded tavrine://callback deep link ({}) — no token saved",
                                  auth::to_string(c.verdict));
    EXPECT_TRUE(capture.contains(Level::Warn, text)) << c.query;
    EXPECT_FALSE(capture.contains("Received session token")) << c.query;
    // A nonce that was not accepted stays pending.
    EXPECT_EQ(auth::PENDING_LOGIN_NONCE.get(), c.pending) << c.query;
  }
}

TEST_F(SignInCallbackTest, AnAcceptedLinkSpendsTheNonceSoItsReplayIsDiscarded) {
  auth::PENDING_LOGIN_NONCE.set("abc");
  // Form decoding turns the plus sign into a space and %40 into an at sign.
  const auto first = read("nonce=abc&token=tok+1&email=a%40b.example&plan=pro");
  EXPECT_EQ(first.verdict, V::Accept);
  ASSERT_TRUE(first.session);
  EXPECT_EQ(first.session->token, "tok 1");
  EXPECT_EQ(first.session->email, "a@b.example");
  EXPECT_EQ(first.session->plan, "pro");
  EXPECT_TRUE(capture.contains(Level::Info, "Received session token via deep link: a@b.example (plan: pro)"));
  // The log may name the email and the plan, but not the token.
  EXPECT_FALSE(capture.contains("tok 1"));
  EXPECT_EQ(auth::PENDING_LOGIN_NONCE.get(), std::nullopt);

  const auto replay = read("nonce=abc&token=tok+1&email=a%40b.example&plan=pro");
  EXPECT_EQ(replay.verdict, V::NoPendingLogin);
  EXPECT_FALSE(replay.session);
  EXPECT_TRUE(capture.contains(Level::Warn, "Discarded tavrine://callback deep link (NoPendingLogin) — no token saved"));
}

TEST_F(SignInCallbackTest, AMismatchLeavesTheRightNonceAcceptable) {
  auth::PENDING_LOGIN_NONCE.set("abc");
  EXPECT_EQ(read("nonce=xyz&token=t").verdict, V::Mismatch);
  EXPECT_EQ(read("nonce=abc&token=t").verdict, V::Accept);
}

struct SessionCase {
  std::string query;
  std::optional<app::ReceivedSession> session;
  std::string log;  // the info record, when one is made
};

TEST_F(SignInCallbackTest, WhatAnAcceptedLinkCarries) {
  // The presence of the token key decides whether there is a session, even when its value is
  // empty. A missing plan becomes "free", while an empty one stays empty.
  const SessionCase cases[] = {
      {"nonce=n", std::nullopt, ""},
      {"nonce=n&tokens=t", std::nullopt, ""},
      {"nonce=n&token=t", app::ReceivedSession{"t", "", "free"},
       "Received session token via deep link:  (plan: free)"},
      {"nonce=n&token=", app::ReceivedSession{"", "", "free"},
       "Received session token via deep link:  (plan: free)"},
      {"nonce=n&token=a&token=b&email=x%2By%40z&plan=", app::ReceivedSession{"b", "x+y@z", ""},
       "Received session token via deep link: x+y@z (plan: )"},
  };
  for (const auto& c : cases) {
    auth::PENDING_LOGIN_NONCE.set("n");
    capture.clear();
    const auto result = read(c.query);
    EXPECT_EQ(result.verdict, V::Accept) << c.query;
    ASSERT_EQ(result.session.has_value(), c.session.has_value()) << c.query;
    if (c.session) {
      EXPECT_EQ(result.session->token, c.session->token) << c.query;
      EXPECT_EQ(result.session->email, c.session->email) << c.query;
      EXPECT_EQ(result.session->plan, c.session->plan) << c.query;
      EXPECT_TRUE(capture.contains(Level::Info, c.log)) << c.query;
    } else {
      EXPECT_TRUE(capture.records().empty()) << c.query;
    }
    // Acceptance spends the nonce even when the link brought no token.
    EXPECT_EQ(auth::PENDING_LOGIN_NONCE.get(), std::nullopt) << c.query;
  }
}

}  // namespace
