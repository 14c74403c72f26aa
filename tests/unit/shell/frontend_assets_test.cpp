#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "shell/embedded.h"

namespace tavrine::shell {
namespace {

// The program's store holds exactly the staged front-end folder, byte for byte.
TEST(FrontendAssets, StoreMatchesTheStagedFolder) {
  const std::filesystem::path root = TAVRINE_FRONTEND_DIR;
  std::set<std::string> on_disk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const auto rel = std::filesystem::relative(e.path(), root).generic_string();
    if (e.is_regular_file() && rel.find("/.") == std::string::npos && rel[0] != '.') on_disk.insert("/" + rel);
  }
  AssetStore store(frontend_assets());
  std::set<std::string> packed;
  for (const auto& entry : store.entries()) {
    packed.insert(std::string(entry.path));
    SCOPED_TRACE(std::string(entry.path));
    auto bytes = decompress_asset(entry);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    std::ifstream in(root / std::string(entry.path.substr(1)), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    EXPECT_TRUE(*bytes == s.str());
  }
  EXPECT_EQ(packed, on_disk);
  EXPECT_NE(store.find("/index.html"), nullptr) << "the pill page ends every fallback";
  // Each window's page is its own: none of them falls back to the pill page.
  for (const char* page : {"/index.html", "/dashboard.html", "/login.html"}) {
    const AssetEntry* entry = store.resolve(page);
    ASSERT_NE(entry, nullptr) << page;
    EXPECT_EQ(entry->path, page);
  }
  EXPECT_NE(store.find("/locales/en.json"), nullptr);
}

}  // namespace
}  // namespace tavrine::shell
