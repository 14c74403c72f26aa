/*
 * Makes headerless 32-bit float recordings for the audio tests by calling espeak-ng and sox
 * through the shell.
 */
#include "fixtures.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fmt/format.h>

namespace tavrine::audio::test {

Run run(const std::string& command) {
  Run r;
  // Error output is merged in, so a failed assertion below can print what the tool complained
  // about.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  // Stays -1 when the shell was ended by a signal.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void make_speech(const std::filesystem::path& out, const std::string& text, int rate, int channels) {
  const auto wav = out.string() + ".wav";
  auto a = run(fmt::format("espeak-ng -w '{}' '{}'", wav, text));
  ASSERT_EQ(a.status, 0) << a.output;
  // The raw file carries no rate or channel count, so its reader has to know both.
  auto b = run(fmt::format("sox '{}' -r {} -c {} -e float -b 32 -t raw '{}'", wav, rate, channels, out.string()));
  ASSERT_EQ(b.status, 0) << b.output;
  std::filesystem::remove(wav);
}

void make_silence(const std::filesystem::path& out, double seconds, int rate, int channels) {
  auto r = run(fmt::format("sox -n -r {} -c {} -e float -b 32 -t raw '{}' trim 0 {}", rate, channels, out.string(),
                           seconds));
  ASSERT_EQ(r.status, 0) << r.output;
}

}  // namespace tavrine::audio::test
