#pragma once
// minisign signatures: Ed25519 over the BLAKE2b-512 hash of the file ("ED"), plus a global
// signature that binds the trusted comment to it. Only the prehashed form is accepted.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrine::update {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The packaged form: Base64 of the two-line public-key file.
Result<PublicKey> parse_public_key(std::string_view packaged);
// The text of a `.minisig` file.
Result<Signature> parse_signature(std::string_view text);

// Checks the whole file behind `fd` (read from its start) and the trusted comment against
// `key`. Reads the file once, in blocks.
Status verify_file(int fd, const PublicKey& key, const Signature& signature);

// Standard Base64 with padding, nothing else allowed (no white space).
Result<std::string> decode_base64(std::string_view text);

}  // namespace tavrine::update
