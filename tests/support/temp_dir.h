#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrine::test {

// A fresh folder under the system temp folder, removed with everything in it at scope exit.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_all(const std::filesystem::path& path);
void write_all(const std::filesystem::path& path, std::string_view data);
unsigned file_mode(const std::filesystem::path& path);

// Points this process's XDG runtime, config, state and cache folders at private (0700) folders
// named after the variables under `home`, for programs that read them from the environment.
void use_private_xdg_dirs(const std::filesystem::path& home);

}  // namespace tavrine::test
