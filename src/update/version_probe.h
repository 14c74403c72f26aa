#pragma once
// Runs an unpacked program with --version and answers the first line it printed, so that a
// package whose program does not even start is refused before it is switched to.
#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace tavrine::update {

Result<std::string> probe_version(const std::filesystem::path& program, std::chrono::milliseconds limit);

}  // namespace tavrine::update
