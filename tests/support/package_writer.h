#pragma once
// Crafts update packages for tests: gzip-compressed tar archives written with libarchive,
// holding whatever entries a test names (links, FIFOs and hostile paths included), and
// minisign key pairs and signatures made with the minisign tool at test time.
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tavrine::test {

struct ArchiveEntry {
  enum class Kind { File, Folder, Symlink, Hardlink, Fifo };
  Kind kind = Kind::File;
  std::string path;
  std::string data;  // file contents
  std::string link;  // target of a symbolic or hard link
  unsigned mode = 0644;
};

ArchiveEntry file_entry(std::string path, std::string data, unsigned mode = 0644);
ArchiveEntry folder_entry(std::string path);
ArchiveEntry symlink_entry(std::string path, std::string target);
ArchiveEntry hardlink_entry(std::string path, std::string target);
ArchiveEntry fifo_entry(std::string path);

std::string tar_gz(const std::vector<ArchiveEntry>& entries);

// The entries of a release `tavrine-<v>/`: VERSION, and bin/tavrine as a shell script that
// prints "tavrine <v>" for --version and otherwise writes its arguments to the file named
// by $TAVRINE_TEST_MARKER.
std::vector<ArchiveEntry> release_entries(const std::string& version);

std::string base64(std::string_view bytes);
// Bytes that gzip cannot shrink, the same for the same seed: packages of a known size.
std::string noise(std::size_t size, unsigned seed = 1);

// A minisign key pair made without a password in its own temporary folder.
class Signer {
 public:
  Signer();
  // The packaged form of the public key: Base64 of its two-line file.
  std::string packaged_public_key() const;
  const std::filesystem::path& public_key_file() const { return pub_; }
  const std::filesystem::path& secret_key_file() const { return key_; }
  // The `.minisig` text for `bytes`, signed with this key and `trusted_comment`.
  std::string sign(const std::string& bytes, const std::string& trusted_comment) const;

 private:
  TempDir dir_;
  std::filesystem::path pub_, key_;
};

}  // namespace tavrine::test
