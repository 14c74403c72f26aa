#pragma once
// Finding a program on a colon-separated search path, as the shell would.
#include <string>

namespace tavrine::platform::linux_process {

// The full path of the executable `name` in `path_list`, or empty.
std::string find_on_path(const std::string& name, const std::string& path_list);

}  // namespace tavrine::platform::linux_process
