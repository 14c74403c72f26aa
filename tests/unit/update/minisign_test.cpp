/*
 * Checks how the text forms of minisign signatures and public keys are parsed, and the errors for
 * signatures that do not fit. Nothing here verifies a signature over data; the tests end at the
 * parsed fields.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

namespace tavrine::update {
namespace {

// A key pair and signatures made once with the minisign tool (prehashed and legacy) over
// the text "hello\n".
constexpr const char* kPublicKeyFile =
    "untrusted comment: minisign public key DD0038B17595BD1C\n"
    "RWQcvZV1sTgA3d/wbnrfbVdxB6CKhrvRFxmQ6/6ofZA2EcGo5p+hFn52\n";

// Errors are compared word for word, so rewording one means changing its row. The legacy row's
// second line differs from that of the accepted signature below in a single letter, RWQ for RUQ,
// and the last row differs by a shortened final line.
TEST(Minisign, TheSignatureFileMustBeTheFourLinePrehashedForm) {
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } rows[] = {
      {"empty", "", "the signature is not a minisign signature"},
      {"three lines", "untrusted comment: x\nRUQ=\ntrusted comment: y\n", "the signature is not a minisign signature"},
      {"legacy algorithm",
       "untrusted comment: x\n"
       "RWQcvZV1sTgA3VPLRtKSxG2oFMHmrB2MZ/dB00hhhKRiy0/BxAwT0rkD+zmd8qdChQJbBCbZa1nhCgMR1VioXbyiQgCcgaLzHwM=\n"
       "trusted comment: tavrine 0.7.11 linux-x86_64\n"
       "nTXfcxcK1Esd3D6EsMo//WVuqyJbdCpCxvylN4CejRTvRDiUYw0VU7Ylurcx0KmAD7EI7iTTasKd6n51ns0hDQ==\n",
       "the signature does not use the prehashed algorithm"},
      {"short global signature",
       "untrusted comment: x\n"
       "RUQcvZV1sTgA3VPLRtKSxG2oFMHmrB2MZ/dB00hhhKRiy0/BxAwT0rkD+zmd8qdChQJbBCbZa1nhCgMR1VioXbyiQgCcgaLzHwM=\n"
       "trusted comment: tavrine 0.7.11 linux-x86_64\n"
       "nTXfcxcK\n",
       "the signature's trusted comment is not signed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_signature(row.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), row.error);
  }
  auto good = parse_signature(
      "untrusted comment: signature from minisign secret key\n"
      "RUQcvZV1sTgA3VPLRtKSxG2oFMHmrB2MZ/dB00hhhKRiy0/BxAwT0rkD+zmd8qdChQJbBCbZa1nhCgMR1VioXbyiQgCcgaLzHwM=\n"
      "trusted comment: tavrine 0.7.11 linux-x86_64\n"
      "nTXfcxcK1Esd3D6EsMo//WVuqyJbdCpCxvylN4CejRTvRDiUYw0VU7Ylurcx0KmAD7EI7iTTasKd6n51ns0hDQ==\n");
  ASSERT_TRUE(good.ok()) << good.error();
  // The comment is returned without its "trusted comment: " label.
  EXPECT_EQ(good->trusted_comment, "tavrine 0.7.11 linux-x86_64");
}

TEST(Minisign, ThePackagedKeyIsTheBase64OfTheKeyFile) {
  // A small Base64 encoder: each byte adds eight bits and each letter takes six. For "A" (0x41)
  // the loop emits 16, 'Q', and keeps two bits; these are shifted left by four, giving 16 again,
  // and padding makes "QQ==".
  auto encoded = [](std::string_view text) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Unsigned, so old bits shifted out at the top are simply lost; the mask of 63 ignores those
    // that remain.
    unsigned bits = 0;
    int have = 0;
    for (unsigned char c : text) {
      bits = (bits << 8) | c;
      have += 8;
      while (have >= 6) out += kAlphabet[(bits >> (have -= 6)) & 63];
    }
    if (have) out += kAlphabet[(bits << (6 - have)) & 63];
    while (out.size() % 4) out += '=';
    return out;
  };
  const std::string packaged = encoded(kPublicKeyFile);
  // The file text is 113 bytes, 56 for the first line and 57 for the second; 38 groups of three
  // bytes, the last one short, give 152 letters.
  EXPECT_EQ(packaged.size(), 152u);
  auto key = parse_public_key(packaged);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->key_id[0], 0x1C) << "the key id as the file stores it";
  // A key line without its comment line, a stray space after the Base64 and a shortened key are
  // each refused.
  EXPECT_FALSE(parse_public_key(encoded("RWQcvZV1sTgA3d/wbnrfbVdxB6CKhrvRFxmQ6/6ofZA2EcGo5p+hFn52\n")).ok());
  EXPECT_FALSE(parse_public_key(packaged + " ").ok());
  EXPECT_FALSE(parse_public_key(encoded("untrusted comment: x\nRWQcvZV1sTgA\n")).ok());
}

}  // namespace
}  // namespace tavrine::update
