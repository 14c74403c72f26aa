#pragma once
// The launching side of the instance socket: hands a message to the process that listens on
// it and waits for its acknowledgement. Kept free of the toolkit, so that a launch which only
// passes its links on stays small.
#include <chrono>
#include <filesystem>

#include "base/result.h"
#include "shell/instance_message.h"

namespace tavrine::shell {

struct HandOverAttempt {
  bool not_listening = false;  // the connect failed: nobody listens (yet) on the socket
  Status outcome;              // ok: the running process took the message
};

// One connection: sends `message`, then waits for the acknowledgement until `deadline`.
HandOverAttempt hand_over_once(const std::filesystem::path& socket_path, const InstanceMessage& message,
                               std::chrono::steady_clock::time_point deadline);

// Whether `dir` is a folder of this user that nobody else may enter; the socket in any
// other is not trusted.
bool is_private_dir(const std::filesystem::path& dir);

}  // namespace tavrine::shell
