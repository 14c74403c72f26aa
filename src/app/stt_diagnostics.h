#pragma once
// What the service reports about one transcription in its response headers.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tavrine::app {

struct SttDiagnostics {
  std::optional<std::string> stt_model;         // x-stt-model
  std::optional<std::uint64_t> stt_latency_ms;  // x-stt-latency-ms

  bool operator==(const SttDiagnostics&) const = default;
};

// {"stt_model": ..., "stt_latency_ms": ...}, each key left out when absent.
nlohmann::ordered_json to_json(const SttDiagnostics& diagnostics);

}  // namespace tavrine::app
