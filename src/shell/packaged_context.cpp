/*
 * Builds the PackagedContext from the identity constants, the given asset table and the packaged
 * host scripts. assemble_context parses the version, fills the fields and unpacks both scripts. A
 * bad version exits with code 101 and a missing or undecodable script aborts, so it returns only a
 * filled context; parse_semver itself reports errors to its caller.
 */
#include "shell/packaged_context.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "shell/identity_config.h"

namespace tavrine::shell {
namespace {

// Accepts "0" but not "01", and refuses signs, trailing characters and values too large for
// unsigned.
bool parse_number(std::string_view s, unsigned& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

std::string script(std::string_view path) {
  AssetStore store(host_scripts());
  const AssetEntry* e = store.find(path);
  if (!e) {
    std::fprintf(stderr, "packaged host script %s missing\n", std::string(path).c_str());
    std::abort();
  }
  auto text = decompress_asset(*e);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().c_str());
    std::abort();
  }
  return std::move(*text);
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The build part is cut off first because it may contain a dash: "1.2.3+a-b" has build "a-b" and
  // no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (v.build.empty()) return Err("invalid version " + std::string(text));
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (v.pre_release.empty()) return Err("invalid version " + std::string(text));
  }
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return Err("invalid version " + std::string(text));
    if (!parse_number(rest.substr(0, dot), *parts[i])) return Err("invalid version " + std::string(text));
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return v;
}

PackagedContext assemble_context(std::span<const AssetEntry> assets) {
  namespace cfg = identity_config;
  PackagedContext c;
  c.identity = {cfg::kProductName, cfg::kVersion, cfg::kIdentifier, cfg::kDescription, cfg::kProductName, cfg::kAuthor};
  auto version = parse_semver(cfg::kVersion);
  if (!version) {
    std::fprintf(stderr, "%s\n", version.error().c_str());
    std::exit(101);
  }
  c.version = std::move(*version);
  c.deep_link_schemes = {cfg::kUrlScheme};
  c.updater = {{cfg::kUpdateEndpoint}, cfg::kUpdatePubkey};
  c.assets = AssetStore(assets);
  c.default_window_icon = default_window_icon();
  c.access = &packaged_access_table();
  c.host_script = script("/host.js");
  c.relay_script = script("/relay.js");
  return c;
}

}  // namespace tavrine::shell
