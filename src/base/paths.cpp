/*
 * Works out the per-user folders from the environment on each call, without creating anything. An
 * empty path means "not known" between these functions and makes the caller take its next
 * fallback.
 */
#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tavrine::paths {
namespace {

std::filesystem::path env_path(const char* name) {
  const char* v = std::getenv(name);
  // XDG says relative values are invalid and must be ignored.
  if (v && *v == '/') return v;
  return {};
}

std::filesystem::path xdg(const char* var, const char* fallback_under_home) {
  if (auto p = env_path(var); !p.empty()) return p / "tavrine";
  if (auto home = home_dir(); !home.empty()) return home / fallback_under_home / "tavrine";
  return std::filesystem::path(".") / "tavrine";
}

}  // namespace

std::filesystem::path home_dir() {
  if (auto home = env_path("HOME"); !home.empty()) return home;
  // Without a usable HOME the user database decides, and there too only an absolute folder counts.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
  return {};
}

std::filesystem::path product_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path cache_dir() { return xdg("XDG_CACHE_HOME", ".cache"); }
std::filesystem::path state_dir() { return xdg("XDG_STATE_HOME", ".local/state"); }
std::filesystem::path log_file() { return state_dir() / "tavrine.log"; }

std::filesystem::path runtime_dir() {
  if (auto p = env_path("XDG_RUNTIME_DIR"); !p.empty()) return p / "tavrine";
  std::filesystem::path tmp = env_path("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  // The temporary folder may be shared between users, so the user id keeps their folders apart.
  return tmp / ("tavrine-" + std::to_string(::getuid()));
}

std::filesystem::path front_program(const std::filesystem::path& exe) {
  if (exe.filename() != kFullProgram) return exe;
  auto front = exe.parent_path() / kFrontProgram;
  std::error_code ec;
  // "/usr/bin/tavrine-app" gives "/usr/bin/tavrine" if that is a regular file. With ec, a failed
  // lookup counts as not there instead of throwing.
  return std::filesystem::is_regular_file(front, ec) ? front : exe;
}

}  // namespace tavrine::paths
