/*
 * Tests pasting by way of the clipboard: `inject_with` first sets the clipboard to the text, then
 * triggers the paste, and stops at the first step that fails. The fake clipboard and the fake
 * paster write into one shared journal, which is what lets the tests check the order across both.
 */
#include "platform/injector.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/fake/fake_injector.h"

namespace tavrine::platform::injector {
namespace {

using log::Level;

TEST(InjectWith, PutsTheTextOnTheClipboardThenPastesAndLogsAPreviewOnly) {
  // The preview keeps at most 30 characters and ends in three dots even when nothing was cut, so
  // 30 and 31 x's log the same line. Characters are counted, not bytes: the Japanese preview is 90
  // bytes long before its dots.
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"hello", "Injecting: hello..."},
      {"", "Injecting: ..."},
      {std::string(30, 'x'), "Injecting: " + std::string(30, 'x') + "..."},
      {std::string(31, 'x'), "Injecting: " + std::string(30, 'x') + "..."},
      // 33 three-byte characters: cut after the 30th, never inside one.
      {"こんにちは、世界。今日はいい天気ですね。音声入力のテストをしています。", "Injecting: こんにちは、世界。今日はいい天気ですね。音声入力のテストをし..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    InjectJournal journal;
    journal.clipboard = "what was there before";
    FakeClipboard clipboard(journal);
    FakePaster paster(journal);
    log::ScopedCapture cap;
    ASSERT_TRUE(inject_with(clipboard, paster, c.text).ok());
    EXPECT_EQ(journal.steps, (std::vector<std::string>{"set:" + c.text, "paste"}));
    EXPECT_EQ(journal.pasted, std::vector<std::string>{c.text});
    EXPECT_EQ(journal.clipboard, c.text);  // the transcript stays, the old contents are gone
    auto records = cap.records();
    // Must stop the test on a mismatch, since the lines below index both records.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, c.logged);
    EXPECT_EQ(records[0].target, "tavrine_lib::platform::injector");
    EXPECT_EQ(records[1].message, "Paste done (text remains in clipboard)");
  }
}

TEST(InjectWith, Failures) {
  InjectJournal journal;
  FakeClipboard clipboard(journal);
  FakePaster paster(journal);

  clipboard.fail_with("Unknown error while interacting with the clipboard: no owner");
  auto r = inject_with(clipboard, paster, "text");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to set clipboard: Unknown error while interacting with the clipboard: no owner");
  EXPECT_TRUE(journal.steps.empty());  // nothing pasted

  // Clears the first failure, so the second run gets past the clipboard and fails in the paster.
  clipboard.fail_with(std::nullopt);
  paster.fail_with("XTestFakeKeyEvent key_down failed");
  // Starts only now, so it holds the records of the second run alone.
  log::ScopedCapture cap;
  r = inject_with(clipboard, paster, "text");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "XTestFakeKeyEvent key_down failed");  // no prefix
  EXPECT_EQ(journal.clipboard, "text");                        // the clipboard already changed
  EXPECT_FALSE(cap.contains("Paste done"));
}

}  // namespace
}  // namespace tavrine::platform::injector
