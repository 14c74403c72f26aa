/*
 * Encodes a recording block by block while it grows, and answers the finished file with a speech
 * verdict and a duration. The loop in streaming_encode_to takes the shared samples and passes them
 * to feed, which filters them, resamples them to 16 kHz, and gives the result both to Opus as PCM
 * and to the voice detector. encode_frame holds each packet back by one step, so that finish can
 * mark the last one as the end of the stream. After a failed encode or a first finish, failed_
 * turns away further calls to feed and finish.
 */
#include "audio/streaming_encoder.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

namespace tavrine::audio {

Result<std::unique_ptr<StreamingEncoder>> StreamingEncoder::create(std::uint32_t device_rate,
                                                                   const EncoderSettings& settings) {
  // A rate of 0 would never advance the resampler.
  if (device_rate == 0) return Err("Opus encoder error: the device reports a sample rate of 0");
  int err = OPUS_OK;
  // The handle takes the encoder before err is looked at, so the early returns below release it.
  CHandle<OpusEncoder, opus_encoder_destroy> enc(opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_VOIP, &err));
  if (err != OPUS_OK || !enc) return Err(fmt::format("Opus encoder error: {}", opus_strerror(err)));
  if (int rc = opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(kOpusBitrate)); rc != OPUS_OK)
    return Err(fmt::format("Opus bitrate error: {}", opus_strerror(rc)));
  opus_int32 lookahead = 0;
  std::uint16_t pre_skip = kFallbackPreSkip;
  // Ogg Opus counts pre-skip and granules at 48 kHz whatever the encoder's rate. A lookahead of
  // 104 samples gives 104 * 3 = 312, which is also the fallback kept when the query fails.
  if (opus_encoder_ctl(enc.get(), OPUS_GET_LOOKAHEAD(&lookahead)) == OPUS_OK)
    pre_skip = static_cast<std::uint16_t>(lookahead * 3);  // 16 kHz samples to 48 kHz
  auto file = RecordingFile::create(settings.folder, *settings.clock);
  if (!file) return Err(fmt::format("OGG temp file create error: {}", file.error()));
  vad::VadEngine& engine = settings.vad_engine ? *settings.vad_engine : vad::ort_engine();
  std::unique_ptr<StreamingEncoder> self(
      new StreamingEncoder(device_rate, std::move(*file), enc.release(), pre_skip, engine));
  // From here on the destructor removes the file on every early return.
  if (auto st = self->ogg_->write_packet(opus_head(pre_skip), 0, PacketEnd::EndOfPage); !st)
    return Err(fmt::format("OGG head error: {}", st.error()));
  // Both header packets carry granule 0 and close their page, since Ogg Opus wants audio data to
  // begin on a fresh page.
  if (auto st = self->ogg_->write_packet(opus_tags(), 0, PacketEnd::EndOfPage); !st)
    return Err(fmt::format("OGG tags error: {}", st.error()));
  return self;
}

// Takes ownership of `encoder`. The writer's callback captures `this`, so the object must stay at
// one address; it is not copyable and create keeps it on the heap. file_ is declared before ogg_
// and so outlives the writer that refers to it.
StreamingEncoder::StreamingEncoder(std::uint32_t device_rate, RecordingFile file, OpusEncoder* encoder,
                                   std::uint16_t pre_skip, vad::VadEngine& vad_engine)
    : device_rate_(device_rate),
      file_(std::move(file)),
      encoder_(encoder),
      pre_skip_(pre_skip),
      ogg_(std::make_unique<OggPacketWriter>([this](std::span<const unsigned char> b) { return file_.write(b); })),
      filter_(device_rate),
      resampler_(device_rate),
      vad_(vad_engine),
      granule_(pre_skip) {
  packet_.resize(kMaxPacket);
  pcm_.reserve(4096);
  chunk_16k_.reserve(4096);
}

StreamingEncoder::~StreamingEncoder() = default;  // an unfinished file is removed by file_

Status StreamingEncoder::write_audio(std::span<const unsigned char> packet, std::int64_t granule, PacketEnd end) {
  if (auto st = ogg_->write_packet(packet, granule, end); !st) return Err(fmt::format("OGG write error: {}", st.error()));
  return {};
}

// Encodes exactly kFrameSamples samples from `pcm` and writes the packet of the previous call, if
// there is one. The new packet waits in pending_.
Status StreamingEncoder::encode_frame(const std::int16_t* pcm) {
  int n = opus_encode(encoder_.get(), pcm, kFrameSamples, packet_.data(), static_cast<opus_int32>(packet_.size()));
  if (n < 0) return Err(fmt::format("Opus encode error: {}", opus_strerror(n)));
  // Each packet goes out one step late, so that the last one can carry the end of stream.
  if (have_pending_) {
    // The granule is the position at the end of the packet. With a pre-skip of 312 the first
    // packet gets 312 + 960 = 1272 and the second 2232.
    granule_ += kGranulePerFrame;
    const PacketEnd end = first_audio_written_ ? PacketEnd::Normal : PacketEnd::EndOfPage;
    if (auto st = write_audio(pending_, granule_, end); !st) return st;
    first_audio_written_ = true;
  }
  // packet_ is scratch space that the next opus_encode overwrites, so the n bytes in use are
  // copied out.
  pending_.assign(packet_.begin(), packet_.begin() + n);
  have_pending_ = true;
  encoded_ += kFrameSamples;
  return {};
}

Status StreamingEncoder::feed(std::span<float> block) {
  if (failed_) return Err("encoder already failed");
  // The filter runs at the device rate, before resampling: content above 8 kHz would otherwise
  // fold back into the 16 kHz signal.
  filter_.process(block);
  resampler_.process(block, chunk_16k_);
  if (!block.empty()) {
    for (float s : chunk_16k_) pcm_.push_back(to_pcm16(s));
    vad_.push(chunk_16k_);
    produced_ += chunk_16k_.size();
    chunk_16k_.clear();
  }
  std::size_t used = 0;
  // Opus takes whole frames only. With 700 samples waiting, two frames use 640 and 60 stay in pcm_
  // for the next block or for finish.
  while (pcm_.size() - used >= static_cast<std::size_t>(kFrameSamples)) {
    if (auto st = encode_frame(pcm_.data() + used); !st) {
      failed_ = true;
      return st;
    }
    used += kFrameSamples;
  }
  // The used samples are dropped once after the loop, which saves moving the remainder for every
  // frame.
  pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(used));
  return {};
}

Result<EncodedRecording> StreamingEncoder::finish() {
  if (failed_) return Err("encoder already failed");
  failed_ = true;  // one finish per run, whatever its outcome
  if (!pcm_.empty()) {
    // The rest is shorter than a frame, because feed has taken all whole ones. With 60 samples
    // left, 260 zeros fill the frame.
    std::vector<std::int16_t> last(kFrameSamples, 0);
    std::copy(pcm_.begin(), pcm_.end(), last.begin());
    pcm_.clear();
    if (auto st = encode_frame(last.data()); !st) return Err(st.error());
  }
  // After two frames encoded_ is 640, so a pre-skip of 312 gives 312 + 3 * 640 = 2232, in line
  // with the steps of 960 that encode_frame makes.
  if (have_pending_) {
    // The final granule counts the zero padding of the last frame.
    const auto end_granule = static_cast<std::int64_t>(pre_skip_ + 3 * encoded_);
    if (auto st = write_audio(pending_, end_granule, PacketEnd::EndOfStream); !st) return Err(st.error());
    have_pending_ = false;
  }
  // Until this succeeds file_ still counts as unfinished, so an error here or above ends with the
  // file removed.
  if (auto st = file_.finish(); !st) return Err(fmt::format("OGG flush error: {}", st.error()));
  EncodedRecording out;
  out.path = file_.path();
  out.has_speech = vad_.has_speech();
  // The padding went straight to encode_frame and past the resampler, so it does not lengthen the
  // duration. A count of 24000 at 48000 Hz gives 0.5 seconds.
  out.duration_secs = device_rate_ == 0 ? 0.0
                                        : static_cast<double>(resampler_.consumed()) / static_cast<double>(device_rate_);
  return out;
}

void request_stop(std::atomic<bool>& stop, WakePair& wake) {
  {
    std::lock_guard lock(wake.mu);
    stop.store(true, std::memory_order_release);
  }
  // Notifying after the lock is released lets the woken encoder take the mutex at once.
  wake.cv.notify_one();
}

Result<EncodedRecording> streaming_encode_to(const EncoderRun& run, const EncoderSettings& settings) {
  auto created = StreamingEncoder::create(run.device_rate, settings);
  if (!created) return Err(created.error());
  StreamingEncoder& enc = **created;
  std::vector<float> chunk;
  chunk.reserve(4096);
  for (;;) {
    // Read the flag before draining, so samples that arrived before it was set are taken.
    const bool stopping = run.stop->load(std::memory_order_acquire);
    // `chunk` is empty here, so the swap leaves an empty vector behind and takes the samples
    // without copying. The buffer is held just for the swap, not while encoding.
    run.buffer->update([&](std::vector<float>& shared) { chunk.swap(shared); });
    if (auto st = enc.feed(chunk); !st) return Err(st.error());
    if (!chunk.empty()) run.samples_16k->store(enc.produced_16k(), std::memory_order_release);
    chunk.clear();
    // One drain has already followed the flag, so the tail of the recording is in the encoder
    // before it finishes.
    if (stopping) return enc.finish();
    // The stop flag is set under this lock, so a stop between the drain and the wait is
    // never missed: the wait ends at once instead of sleeping out its 10 ms.
    std::unique_lock lock(run.wake->mu);
    run.wake->cv.wait_for(lock, std::chrono::milliseconds(10),
                          [&] { return run.stop->load(std::memory_order_acquire); });
  }
}

Result<EncodedRecording> streaming_encode(const EncoderRun& run, const EncoderSettings& settings) {
  auto result = streaming_encode_to(run, settings);
  if (!result) run.encoder_failed->store(true, std::memory_order_seq_cst);
  return result;
}

}  // namespace tavrine::audio
