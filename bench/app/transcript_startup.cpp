// What the start of the program does with the transcript log: the 30-day prune, then the
// rebuild of the activity log from the last 7 days. Run through transcript_startup.sh, which
// makes a large log and measures time and peak memory with /usr/bin/time -v.
//
//   transcript_startup generate <config home> <megabytes>   writes a log of that size
//   transcript_startup start <config home>                  prunes and reloads once
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "account/transcript_log.h"
#include "app/activity_log.h"

namespace {
using namespace tavrine;

int generate(const std::filesystem::path& home, std::uint64_t megabytes) {
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  std::filesystem::create_directories(transcript_log::transcripts_dir());
  std::ofstream out(transcript_log::transcripts_path(), std::ios::binary | std::ios::trunc);
  const std::uint64_t bytes = megabytes << 20;
  // Spread over the last 20 days, oldest first, as appends leave it: everything survives
  // the prune, the slowest case for it.
  const std::uint64_t now = transcript_log::now_ms();
  const std::uint64_t span = 20ull * 86'400'000;
  const std::uint64_t count = bytes / 230;
  std::uint64_t written = 0;
  for (std::uint64_t i = 0; written < bytes; ++i) {
    TranscriptEntry e{now - span + span * i / count, "en", "mai-transcribe-1.5",
                      fmt::format("Dictation number {} about the quarterly numbers, the meeting on Tuesday and "
                                  "the draft that still needs a second pair of eyes before Friday.", i),
                      2300 + i % 700, 1800 + i % 500};
    std::string line = *transcript_log::format_line(e) + "\n";
    out << line;
    written += line.size();
  }
  return out ? 0 : 1;
}

int start(const std::filesystem::path& home) {
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  transcript_log::prune_old_entries(30);
  const auto t1 = Clock::now();
  app::ActivityLog log;
  app::reload_activity_log_from_disk(log);
  const auto t2 = Clock::now();
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("prune_ms %lld\nreload_ms %lld\nactivity_entries %zu\n", static_cast<long long>(ms(t1 - t0)),
              static_cast<long long>(ms(t2 - t1)), log.entries().size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(argv[2], std::stoull(argv[3]));
  if (mode == "start" && argc == 3) return start(argv[2]);
  std::fprintf(stderr, "usage: %s generate <config home> <MB> | start <config home>\n", argv[0]);
  return 2;
}
