#pragma once
// The answer of the update endpoint: a JSON object naming the offered version, where its
// package lies, the package's minisign signature and the release notes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrine::update {

inline constexpr std::string_view kTarget = "linux-x86_64";
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

struct Manifest {
  std::string version;
  std::string url;
  std::string signature;  // the `.minisig` file's text
  std::optional<std::string> notes;
  std::optional<std::uint64_t> size;
};

// Whether a package may be fetched from `url`: https, or plain http to 127.0.0.1 when
// `loopback_http` (the tests' stand-in).
bool allowed_url(std::string_view url, bool loopback_http);

Result<Manifest> parse_manifest(std::string_view body, bool loopback_http);

// The trusted comment that binds a package to its version and target.
std::string trusted_comment_for(std::string_view version);

// The endpoint template with {{target}} and {{current_version}} filled in.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version);

}  // namespace tavrine::update
