#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "base/log.h"

namespace tavrine::shell {
std::span<const AssetEntry> fixture_assets();

namespace {

class RecordingWindows : public WindowControls {
 public:
  Status start_dragging(std::string_view label) override { return note("drag " + std::string(label)); }
  Status toggle_maximize(std::string_view label) override { return note("maximize " + std::string(label)); }
  Status set_size(std::string_view label, LogicalSize s) override {
    // The cast to int keeps the record short: 820 is written as 820, where to_string on a double
    // would give 820.000000.
    return note("size " + std::string(label) + " " + std::to_string(int(s.width)) + "x" + std::to_string(int(s.height)));
  }
  Status set_focus(std::string_view label) override { return note("focus " + std::string(label)); }
  std::vector<std::string> calls;

 private:
  // Each call succeeds, so an error in an answer comes from the bridge and not from the window.
  Status note(std::string s) {
    calls.push_back(std::move(s));
    return {};
  }
};

struct Answer {
  std::optional<nlohmann::json> envelope;
};

class BridgeTest : public ::testing::Test {
 protected:
  // The commands are added after bridge_ has been built on commands_, so the bridge has to see
  // later additions to that table.
  BridgeTest() : context_(assemble_context(fixture_assets())), bridge_(context_, commands_, windows_, nullptr) {
    commands_.add("cmd_echo", [](Invocation& inv) { inv.responder.resolve(inv.args); });
    commands_.add("cmd_fail", [](Invocation& inv) { inv.responder.reject("err:error.session_expired"); });
    commands_.add("cmd_throws", [](Invocation&) { throw std::runtime_error("boom"); });
    commands_.add("cmd_label", [](Invocation& inv) { inv.responder.resolve(inv.window_label); });
    // Keeps a copy of the responder and returns without answering, so the test can answer through
    // later_ afterwards.
    commands_.add("cmd_later", [this](Invocation& inv) { later_ = inv.responder; });
  }

  nlohmann::json call(const std::string& label, const std::string& message,
                      const std::string& url = "tavrine-asset://localhost/index.html") {
    std::optional<std::string> sent;
    int deliveries = 0;
    // The callback refers to locals of call(), so it must not be used after call() returns. The
    // test that answers late therefore brings its own responder.
    Responder r([&](std::string envelope) {
      sent = std::move(envelope);
      ++deliveries;
    });
    bridge_.handle(message, Sender{label, url}, r);
    EXPECT_LE(deliveries, 1);
    // Without an answer the result is a null JSON value, which equals no envelope.
    return sent ? nlohmann::json::parse(*sent) : nlohmann::json();
  }

  static std::string msg(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    return nlohmann::json{{"cmd", cmd}, {"args", args}}.dump();
  }

  // Members are initialised in the order they are declared, so the three objects bridge_ is built
  // from have to stand before it.
  PackagedContext context_;
  CommandTable commands_;
  RecordingWindows windows_;
  Bridge bridge_;
  Responder later_;
};

TEST_F(BridgeTest, RoutesEachCallToOneAnswer) {
  struct Case {
    const char* label;
    std::string message;
    const char* expected;  // envelope
  };
  // Access is decided before lookup: plugin:window|center is refused, while plugin:window|hide
  // passes the table and then has no handler. Names match exactly, so "cmd_echo " with a trailing
  // space is unknown and the error keeps that space. An exception from a handler becomes a normal
  // error answer with its message.
  const Case cases[] = {
      {"login", msg("cmd_echo", {{"term", "x"}}), R"({"ok":true,"value":{"term":"x"}})"},
      {"pill", msg("cmd_fail"), R"({"ok":false,"error":"err:error.session_expired"})"},
      {"pill", msg("cmd_throws"), R"({"ok":false,"error":"boom"})"},
      {"setup", msg("cmd_label"), R"({"ok":true,"value":"setup"})"},
      {"pill", msg("cmd_Echo"), R"({"ok":false,"error":"Command cmd_Echo not found"})"},
      {"pill", msg("cmd_echo "), R"({"ok":false,"error":"Command cmd_echo  not found"})"},
      {"dashboard", msg("plugin:app|version"), R"({"ok":true,"value":"0.7.10"})"},
      {"login", msg("plugin:app|version"), R"({"ok":false,"error":"Command plugin:app|version not allowed by ACL"})"},
      {"pill", msg("plugin:event|listen", {{"event", "state-change"}}), R"({"ok":true,"value":null})"},
      {"login", msg("plugin:event|listen", {{"event", "auth-login-success"}}),
       R"({"ok":false,"error":"Command plugin:event|listen not allowed by ACL"})"},
      {"dashboard", msg("plugin:window|center"),
       R"({"ok":false,"error":"Command plugin:window|center not allowed by ACL"})"},
      {"pill", msg("plugin:process|exit"), R"({"ok":false,"error":"Command plugin:process|exit not allowed by ACL"})"},
      {"dashboard", msg("plugin:window|set_size", {{"value", {{"width", "wide"}, {"height", 3}}}}),
       R"({"ok":false,"error":"invalid args `value` for command set_size: expected a size"})"},
      {"dashboard", msg("plugin:window|hide"), R"({"ok":false,"error":"Command plugin:window|hide not found"})"},
      {"pill", R"({"cmd":"cmd_echo","args":"bytes"})",
       R"({"ok":false,"error":"invalid args for command cmd_echo: expected an object"})"},
  };
  log::ScopedCapture quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.message);
    EXPECT_EQ(call(c.label, c.message), nlohmann::json::parse(c.expected));
  }
  EXPECT_TRUE(windows_.calls.empty()) << "no refused or malformed call may reach a window";
}

TEST_F(BridgeTest, WindowCommandsReachTheCallingWindow) {
  EXPECT_EQ(call("pill", msg("plugin:window|start_dragging"))["ok"], true);
  EXPECT_EQ(call("dashboard", msg("plugin:window|internal_toggle_maximize"))["ok"], true);
  EXPECT_EQ(call("dashboard", msg("plugin:window|set_size", {{"value", {{"width", 820}, {"height", 636}}}}))["ok"],
            true);
  EXPECT_EQ(call("dashboard", msg("plugin:window|set_focus"))["ok"], true);
  // The login window has no grant for this command, so the list below holds four records for five
  // calls.
  EXPECT_EQ(call("login", msg("plugin:window|start_dragging"))["ok"], false);
  EXPECT_EQ(windows_.calls,
            (std::vector<std::string>{"drag pill", "maximize dashboard", "size dashboard 820x636", "focus dashboard"}));
}

TEST_F(BridgeTest, ForeignPagesCanCallNothing) {
  log::ScopedCapture cap;
  // The tavrine-assetx address shares its beginning with the real scheme, so a bare prefix
  // comparison would let it through.
  for (const char* url : {"http://127.0.0.1:8080/", "https://example.org/index.html", "about:blank",
                          "data:text/html,x", "tavrine-assetx://localhost/", "tavrine://callback"}) {
    SCOPED_TRACE(url);
    auto answer = call("dashboard", msg("cmd_echo"), url);
    EXPECT_EQ(answer["ok"], false);
    // The access table alone would pass an application command, so this refusal has to come from
    // the bridge's own check of the page address.
    EXPECT_EQ(answer["error"], "Command cmd_echo not allowed by ACL");
    EXPECT_EQ(call("dashboard", msg("plugin:app|version"), url)["ok"], false);
    EXPECT_FALSE(bridge_.may_receive_events(Sender{"dashboard", url}));
  }
  EXPECT_TRUE(cap.contains(log::Level::Warn, "foreign page"));
}

TEST_F(BridgeTest, EventsReachOnlyWindowsThatMayListen) {
  const std::string own = "tavrine-asset://localhost/index.html";
  EXPECT_TRUE(bridge_.may_receive_events(Sender{"pill", own}));
  EXPECT_TRUE(bridge_.may_receive_events(Sender{"setup", own}));
  // The own page address is not enough: the window must also be allowed to listen, which login is
  // not.
  EXPECT_FALSE(bridge_.may_receive_events(Sender{"login", own}));
  EXPECT_FALSE(bridge_.may_receive_events(Sender{"other", own}));
}

TEST_F(BridgeTest, AStartedListenIsToldAfterItsAnswer) {
  std::vector<std::string> told;
  std::optional<std::string> answer;
  bridge_.on_listen([&](std::string_view event, const Sender& sender) {
    // Records whether the answer had already been sent when the callback ran, which is how the
    // order is checked.
    told.push_back(sender.window_label + " " + std::string(event) + (answer ? " answered" : ""));
  });
  const std::string own = "tavrine-asset://localhost/index.html";
  const std::pair<const char*, std::string> calls[] = {
      {"pill", msg("plugin:event|listen", {{"event", "state-change"}})},
      {"dashboard", msg("plugin:event|listen", {{"event", "switch-page"}})},
      {"pill", msg("plugin:event|unlisten", {{"event", "state-change"}})},
      {"login", msg("plugin:event|listen", {{"event", "state-change"}})},
      {"pill", msg("plugin:event|listen", {{"event", 7}})},
      {"pill", msg("plugin:event|listen")},
  };
  for (const auto& [label, message] : calls) {
    // Without the reset, the answer to the previous call would make the next one look answered too
    // early.
    answer.reset();
    bridge_.handle(message, Sender{label, own}, Responder([&](std::string envelope) { answer = std::move(envelope); }));
  }
  bridge_.handle(msg("plugin:event|listen", {{"event", "state-change"}}), Sender{"pill", "about:blank"},
                 Responder([](std::string) {}));
  // Only two of the seven calls started a listen. The unlisten, the refused login window, the
  // event that is a number, the missing event and the foreign page must not trigger the callback.
  EXPECT_EQ(told, (std::vector<std::string>{"pill state-change answered", "dashboard switch-page answered"}));
}

TEST_F(BridgeTest, AsyncAnswerIsSentOnceWhenItComes) {
  std::vector<std::string> sent;
  Responder r([&](std::string envelope) { sent.push_back(std::move(envelope)); });
  bridge_.handle(msg("cmd_later"), Sender{"dashboard", "tavrine-asset://localhost/dashboard.html"}, r);
  // The handler has returned by now, and the bridge must not fill in an answer in its place.
  EXPECT_TRUE(sent.empty());
  later_.resolve({{"state", "authenticated"}});
  // The first answer wins; this second one has to be dropped, or the page would get two envelopes
  // for one call.
  later_.reject("too late");
  // Stops the test on a wrong count, because the next line reads sent[0].
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0])["value"]["state"], "authenticated");
}

}  // namespace
}  // namespace tavrine::shell
