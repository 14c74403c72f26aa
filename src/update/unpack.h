#pragma once
// Unpacks a package (gzip-compressed tar) through our own entry filter: only regular files
// and folders, only relative paths under the one top folder, no "." / ".." / empty parts,
// bounded in entries and bytes. Every file is created by us with O_NOFOLLOW|O_EXCL relative
// to the destination folder, so no entry can reach outside it, whatever it names.
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace tavrine::update {

struct UnpackLimits {
  std::size_t max_entries = 10'000;
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
};

// `archive_fd` is read from its start; `dest_fd` is an empty folder. On failure whatever
// was written stays for the caller to remove.
Status unpack_package(int archive_fd, int dest_fd, std::string_view top, const UnpackLimits& limits);

}  // namespace tavrine::update
