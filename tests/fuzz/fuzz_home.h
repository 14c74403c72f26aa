#pragma once
// A private home for the targets that read and write the user's files: made once per
// process and removed at exit, so a run never touches the real one.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tavrine::fuzz {

inline const std::filesystem::path& private_home() {
  static const std::filesystem::path* home = [] {
    // In memory where possible: every save syncs the file, which on a disk costs milliseconds.
    char shm[] = "/dev/shm/tavrine-fuzz-home-XXXXXX";
    char tmp[] = "/tmp/tavrine-fuzz-home-XXXXXX";
    const char* tmpl = ::mkdtemp(shm) ? shm : ::mkdtemp(tmp);
    if (!tmpl) std::abort();
    // Never destroyed: the exit handler below still needs it.
    auto* dir = new std::filesystem::path(tmpl);
    ::setenv("HOME", tmpl, 1);
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
      const auto sub = *dir / var;
      std::filesystem::create_directories(sub);
      std::filesystem::permissions(sub, std::filesystem::perms::owner_all);
      ::setenv(var, sub.c_str(), 1);
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(private_home(), ec);
    });
    return dir;
  }();
  return *home;
}

}  // namespace tavrine::fuzz
