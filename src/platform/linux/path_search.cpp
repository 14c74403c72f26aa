/*
 * Tries the directories of a colon-separated list in order and returns the first regular,
 * executable file with the wanted name.
 */
#include "platform/linux/path_search.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tavrine::platform::linux_process {

std::string find_on_path(const std::string& name, const std::string& path_list) {
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t colon = path_list.find(':', start);
    std::string dir = path_list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // Empty entries are skipped; they do not stand for the current directory.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      struct stat st {};
      // A directory can pass the X_OK test too, hence the regular-file check.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

}  // namespace tavrine::platform::linux_process
