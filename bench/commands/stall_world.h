#pragma once
// What both stall probes stand on: our own PulseAudio with a 48 kHz microphone as the
// default source, and a service stand-in whose dictionary answers after 2 s, named in the
// settings file under `config_dir` beside a stored token.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "account/session.h"
#include "fake_service.h"
#include "pulse_server.h"
#include "support/temp_dir.h"

namespace tavrine::bench {

struct StallWorld {
  audio::test::PulseServer pulse;
  audio::test::PulseServer::PipeSource mic;
  fake::FakeService service;

  // False, with the reason on stderr, when the sound server or the token is not to be had.
  bool start(const std::filesystem::path& config_dir) {
    if (!pulse.running()) {
      fmt::print(stderr, "no PulseAudio: {}\n", pulse.error());
      return false;
    }
    mic = pulse.add_pipe_source("bench_mic", "Bench_Microphone", 48000, 1);
    pulse.set_default_source("bench_mic");
    fake::Reply slow;
    slow.delay = std::chrono::milliseconds(2000);
    slow.body = R"({"entries":[{"term":"Tavrine","enabled":true,"source":"synced"}],"updated_at":"t"})";
    service.script("GET", "/dictionary", slow);
    std::filesystem::create_directories(config_dir / "tavrine");
    test::write_all(config_dir / "tavrine" / "config.toml",
                    "[api]\nserver_url = \"" + service.base_url() + "\"\n\n[behavior]\nlanguage = \"en\"\n");
    return session::save_token("test-token").ok();
  }
};

}  // namespace tavrine::bench
