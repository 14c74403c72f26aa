#pragma once
// A private product folder, a signed-in session and the service stand-in on 127.0.0.1, with a
// client whose time-outs run in milliseconds.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "account/config.h"
#include "account/http_client.h"
#include "account/session.h"
#include "base/log.h"
#include "fake_service.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrine::test {

// A case that makes the stand-in stall sees every time-out, whatever its nominal length, run
// out after kStall. Every other case gets kPatience, so a busy machine never fails it.
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer slows the stand-in's threads so much that, on a busy machine, a request
// may not even be read within 300 ms.
inline constexpr std::chrono::milliseconds kStall{2000};
#else
inline constexpr std::chrono::milliseconds kStall{300};
#endif
inline constexpr std::chrono::milliseconds kPatience{10000};

inline http::ClientOptions with_timeout(http::ClientOptions o, http::Millis t) {
  o.scale_timeout = [t](http::Millis) { return t; };
  return o;
}
inline http::ClientOptions fast(http::ClientOptions o) { return with_timeout(std::move(o), kStall); }
inline http::ClientOptions patient(http::ClientOptions o) { return with_timeout(std::move(o), kPatience); }

inline fake::Reply reply(int status, std::string body = {}, std::string content_type = "application/json") {
  fake::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

inline fake::Reply held() {
  fake::Reply r;
  r.hold = true;
  return r;
}

inline fake::Reply stalled_body(int status, std::string body, std::size_t after) {
  fake::Reply r = reply(status, std::move(body));
  r.stall_body_after = after;
  return r;
}

// How one case reaches the service.
enum class Wire { Scripted, StalledHead, Unreachable };

class ServiceTest : public testing::Test {
 protected:
  ServiceTest() {
    env_.set("XDG_CONFIG_HOME", home_.path().string());
    restart();
  }

  // A fresh stand-in and client. The old client goes first: its pooled connections would
  // keep the old server's workers waiting in keep-alive.
  void restart() {
    client_.reset();
    svc_ = std::make_unique<fake::FakeService>();
    client_ = std::make_unique<http::HttpClient>(patient(stt::shared_client_options()));
    stalls_ = false;
    config_.api.server_url = svc_->base_url();
  }

  // From here on time-outs run out after kStall.
  void expect_stall() {
    client_ = std::make_unique<http::HttpClient>(fast(stt::shared_client_options()));
    stalls_ = true;
  }

  const http::HttpClient& client() const { return *client_; }

  void sign_in(const std::string& token = "test-token", const std::string& email = "user@example.com") {
    ASSERT_TRUE(session::save_token(token).ok());
    ASSERT_TRUE(session::save_email(email).ok());
  }

  // Points the settings at a port where nothing listens any more.
  void make_unreachable() {
    svc_->stop();
    config_.api.server_url = svc_->base_url();
  }

  void arrange(Wire wire, const std::string& method, const std::string& path, const fake::Reply& r) {
    switch (wire) {
      case Wire::Scripted:
        if (r.stall_body_after || r.hold) expect_stall();
        svc_->script(method, path, r);
        break;
      case Wire::StalledHead:
        expect_stall();
        svc_->script(method, path, held());
        break;
      case Wire::Unreachable: make_unreachable(); break;
    }
  }

  TempDir home_;
  ScopedEnv env_;
  std::unique_ptr<fake::FakeService> svc_;
  std::unique_ptr<http::HttpClient> client_;
  bool stalls_ = false;
  config::Config config_;
};

}  // namespace tavrine::test
