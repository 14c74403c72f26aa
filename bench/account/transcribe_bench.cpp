// The client's own share of a dictation's round trip: a 10 s recording (about 30 kB of Opus)
// goes to the service stand-in on 127.0.0.1 through the shared client, and the time the
// stand-in spent in its handler is taken off. What remains is our side: token, settings and
// dictionary reads, the form, curl, the loopback and the server's HTTP parsing.
//
//   build/bench/account/transcribe_bench --benchmark_min_time=3
//
// Reported per run: overhead_median_us, overhead_p95_us (the target is a median under 5 ms)
// and server_median_us.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "account/dictionary.h"
#include "account/http_client.h"
#include "account/session.h"
#include "account/stt.h"
#include "fake_service.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ten_second_recording() {
  std::string audio("OggS\0\x02", 6);
  audio.resize(30000, '\x5A');
  return audio;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

// A private product folder with a signed-in user and a dictionary of a realistic size.
class Profile {
 public:
  Profile() {
    char pattern[] = "/tmp/tavrine-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    (void)tavrine::session::save_token("test-token");
    (void)tavrine::session::save_email("bench@example.com");
    tavrine::Dictionary dict;
    for (int i = 0; i < 40; ++i) dict.entries.push_back({"Term number " + std::to_string(i), i % 4 != 0, "manual"});
    tavrine::dictionary::save_dictionary(dict);
  }
  ~Profile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

void report(benchmark::State& state, const std::vector<double>& overhead_us, const std::vector<double>& server_us) {
  state.counters["overhead_median_us"] = percentile(overhead_us, 0.5);
  state.counters["overhead_p95_us"] = percentile(overhead_us, 0.95);
  state.counters["server_median_us"] = percentile(server_us, 0.5);
}

void BM_TranscribeRoundTrip(benchmark::State& state) {
  Profile profile;
  tavrine::fake::FakeService service;
  tavrine::config::Config config;
  config.api.server_url = service.base_url();
  config.behavior.language = "en";
  const std::string audio = ten_second_recording();
  auto& client = tavrine::stt::get_http_client();

  std::vector<double> overhead_us, server_us;
  for (auto _ : state) {
    std::string bytes = audio;  // the caller hands over the file it read
    service.clear_requests();
    const auto start = Clock::now();
    auto result = tavrine::stt::transcribe_precompressed(std::move(bytes), 10.0, config, client);
    const auto elapsed = Clock::now() - start;
    if (!result.ok() || result->text != "hello world") {
      state.SkipWithError(result.ok() ? "wrong transcript" : result.error().c_str());
      break;
    }
    const auto handled = service.last_request()->handled_in;
    const double overhead = std::chrono::duration<double>(elapsed - handled).count();
    state.SetIterationTime(overhead);
    overhead_us.push_back(overhead * 1e6);
    server_us.push_back(std::chrono::duration<double, std::micro>(handled).count());
  }
  report(state, overhead_us, server_us);
}
BENCHMARK(BM_TranscribeRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same exchange without the local reads: the HTTP client and the wire alone.
void BM_TranscribeHttpOnly(benchmark::State& state) {
  Profile profile;
  tavrine::fake::FakeService service;
  const std::string audio = ten_second_recording();
  auto& client = tavrine::stt::get_http_client();
  std::vector<double> overhead_us, server_us;
  for (auto _ : state) {
    tavrine::http::Request req;
    req.method = "POST";
    req.url = service.base_url() + "/transcribe";
    req.headers = {{"Authorization", "Bearer test-token"}};
    req.form = {{"language", "en", "", ""}, {"file", audio, "audio.ogg", "audio/ogg"}};
    service.clear_requests();
    const auto start = Clock::now();
    auto outcome = client.send(std::move(req));
    const auto elapsed = Clock::now() - start;
    if (!std::holds_alternative<tavrine::http::Response>(outcome)) {
      state.SkipWithError("no response");
      break;
    }
    const auto handled = service.last_request()->handled_in;
    const double overhead = std::chrono::duration<double>(elapsed - handled).count();
    state.SetIterationTime(overhead);
    overhead_us.push_back(overhead * 1e6);
    server_us.push_back(std::chrono::duration<double, std::micro>(handled).count());
  }
  report(state, overhead_us, server_us);
}
BENCHMARK(BM_TranscribeHttpOnly)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
