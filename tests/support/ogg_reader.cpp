/*
 * Parses a complete Ogg stream held in memory and judges whether it is well formed. read_ogg walks
 * page by page, carrying an unfinished packet from one page to the next, and stops at the first
 * fault with the pages read so far and an error text. check_ogg_opus builds on that result and
 * adds the rules that span pages, then looks for the two Opus headers.
 */
#include "support/ogg_reader.h"

#include <array>

namespace tavrine::test {
namespace {

// Reads n little-endian bytes, last one first: bytes 01 02 give 0x0201, or 513. The caller must
// have checked that they lie within b.
std::uint64_t le(std::string_view b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// Built on the first call and shared afterwards; entry i is the remainder left by byte i after
// eight shifts.
const std::array<std::uint32_t, 256>& crc_table() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : (r << 1);
      t[i] = r;
    }
    return t;
  }();
  return table;
}

}  // namespace

std::uint32_t ogg_crc(std::string_view bytes) {
  std::uint32_t crc = 0;
  for (unsigned char c : bytes) crc = (crc << 8) ^ crc_table()[((crc >> 24) & 0xff) ^ c];
  return crc;
}

OggStream read_ogg(std::string_view b) {
  OggStream out;
  std::size_t at = 0;
  std::string open_packet;
  bool packet_open = false;
  while (at < b.size()) {
    // The length test comes first, so the fixed 27-byte header can be read below without further
    // checks.
    if (b.size() - at < 27 || b.substr(at, 4) != "OggS") {
      out.error = "no page at offset " + std::to_string(at);
      return out;
    }
    if (b[at + 4] != 0) {
      out.error = "bad version";
      return out;
    }
    OggPage page;
    page.flags = static_cast<std::uint8_t>(b[at + 5]);
    page.granule = static_cast<std::int64_t>(le(b, at + 6, 8));
    page.serial = static_cast<std::uint32_t>(le(b, at + 14, 4));
    page.sequence = static_cast<std::uint32_t>(le(b, at + 18, 4));
    const auto crc = static_cast<std::uint32_t>(le(b, at + 22, 4));
    const std::size_t segments = static_cast<std::uint8_t>(b[at + 26]);
    if (b.size() - at < 27 + segments) {
      out.error = "truncated lacing";
      return out;
    }
    std::size_t body_len = 0;
    for (std::size_t i = 0; i < segments; ++i) {
      page.lacing.push_back(static_cast<std::uint8_t>(b[at + 27 + i]));
      body_len += page.lacing.back();
    }
    const std::size_t total = 27 + segments + body_len;
    if (b.size() - at < total) {
      out.error = "truncated body";
      return out;
    }
    page.raw = std::string(b.substr(at, total));
    std::string zeroed = page.raw;
    // The checksum is defined over the page with its own four bytes set to zero.
    for (int i = 22; i < 26; ++i) zeroed[static_cast<std::size_t>(i)] = 0;
    if (ogg_crc(zeroed) != crc) {
      out.error = "bad CRC on page " + std::to_string(out.pages.size());
      return out;
    }
    page.body = page.raw.substr(27 + segments);
    // A page must be marked as continued exactly when the previous one left a packet open.
    if ((page.flags & 1) != (packet_open ? 1 : 0)) {
      out.error = "continuation flag does not match on page " + std::to_string(out.pages.size());
      return out;
    }
    std::size_t off = 0;
    for (std::uint8_t lace : page.lacing) {
      open_packet.append(page.body, off, lace);
      off += lace;
      packet_open = true;
      // A lace of 255 means the packet goes on; a smaller one ends it. A 600-byte packet is laced
      // 255, 255, 90, and a 255-byte one 255, 0.
      if (lace < 255) {
        // The page is stored only after this loop, so the current count is its index.
        out.packets.push_back({open_packet, out.pages.size()});
        open_packet.clear();
        packet_open = false;
      }
    }
    out.pages.push_back(std::move(page));
    at += total;
  }
  if (packet_open) out.error = "stream ends inside a packet";
  return out;
}

std::string check_ogg_opus(std::string_view bytes) {
  OggStream s = read_ogg(bytes);
  if (!s.error.empty()) return s.error;
  if (s.pages.empty()) return "no pages";
  for (std::size_t i = 0; i < s.pages.size(); ++i) {
    const OggPage& p = s.pages[i];
    if (p.serial != s.pages[0].serial) return "serial changes";
    if (p.sequence != i) return "sequence gap at page " + std::to_string(i);
    if (((p.flags & 2) != 0) != (i == 0)) return "beginning-of-stream flag misplaced";
    if ((p.flags & 4) != 0 && i + 1 != s.pages.size()) return "end-of-stream flag before the last page";
  }
  if (s.packets.size() < 2 || s.packets[0].data.substr(0, 8) != "OpusHead" ||
      s.packets[1].data.substr(0, 8) != "OpusTags")
    return "missing Opus headers";
  return {};
}

}  // namespace tavrine::test
