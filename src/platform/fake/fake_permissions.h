#pragma once
// A probe whose answers the test sets.
#include "platform/permissions.h"

namespace tavrine::platform::permissions {

class FakePermissionProbe : public PermissionProbe {
 public:
  bool trusted = true;
  MicrophoneDetail mic = MicrophoneDetail::granted();
  int asked = 0;

  bool accessibility_trusted() override {
    ++asked;
    return trusted;
  }
  MicrophoneDetail microphone() override {
    ++asked;
    return mic;
  }
};

}  // namespace tavrine::platform::permissions
