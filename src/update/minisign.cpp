/*
 * Reads minisign keys and signatures and checks a file against them with libsodium.
 * parse_public_key and parse_signature split the text into lines, decode the Base64 ones and cut
 * the bytes into fixed fields. verify_file then hashes the file in blocks and checks two
 * signatures: one over the hash, one over the first signature together with the trusted comment.
 */
#include "update/minisign.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tavrine::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // sodium_init returns 1 when it has run before, so only a negative result is a failure. The
  // static keeps the outcome of the single call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits into lines; a final line break is optional, a "\r" before it is not accepted.
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\nb\n" gives two lines and an empty text none; a blank line at the end counts, which matters
  // to the exact line counts below. The views point into `text`.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return Err("the crypto library cannot start");
  // Four characters yield three bytes, and the extra 3 cover a remainder: 8 characters get room
  // for 9 bytes and use 6.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an `end` pointer, libsodium succeeds even if it stops early, so `end` must be compared
  // with the end of the text. No characters are skipped, so a line break inside is an error.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Err("not valid Base64");
  }
  out.resize(len);
  return out;
}

// Base64 occurs twice: around the whole key file, and again in its second line.
Result<PublicKey> parse_public_key(std::string_view packaged) {
  auto file = decode_base64(packaged);
  if (!file.ok()) return Err("the update key is " + file.error());
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return Err("the update key is not a minisign public key");
  auto raw = decode_base64(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
  if (!raw.ok() || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return Err("the update key is not a minisign Ed25519 public key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return Err("the signature is not a minisign signature");
  auto sig = decode_base64(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!sig.ok() || sig->size() != 74) return Err("the signature is not a minisign signature");
  // "Ed" signs the file itself; only the prehashed "ED" is taken, so a large package is
  // never held in memory and an old-style signature cannot stand in.
  if (sig->compare(0, 2, "ED") != 0) return Err("the signature does not use the prehashed algorithm");
  auto global = decode_base64(lines[3]);
  if (!global.ok() || global->size() != 64) return Err("the signature's trusted comment is not signed");
  Signature out;
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

// Confirms that the trusted comment is signed, not what it says; comparing it with the expected
// text is up to the caller.
Status verify_file(int fd, const PublicKey& key, const Signature& signature) {
  if (!sodium_ready()) return Err("the crypto library cannot start");
  // The id is only a label that gives a clearer error early; the signature checks below decide.
  if (signature.key_id != key.key_id) return Err("the package was signed with another key");
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> block(256 * 1024);
  off_t offset = 0;
  for (;;) {
    // pread starts at offset 0 whatever the descriptor's position, which a download leaves at the
    // end, and does not move it.
    const ssize_t n = ::pread(fd, block.data(), block.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::string("cannot read the package: ") + std::strerror(errno));
    }
    if (n == 0) break;
    crypto_generichash_update(&state, block.data(), static_cast<unsigned long long>(n));
    offset += n;
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0)
    return Err("the package's signature does not match");
  // The second signature covers the 64 bytes of the first followed by the comment, so a comment
  // cannot be moved to another signature.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return Err("the signature's trusted comment does not match");
  return {};
}

}  // namespace tavrine::update
