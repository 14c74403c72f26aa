#pragma once
// One running process per user. The first launch holds a lock file and listens on a Unix
// socket beside it, in a private folder ($XDG_RUNTIME_DIR/tavrine); a later launch finds
// the lock taken, hands its links (or a reopen request) to the socket and exits 0. The
// listener answers only peers of the same user (SO_PEERCRED).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/handle.h"
#include "base/result.h"
#include "base/thread.h"
#include "shell/instance_message.h"

namespace tavrine::shell {

class InstanceServer {
 public:
  // Built by claim_instance from the lock it holds and the socket it bound.
  InstanceServer(UniqueFd lock, UniqueFd listener, std::string scheme);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Starts the listener thread; `on_message` runs on that thread.
  Status serve(std::function<void(InstanceMessage)> on_message);

 private:
  void loop();

  UniqueFd lock_;
  UniqueFd listener_;
  UniqueFd wake_read_, wake_write_;
  std::string scheme_;
  std::function<void(InstanceMessage)> on_message_;
  Thread thread_;
};

struct InstanceClaim {
  // Set when this process is the first; empty when the message went to the running one.
  std::unique_ptr<InstanceServer> primary;
  // Set when a live process holds the lock but did not take the message within the
  // patience given: why. This launch must then not run beside it.
  std::optional<std::string> unanswered;
};

inline constexpr std::chrono::milliseconds kInstancePatience{15000};

// Takes the instance lock in `dir`, or hands `message` to the process that holds it,
// waiting for it at most `patience` (a first instance may still be starting).
Result<InstanceClaim> claim_instance(const std::filesystem::path& dir, const InstanceMessage& message,
                                     std::string_view scheme,
                                     std::chrono::milliseconds patience = kInstancePatience);

}  // namespace tavrine::shell
