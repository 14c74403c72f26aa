#pragma once
// The page assets, brotli-compressed into the executable by the build. A request path is
// looked up as it stands, then with ".html" appended, then followed by "/index.html", and
// finally as "/index.html" itself, so every request gets a page while the pill page exists.
// Each request decompresses afresh.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrine::shell {

struct AssetEntry {
  std::string_view path;  // "/locales/en.json"
  const unsigned char* data;
  std::size_t size;           // compressed
  std::size_t original_size;  // decompressed
};

struct LoadedAsset {
  std::string path;  // the path that answered, after the fallbacks
  std::string mime_type;
  std::string bytes;
};

class AssetStore {
 public:
  AssetStore() = default;
  // `entries` must be sorted by path (the generator writes them so) and outlive the store.
  explicit AssetStore(std::span<const AssetEntry> entries) : entries_(entries) {}

  const AssetEntry* find(std::string_view path) const;
  // Applies the fallback chain; null when not even "/index.html" exists.
  const AssetEntry* resolve(std::string_view request_path) const;
  Result<LoadedAsset> load(std::string_view request_path) const;
  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
};

Result<std::string> decompress_asset(const AssetEntry& entry);

// Percent-decodes the path of a request and drops what follows '?' or '#'; an empty
// path becomes "/".
std::string normalize_request_path(std::string_view raw);

std::string_view mime_type_for(std::string_view path);

}  // namespace tavrine::shell
