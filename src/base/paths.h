#pragma once
// The per-user folders of the product, from the XDG variables of the environment.
#include <filesystem>

namespace tavrine::paths {

// $XDG_CONFIG_HOME/tavrine, else ~/.config/tavrine, else ./tavrine when no home is known.
std::filesystem::path product_dir();
// $XDG_CACHE_HOME/tavrine, else ~/.cache/tavrine.
std::filesystem::path cache_dir();
// $XDG_STATE_HOME/tavrine, else ~/.local/state/tavrine.
std::filesystem::path state_dir();
std::filesystem::path log_file();
// $XDG_RUNTIME_DIR/tavrine, else $TMPDIR (or /tmp)/tavrine-<uid>.
std::filesystem::path runtime_dir();
// The user's home folder, or empty when unknown.
std::filesystem::path home_dir();

// What users start is the small front program; it hands links to a running copy, or else
// replaces itself with the full program that sits beside it.
inline constexpr const char* kFrontProgram = "tavrine";
inline constexpr const char* kFullProgram = "tavrine-app";
// The front program beside `exe` when `exe` is the full program and the front is there;
// otherwise `exe` itself.
std::filesystem::path front_program(const std::filesystem::path& exe);

}  // namespace tavrine::paths
