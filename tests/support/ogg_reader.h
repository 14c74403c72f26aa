#pragma once
// An independent Ogg reader for tests: splits a byte stream into pages, checks each page's
// framing and CRC, and reassembles the packets.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrine::test {

struct OggPage {
  std::uint8_t flags = 0;  // 1 continued, 2 beginning of stream, 4 end of stream
  std::int64_t granule = 0;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::vector<std::uint8_t> lacing;
  std::string body;
  std::string raw;  // the whole page as stored
};

struct OggPacket {
  std::string data;
  std::size_t last_page = 0;  // index of the page on which it ends
};

struct OggStream {
  std::vector<OggPage> pages;
  std::vector<OggPacket> packets;
  std::string error;  // empty when every page is well formed
};

// The CRC of RFC 3533 (polynomial 0x04c11db7, no reflection, initial value 0).
std::uint32_t ogg_crc(std::string_view bytes);

OggStream read_ogg(std::string_view bytes);

// Checks what every stream of the encoder must satisfy: well-formed pages with valid CRCs,
// one serial, consecutive sequence numbers, the first page alone marked beginning of stream,
// at most the last page marked end of stream, no packet left open at the end.
std::string check_ogg_opus(std::string_view bytes);

}  // namespace tavrine::test
