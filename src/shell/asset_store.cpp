/*
 * Turns a request path into the bytes and MIME type of an embedded asset. load calls resolve,
 * which tries its fallback paths through find, then decompresses the entry and takes the type from
 * the path that answered, not the one requested. normalize_request_path is a separate step: load
 * does not call it, so percent escapes must be decoded beforehand.
 */
#include "shell/asset_store.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tavrine::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const AssetEntry* AssetStore::find(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  // The search yields the first entry not less than path, which may be a different one, so
  // equality is checked too.
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

const AssetEntry* AssetStore::resolve(std::string_view request_path) const {
  std::string path(request_path);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  std::string base = path;
  // "/setup/" gives the base "/setup", so the candidates are "/setup/", "/setup.html",
  // "/setup/index.html" and "/index.html".
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  for (const std::string& candidate : {path, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (const AssetEntry* e = find(candidate)) return e;
  }
  return nullptr;
}

Result<LoadedAsset> AssetStore::load(std::string_view request_path) const {
  const AssetEntry* entry = resolve(request_path);
  if (!entry) return Err("asset not found: " + std::string(request_path));
  auto bytes = decompress_asset(*entry);
  if (!bytes) return Err(bytes.error());
  return LoadedAsset{std::string(entry->path), std::string(mime_type_for(entry->path)), std::move(*bytes)};
}

Result<std::string> decompress_asset(const AssetEntry& entry) {
  std::string out(entry.original_size, '\0');
  std::size_t out_size = out.size();
  // out_size goes in as the capacity and comes back as the bytes written; a result shorter than
  // original_size counts as corrupt too.
  auto status = BrotliDecoderDecompress(entry.size, entry.data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry.original_size)
    return Err("corrupt asset " + std::string(entry.path));
  return out;
}

std::string normalize_request_path(std::string_view raw) {
  raw = raw.substr(0, raw.find_first_of("?#"));
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, 'A'. A '%' without two hex digits behind it is kept as it
    // stands.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  if (out.empty()) out.push_back('/');  // assigning "/" trips a false -Wrestrict of GCC 12 at -O3
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".icns", "image/icns"},
      {".txt", "text/plain"},
      {".wav", "audio/wav"},
      {".map", "application/json"},
  }};
  // The comparison is case-sensitive: "/a.PNG" gets the generic type.
  for (const auto& [ext, type] : kTypes)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

}  // namespace tavrine::shell
