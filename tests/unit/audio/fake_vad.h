#pragma once
// A scripted stand-in for the model: records what each inference step received and answers
// the probabilities it was given.
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/vad.h"

namespace tavrine::audio::test {

class FakeInferer : public vad::VadInferer {
 public:
  std::vector<float> probabilities;  // one per call; later calls answer 0
  std::optional<std::size_t> fail_on_call;
  std::vector<std::vector<float>> inputs;
  std::vector<std::vector<float>> states;

  Result<vad::Inference> infer(std::span<const float> input, std::span<const float> state) override {
    const std::size_t call = inputs.size();
    inputs.emplace_back(input.begin(), input.end());
    states.emplace_back(state.begin(), state.end());
    if (fail_on_call && *fail_on_call == call) return Err("model exploded");
    vad::Inference out;
    out.probability = call < probabilities.size() ? probabilities[call] : 0.0f;
    // A recognisable next state: the call number in every cell.
    out.state.fill(static_cast<float>(call + 1));
    return out;
  }
};

class FakeVadEngine : public vad::VadEngine {
 public:
  FakeInferer inferer;
  std::string session_error;  // non-empty: the session cannot be had
  int runtime_inits = 0;
  int leases = 0;

  void init_runtime() override { ++runtime_inits; }
  vad::SessionLease lease_session() override {
    ++leases;
    vad::SessionLease lease;
    lease.lock = std::unique_lock(mu_);
    if (session_error.empty()) lease.inferer = &inferer;
    else lease.error = session_error;
    return lease;
  }

 private:
  std::mutex mu_;
};

}  // namespace tavrine::audio::test
