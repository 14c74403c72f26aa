/*
 * Turns the update endpoint's JSON answer into a checked Manifest, and builds the endpoint address
 * and the comment expected in a signature. parse_manifest stops at the first bad field, so a
 * caller gets a complete Manifest or an error. It only decodes the signature; checking it against
 * a package is a separate step.
 */
#include "update/manifest.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "update/minisign.h"
#include "update/version.h"

namespace tavrine::update {
namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

}  // namespace

bool allowed_url(std::string_view url, bool loopback_http) {
  auto host_follows = [&](std::string_view scheme) {
    if (!url.starts_with(scheme)) return false;
    auto rest = url.substr(scheme.size());
    return !rest.empty() && rest.front() != '/' && rest.find_first_of(" \t\r\n\\") == std::string_view::npos;
  };
  if (host_follows("https://")) return true;
  if (!loopback_http || !url.starts_with("http://127.0.0.1")) return false;
  auto rest = url.substr(std::string_view("http://127.0.0.1").size());
  return rest.empty() || rest.front() == ':' || rest.front() == '/';
}

Result<Manifest> parse_manifest(std::string_view body, bool loopback_http) {
  if (body.size() > kMaxManifestBytes) return Err("the update manifest is too large");
  // With exceptions turned off, broken JSON comes back as a discarded value, tested next.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return Err("the update manifest is not a JSON object");
  Manifest m;
  // Null stands for both a missing key and a value that is not a string. The pointer leads into
  // `json` and is good only while that lives.
  auto text = [&](const char* key) -> const nlohmann::json* {
    auto it = json.find(key);
    return it != json.end() && it->is_string() ? &*it : nullptr;
  };
  auto version = text("version");
  if (!version) return Err("the update manifest has no version");
  m.version = version->get<std::string>();
  if (auto parsed = parse_version(m.version); !parsed.ok()) return Err("the update manifest's version " + parsed.error());
  auto url = text("url");
  if (!url || !allowed_url(url->get_ref<const std::string&>(), loopback_http))
    return Err("the update manifest has no https url");
  m.url = url->get<std::string>();
  auto signature = text("signature");
  if (!signature) return Err("the update manifest has no signature");
  auto sig_file = decode_base64(signature->get_ref<const std::string&>());
  if (!sig_file.ok()) return Err("the update manifest's signature is not Base64");
  m.signature = std::move(*sig_file);
  // A null counts as absent, but a value of the wrong type fails the whole manifest.
  if (auto it = json.find("notes"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return Err("the update manifest's notes are not text");
    m.notes = it->get<std::string>();
  }
  if (auto it = json.find("size"); it != json.end() && !it->is_null()) {
    // Negative numbers and fractions, such as -1 or 1.5, are refused here.
    if (!it->is_number_unsigned()) return Err("the update manifest's size is not a number of bytes");
    m.size = it->get<std::uint64_t>();
  }
  return m;
}

// For version 1.2.0 this gives "tavrine 1.2.0 linux-x86_64".
std::string trusted_comment_for(std::string_view version) { return fmt::format("tavrine {} {}", version, kTarget); }

std::string fill_endpoint(std::string_view endpoint, std::string_view current_version) {
  return replace_all(replace_all(std::string(endpoint), "{{target}}", kTarget), "{{current_version}}", current_version);
}

}  // namespace tavrine::update
