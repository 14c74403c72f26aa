#pragma once
// Clipboard and paster for tests. Both write to one journal, so a test sees what was put
// on the clipboard, what was pasted, and in which order.
#include <optional>
#include <string>
#include <vector>

#include "platform/injector.h"

namespace tavrine::platform::injector {

struct InjectJournal {
  std::optional<std::string> clipboard;  // what the clipboard holds now
  std::vector<std::string> steps;        // "set:<text>", "paste", in order
  // What the focused application received: the clipboard at each paste.
  std::vector<std::string> pasted;
};

class FakeClipboard : public Clipboard {
 public:
  explicit FakeClipboard(InjectJournal& journal) : journal_(journal) {}
  void fail_with(std::optional<std::string> error) { error_ = std::move(error); }
  Status set_text(std::string_view text) override;

 private:
  InjectJournal& journal_;
  std::optional<std::string> error_;
};

class FakePaster : public Paster {
 public:
  explicit FakePaster(InjectJournal& journal) : journal_(journal) {}
  void fail_with(std::optional<std::string> error) { error_ = std::move(error); }
  Status paste() const override;

 private:
  InjectJournal& journal_;
  std::optional<std::string> error_;
};

}  // namespace tavrine::platform::injector
