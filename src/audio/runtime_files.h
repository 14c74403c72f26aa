#pragma once
// Where the voice-activity detector looks for the inference runtime and its model: next to
// the executable first (a build tree or an unpacked bundle), then the installed layout
// `<prefix>/lib/tavrine` and `<prefix>/share/tavrine`. Never relative to the working
// folder, which says nothing about where the program lives.
#include <filesystem>
#include <optional>
#include <vector>

namespace tavrine::audio {

inline constexpr const char* kRuntimeLibraryName = "libonnxruntime.so.1";
inline constexpr const char* kModelFileName = "silero_vad.onnx";

// The folder of the running executable, when it can be had.
std::optional<std::filesystem::path> executable_dir();

// Candidates in search order. `install_prefix` is the prefix the program was built for.
std::vector<std::filesystem::path> runtime_library_candidates(const std::optional<std::filesystem::path>& exe_dir,
                                                              const std::filesystem::path& install_prefix);
std::vector<std::filesystem::path> model_candidates(const std::optional<std::filesystem::path>& exe_dir,
                                                    const std::filesystem::path& install_prefix);

// The first candidate that exists.
std::optional<std::filesystem::path> first_existing(const std::vector<std::filesystem::path>& candidates);

// The install prefix compiled into the program.
std::filesystem::path built_install_prefix();

// Rust-style debug quoting of a path for log lines: "…" with \" and \\ escaped.
std::string quoted(const std::filesystem::path& path);

}  // namespace tavrine::audio
