/*
 * Records clipboard and paste steps in a shared journal; a call set to fail leaves it untouched.
 */
#include "platform/fake/fake_injector.h"

namespace tavrine::platform::injector {

Status FakeClipboard::set_text(std::string_view text) {
  if (error_) return Err(*error_);
  journal_.clipboard = std::string(text);
  journal_.steps.push_back("set:" + std::string(text));
  return {};
}

Status FakePaster::paste() const {
  if (error_) return Err(*error_);
  journal_.steps.push_back("paste");
  // Pasting before any text was set logs the step but delivers nothing.
  if (journal_.clipboard) journal_.pasted.push_back(*journal_.clipboard);
  return {};
}

}  // namespace tavrine::platform::injector
