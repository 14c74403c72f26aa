/*
 * Works out where the inference runtime and its model may lie, and picks from such a list. The
 * folder read from /proc/self/exe and an install prefix feed the two candidate builders, whose
 * order is the priority that first_existing keeps. A missing executable folder just leaves the
 * prefix entry.
 */
#include "audio/runtime_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#ifndef TAVRINE_INSTALL_PREFIX
#define TAVRINE_INSTALL_PREFIX "/usr/local"
#endif

namespace tavrine::audio {
namespace {

void add_unique(std::vector<std::filesystem::path>& out, std::filesystem::path p) {
  // Normalising comes before the comparison and is purely textual: /usr/local/bin/../lib/tavrine/x
  // becomes /usr/local/lib/tavrine/x, which equals the entry for the prefix /usr/local and is then
  // listed once.
  p = p.lexically_normal();
  if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
}

}  // namespace

std::optional<std::filesystem::path> executable_dir() {
  std::array<char, 4096> buf{};
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  std::filesystem::path exe(std::string(buf.data(), static_cast<std::size_t>(n)));
  if (!exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::vector<std::filesystem::path> runtime_library_candidates(const std::optional<std::filesystem::path>& exe_dir,
                                                              const std::filesystem::path& install_prefix) {
  std::vector<std::filesystem::path> out;
  if (exe_dir) {
    add_unique(out, *exe_dir / kRuntimeLibraryName);
    add_unique(out, *exe_dir / ".." / "lib" / "tavrine" / kRuntimeLibraryName);
  }
  add_unique(out, install_prefix / "lib" / "tavrine" / kRuntimeLibraryName);
  return out;
}

std::vector<std::filesystem::path> model_candidates(const std::optional<std::filesystem::path>& exe_dir,
                                                    const std::filesystem::path& install_prefix) {
  std::vector<std::filesystem::path> out;
  if (exe_dir) {
    add_unique(out, *exe_dir / "resources" / kModelFileName);
    add_unique(out, *exe_dir / ".." / "share" / "tavrine" / kModelFileName);
  }
  add_unique(out, install_prefix / "share" / "tavrine" / kModelFileName);
  return out;
}

std::optional<std::filesystem::path> first_existing(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& c : candidates) {
    struct stat st{};
    // stat follows links, so a link whose target is gone does not count as existing.
    if (::stat(c.c_str(), &st) == 0) return c;
  }
  return std::nullopt;
}

std::filesystem::path built_install_prefix() { return TAVRINE_INSTALL_PREFIX; }

std::string quoted(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    // The backslash goes in before the character it escapes: a"b comes out as "a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace tavrine::audio
