/*
 * Sweeps the product and transcript folders without a name filter, then follows the config,
 * dictionary and transcript paths to their real files. That second step passes a file name to each
 * sweep, because a link's target folder is the user's own.
 */
#include "account/stale_files.h"

#include <string>

#include "account/config.h"
#include "account/dictionary.h"
#include "account/transcript_log.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"

namespace tavrine::account {
namespace {
constexpr auto kLogTarget = "tavrine_lib";

void sweep(const std::filesystem::path& folder, std::string_view for_file = {}) {
  for (const auto& path : fs::remove_stale_temp_files(folder, for_file))
    LOG_INFO("Removed a stale temporary file {:?}", path.string());
}

// A linked file's temporary files live beside the file the link points to.
void sweep_beside_target(const std::filesystem::path& path, std::string_view temp_name_base = {}) {
  const auto target = fs::write_target(path);
  // The path resolves to itself, so there is no second folder to sweep.
  if (target == path) return;
  const auto folder = target.parent_path();
  sweep(folder, target.filename().string());
  // A config link to dots/my.toml is swept for both my.toml and config.toml.
  if (!temp_name_base.empty()) sweep(folder, temp_name_base);
}

}  // namespace

void remove_stale_temp_files() {
  sweep(paths::product_dir());
  sweep(transcript_log::transcripts_dir());
  sweep_beside_target(config::config_path(), "config.toml");
  sweep_beside_target(dictionary::dictionary_path());
  sweep_beside_target(transcript_log::transcripts_path());
}

}  // namespace tavrine::account
