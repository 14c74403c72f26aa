/*
 * Checks the text format between pages and the shell: parse_call turns a message into a command
 * name and an argument object, and the envelope functions turn a result or an error back into
 * JSON. Most comparisons parse the envelope first; where member order or escaping matters, the
 * exact text is compared. No input may make the writing side throw, not even text that is not
 * valid UTF-8.
 */
#include "shell/bridge_protocol.h"

#include <gtest/gtest.h>

namespace tavrine::shell {
namespace {

TEST(BridgeProtocol, ParsesCallsAndRefusesMalformedOnes) {
  struct Case {
    const char* text;
    bool ok;
    const char* command;
    const char* args;  // expected args as JSON, or the error fragment
  };
  // Missing and null arguments both become an empty object, so a handler can count on getting an
  // object. Text and arrays are refused rather than wrapped.
  const Case cases[] = {
      {R"({"cmd":"cmd_get_config","args":{"extra":1}})", true, "cmd_get_config", R"({"extra":1})"},
      {R"({"cmd":"cmd_login"})", true, "cmd_login", "{}"},
      {R"({"cmd":"cmd_login","args":null})", true, "cmd_login", "{}"},
      {R"({"cmd":"plugin:window|set_size","args":{"value":{"width":1,"height":2}}})", true,
       "plugin:window|set_size", R"({"value":{"width":1,"height":2}})"},
      {R"({"cmd":"cmd_save_mute","args":"raw bytes"})", false, "", "expected an object"},
      {R"({"cmd":"cmd_save_mute","args":[1,2]})", false, "", "expected an object"},
      {R"({"cmd":42})", false, "", "missing command name"},
      {R"({"args":{}})", false, "", "missing command name"},
      {R"("cmd_login")", false, "", "expected an object"},
      {R"({"cmd":"x",)", false, "", "not JSON"},
      {"", false, "", "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto call = parse_call(c.text);
    ASSERT_EQ(call.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(call->command, c.command);
      EXPECT_EQ(call->args, nlohmann::json::parse(c.args));
    } else {
      // For a refused row, args holds a part of the expected error text and not JSON.
      EXPECT_NE(call.error().find(c.args), std::string::npos) << call.error();
    }
  }
}

TEST(BridgeProtocol, EnvelopesCarryValuesAndBareErrorTexts) {
  EXPECT_EQ(nlohmann::json::parse(ok_envelope(nullptr)), nlohmann::json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(nlohmann::json::parse(ok_envelope({{"a", {1, 2}}})),
            nlohmann::json::parse(R"({"ok":true,"value":{"a":[1,2]}})"));
  // The page must reject with exactly this text: no prefix, quotes and bars intact.
  const std::string err = "err:error.server_error|503 \"bad\"";
  auto e = nlohmann::json::parse(error_envelope(err));
  EXPECT_EQ(e["ok"], false);
  EXPECT_EQ(e["error"], err);
}

// Pages are promised the members in the order of their shapes, which is seldom alphabetical.
TEST(BridgeProtocol, ObjectsKeepTheOrderTheyWereBuiltIn) {
  // A plain nlohmann::json object sorts its keys, which would put level before timestamp;
  // ordered_json keeps the order of insertion.
  const nlohmann::ordered_json entry = {{"timestamp", 5}, {"level", "info"}, {"message", "m"}};
  // Compared as text because parsing into a plain json object would lose the order under test.
  EXPECT_EQ(ok_envelope(entry), R"({"ok":true,"value":{"timestamp":5,"level":"info","message":"m"}})");
  const nlohmann::ordered_json update = {{"version", "1.2.0"}, {"body", "notes"}};
  EXPECT_EQ(event_payload_text(update), R"({"version":"1.2.0","body":"notes"})");
}

TEST(BridgeProtocol, InvalidUtf8NeverThrows) {
  // The bytes 0xff and 0xfe never occur in UTF-8, and dump() throws on such text in its default
  // mode.
  const std::string broken = "file \xff\xfe name";
  EXPECT_NO_THROW(error_envelope(broken));
  EXPECT_NO_THROW(ok_envelope(broken));
  EXPECT_NO_THROW(event_payload_text(broken));
  // Not throwing is not enough, as the page still has to be able to parse the answer.
  EXPECT_TRUE(nlohmann::json::accept(error_envelope(broken)));
}

TEST(BridgeProtocol, EventPayloadsAreJsonText) {
  EXPECT_EQ(event_payload_text(nullptr), "null");
  EXPECT_EQ(event_payload_text("idle"), "\"idle\"");
  // A payload that looks like script stays data.
  EXPECT_EQ(event_payload_text("');alert(1);//"), "\"');alert(1);//\"");
}

// The prefix must match from the first character and in lower case, so neither a leading space nor
// a capital P counts.
TEST(BridgeProtocol, ShellCommandsAreRecognisedByPrefixOnly) {
  EXPECT_TRUE(is_shell_command("plugin:event|listen"));
  EXPECT_FALSE(is_shell_command("cmd_get_config"));
  EXPECT_FALSE(is_shell_command("Plugin:event|listen"));
  EXPECT_FALSE(is_shell_command(" plugin:event|listen"));
}

}  // namespace
}  // namespace tavrine::shell
