#pragma once
// Ogg framing for one Opus stream (serial 0) over libogg, with explicit page cuts: a page
// ends where a packet asks for it, at the end of the stream, or when its 255 lacing values
// are full.
#include <ogg/ogg.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/result.h"

namespace tavrine::audio {

enum class PacketEnd { Normal, EndOfPage, EndOfStream };

class OggPacketWriter {
 public:
  using PageSink = std::function<Status(std::span<const unsigned char>)>;
  explicit OggPacketWriter(PageSink sink);
  ~OggPacketWriter();
  OggPacketWriter(const OggPacketWriter&) = delete;
  OggPacketWriter& operator=(const OggPacketWriter&) = delete;

  Status write_packet(std::span<const unsigned char> packet, std::int64_t granule, PacketEnd end);

 private:
  Status emit(const ogg_page& page);

  ogg_stream_state stream_{};
  PageSink sink_;
  std::int64_t packet_no_ = 0;
};

// The two header packets of an Ogg Opus stream (mono, 16 kHz input, no gain, family 0).
std::vector<unsigned char> opus_head(std::uint16_t pre_skip);
std::vector<unsigned char> opus_tags();

}  // namespace tavrine::audio
