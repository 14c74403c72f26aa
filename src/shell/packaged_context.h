#pragma once
// Everything fixed at build time that the shell and its add-ons read: identity, add-on
// settings, page assets, default window icon, window access rules and the host scripts.
// Assembled once before the event loop starts and read-only afterwards, from any thread.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/access_rules.h"
#include "shell/asset_store.h"
#include "shell/embedded.h"

namespace tavrine::shell {

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
};
Result<SemVer> parse_semver(std::string_view text);

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
  std::string authors;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // templates with {{target}} and {{current_version}}
  std::string pubkey;                  // minisign public key file, Base64
};

struct PackagedContext {
  Identity identity;
  SemVer version;
  std::vector<std::string> deep_link_schemes;
  UpdaterSettings updater;
  AssetStore assets;
  RgbaImage default_window_icon;
  const AccessTable* access = nullptr;
  std::string host_script;   // page world: defines __HOST__
  std::string relay_script;  // the bridge's own script world: talks to the native side
};

// `assets` is the page asset table (frontend_assets() in the application, a test table in
// the GUI tests). The version and tables were checked by the build, so this cannot fail
// short of a broken build, which aborts.
PackagedContext assemble_context(std::span<const AssetEntry> assets);

}  // namespace tavrine::shell
