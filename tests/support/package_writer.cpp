/*
 * Makes release archives and signatures for tests without a real build. The entry helpers describe
 * archive members, release_entries combines them into a small program tree, and tar_gz writes such
 * a list, in the order given, through libarchive into a string. Signer drives the minisign
 * command-line tool: its constructor creates a key pair in its own directory, and sign passes
 * bytes through files there and returns the signature text. Failing to make a key or a signature
 * throws std::runtime_error.
 */
#include "support/package_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

namespace tavrine::test {
namespace {

struct WriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// The libarchive write callback; user is the output string of tar_gz. Returning the full size
// reports that everything was consumed, since a smaller count would mean a partial write.
la_ssize_t append(struct archive*, void* user, const void* data, std::size_t size) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return status;
}

}  // namespace

ArchiveEntry file_entry(std::string path, std::string data, unsigned mode) {
  return {ArchiveEntry::Kind::File, std::move(path), std::move(data), "", mode};
}
ArchiveEntry folder_entry(std::string path) { return {ArchiveEntry::Kind::Folder, std::move(path), "", "", 0755}; }
ArchiveEntry symlink_entry(std::string path, std::string target) {
  return {ArchiveEntry::Kind::Symlink, std::move(path), "", std::move(target), 0777};
}
ArchiveEntry hardlink_entry(std::string path, std::string target) {
  return {ArchiveEntry::Kind::Hardlink, std::move(path), "", std::move(target), 0644};
}
ArchiveEntry fifo_entry(std::string path) { return {ArchiveEntry::Kind::Fifo, std::move(path), "", "", 0644}; }

std::string tar_gz(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  std::unique_ptr<struct archive, WriteDeleter> a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  // A last block size of 1 keeps libarchive from padding the end of the output.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a.get()));
  for (const auto& e : entries) {
    std::unique_ptr<struct archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    archive_entry_set_mtime(entry.get(), 1'700'000'000, 0);
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The size goes into the header, which is written ahead of the data, so it must be known
        // here.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Kind::Folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.link.c_str());
        break;
      case ArchiveEntry::Kind::Hardlink:
        // A hard link is a regular file entry that names another member and carries no data, so no
        // size is set.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.link.c_str());
        break;
      case ArchiveEntry::Kind::Fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    // Anything but ARCHIVE_OK throws, so even an entry libarchive would accept with a warning ends
    // the call.
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(a.get()));
    if (e.kind == ArchiveEntry::Kind::File && !e.data.empty())
      archive_write_data(a.get(), e.data.data(), e.data.size());
  }
  // Closing flushes the compressor and the archive trailer into out. Leaving that to the deleter
  // would be too late, as it runs after the return value has been formed.
  archive_write_close(a.get());
  return out;
}

// The script stands in for the program: with --version it prints its version, otherwise it writes
// the version and its arguments to the file named by TAVRINE_TEST_MARKER, if set. A test can thus
// tell which release was started and how.
std::vector<ArchiveEntry> release_entries(const std::string& version) {
  const std::string top = "tavrine-" + version;
  const std::string script =
      "#!/bin/sh\n"
      "if [ \"$1\" = --version ]; then echo \"tavrine " + version + "\"; exit 0; fi\n"
      "[ -n \"$TAVRINE_TEST_MARKER\" ] && echo \"" + version + " $*\" > \"$TAVRINE_TEST_MARKER\"\n"
      "exit 0\n";
  return {
      folder_entry(top + "/"),
      file_entry(top + "/VERSION", version + "\n"),
      folder_entry(top + "/bin/"),
      file_entry(top + "/bin/tavrine", script, 0755),
      file_entry(top + "/share/tavrine/silero_vad.onnx", "model"),
  };
}

std::string noise(std::size_t size, unsigned seed) {
  // The generator's sequence is fixed by the C++ standard, so a given size and seed always yield
  // the same bytes, and they hardly compress.
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Writing i + 2 < size instead of subtracting from size avoids unsigned wrap-around on inputs
  // shorter than two bytes. Each full group of three bytes becomes four characters: "Man" gives
  // "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // One or two bytes may remain, padded to four characters: "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Both paths are built from dir_, so dir_ must stay declared before them in the class. The -W
// option makes a key without a password, so no prompt can block the test.
Signer::Signer() : pub_(dir_ / "test.pub"), key_(dir_ / "test.key") {
  if (run("minisign -G -W -p '" + pub_.string() + "' -s '" + key_.string() + "' >/dev/null 2>&1") != 0)
    throw std::runtime_error("minisign could not make a key pair");
}

// Encodes the whole public key file, comment line included, not just the key line.
std::string Signer::packaged_public_key() const { return base64(read_all(pub_)); }

std::string Signer::sign(const std::string& bytes, const std::string& trusted_comment) const {
  // The file names are the same for each call, so calls on one Signer must not overlap.
  const auto file = dir_ / "payload";
  const auto sig = dir_ / "payload.minisig";
  write_all(file, bytes);
  // Removing the earlier signature ensures that what is read back was made by this call.
  std::filesystem::remove(sig);
  // The comment is passed through the environment: no quoting to get wrong.
  setenv("TAVRINE_TEST_TRUSTED_COMMENT", trusted_comment.c_str(), 1);
  if (run("minisign -S -s '" + key_.string() + "' -m '" + file.string() + "' -x '" + sig.string() +
          "' -t \"$TAVRINE_TEST_TRUSTED_COMMENT\" >/dev/null 2>&1") != 0)
    throw std::runtime_error("minisign could not sign");
  return read_all(sig);
}

}  // namespace tavrine::test
