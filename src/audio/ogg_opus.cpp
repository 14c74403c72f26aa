/*
 * Packs packets into Ogg pages and builds the two header packets that an Ogg Opus stream starts
 * with. write_packet gives each packet to libogg and passes finished pages through emit to the
 * sink, header before body. A packet marked as anything but Normal also forces out the page in
 * progress. An error from the sink ends the write and goes back to the caller.
 */
#include "audio/ogg_opus.h"

#include <climits>
#include <string_view>

namespace tavrine::audio {
namespace {

void put_le(std::vector<unsigned char>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void put_text(std::vector<unsigned char>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

OggPacketWriter::OggPacketWriter(PageSink sink) : sink_(std::move(sink)) { ogg_stream_init(&stream_, 0); }

OggPacketWriter::~OggPacketWriter() { ogg_stream_clear(&stream_); }

Status OggPacketWriter::emit(const ogg_page& page) {
  if (auto st = sink_({page.header, static_cast<std::size_t>(page.header_len)}); !st) return st;
  return sink_({page.body, static_cast<std::size_t>(page.body_len)});
}

Status OggPacketWriter::write_packet(std::span<const unsigned char> packet, std::int64_t granule, PacketEnd end) {
  ogg_packet op{};
  // libogg copies the bytes and does not change them, hence the cast; the caller may reuse its
  // buffer afterwards.
  op.packet = const_cast<unsigned char*>(packet.data());
  op.bytes = static_cast<long>(packet.size());
  op.b_o_s = packet_no_ == 0 ? 1 : 0;
  op.e_o_s = end == PacketEnd::EndOfStream ? 1 : 0;
  op.granulepos = granule;
  op.packetno = packet_no_++;
  if (ogg_stream_packetin(&stream_, &op) != 0) return Err("cannot add a packet to the Ogg stream");
  ogg_page page;
  // With an unlimited fill size libogg cuts a page only when its lacing values run out;
  // the flush below makes the cuts a packet asks for.
  while (ogg_stream_pageout_fill(&stream_, &page, INT_MAX) != 0) {
    // The page points into memory owned by stream_, so it must reach the sink before the next
    // libogg call.
    if (auto st = emit(page); !st) return st;
  }
  if (end != PacketEnd::Normal) {
    while (ogg_stream_flush_fill(&stream_, &page, INT_MAX) != 0) {
      if (auto st = emit(page); !st) return st;
    }
  }
  return {};
}

std::vector<unsigned char> opus_head(std::uint16_t pre_skip) {
  std::vector<unsigned char> out;
  // 8 + 1 + 1 + 2 + 4 + 2 + 1 = 19 bytes.
  out.reserve(19);
  put_text(out, "OpusHead");
  out.push_back(1);  // version
  out.push_back(1);  // channels
  put_le(out, pre_skip, 2);
  put_le(out, 16000, 4);  // input sample rate
  put_le(out, 0, 2);      // output gain
  out.push_back(0);       // mapping family
  return out;
}

std::vector<unsigned char> opus_tags() {
  std::vector<unsigned char> out;
  out.reserve(23);
  put_text(out, "OpusTags");
  // The length of the text below, and the two must change together.
  put_le(out, 7, 4);
  put_text(out, "tavrine");
  put_le(out, 0, 4);  // user comments
  return out;
}

}  // namespace tavrine::audio
