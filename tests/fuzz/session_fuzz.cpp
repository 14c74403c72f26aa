// The session files over arbitrary bytes: the token and the e-mail as a damaged or foreign
// file may hold them. A reading is the file exactly or nothing, a reading saves back to the
// same bytes, and the e-mail never steers the per-user files out of the product folder.
//
// Input layout: the token file's bytes, a NUL, the e-mail file's bytes (no NUL: no e-mail).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "require.h"
#include "account/dictionary.h"
#include "account/session.h"
#include "account/transcript_log.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "fuzz_home.h"

namespace {
namespace session = tavrine::session;

using tavrine::fuzz::require;

void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What a reader must make of `bytes`: the text itself, or nothing.
void check_reading(const std::optional<std::string>& read, std::string_view bytes) {
  const bool readable = !bytes.empty() && tavrine::utf8::is_valid(bytes);
  require(read.has_value() == readable);
  if (read) require(*read == bytes);
}

bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  return path.parent_path() == folder && path.filename().string().find('/') == std::string::npos &&
         path.filename() != ".." && path.filename() != ".";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrine::fuzz::private_home();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view token = input.substr(0, nul);
  std::filesystem::create_directories(tavrine::paths::product_dir());
  session::delete_token();
  put(session::token_path(), token);
  if (nul != std::string_view::npos) put(session::email_path(), input.substr(nul + 1));

  const auto read_token = session::load_token();
  check_reading(read_token, token);
  const auto read_email = session::load_email();
  if (nul == std::string_view::npos) require(!read_email);
  else check_reading(read_email, input.substr(nul + 1));

  // The e-mail picks the per-user files; whatever it holds, they stay in their folders.
  require(inside(tavrine::dictionary::dictionary_path(), tavrine::paths::product_dir()));
  require(inside(tavrine::transcript_log::transcripts_path(), tavrine::transcript_log::transcripts_dir()));

  if (read_token) {
    require(session::save_token(*read_token).ok());
    require(session::load_token() == read_token);
  }
  if (read_email) {
    require(session::save_email(*read_email).ok());
    require(session::load_email() == read_email);
  }
  return 0;
}
