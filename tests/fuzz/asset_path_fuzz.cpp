// Request paths of the page asset scheme over arbitrary bytes, against the real page table:
// every request gets one of the packed pages (the fallback chain ends at the index page), the
// answer is that entry whole with its type, and nothing crashes on odd escapes.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "require.h"
#include "shell/asset_store.h"
#include "shell/embedded.h"

namespace {
using namespace tavrine::shell;

using tavrine::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const AssetStore store(frontend_assets());
  static std::set<std::string_view> loaded;  // each entry is decompressed and checked once
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const std::string path = normalize_request_path(raw);
  require(!path.empty());
  const auto cut = raw.find_first_of("?#");
  if (cut != std::string_view::npos) require(path.size() <= cut || cut == 0);

  const AssetEntry* entry = store.resolve(path);
  require(entry != nullptr);  // the index page always answers
  require(store.find(entry->path) == entry);
  require(!mime_type_for(entry->path).empty());
  if (loaded.insert(entry->path).second) {
    auto asset = store.load(path);
    require(asset.ok() && asset->path == entry->path && asset->bytes.size() == entry->original_size);
    require(asset->mime_type == mime_type_for(entry->path));
  }
  return 0;
}
