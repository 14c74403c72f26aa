// The ONNX Runtime behind the voice-activity detector, opened with dlopen so that the
// program runs (with detection switched off) where the library is missing.
#include <dlfcn.h>
#include <onnxruntime_c_api.h>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/runtime_files.h"
#include "audio/vad.h"
#include "base/log.h"

namespace tavrine::audio::vad {
namespace {
constexpr auto kLogTarget = "tavrine_lib::vad";

// 1.17 is the oldest runtime whose API this code relies on; newer ones answer the same table.
constexpr std::uint32_t kRequiredApi = 17;
constexpr std::int64_t kSampleRate = 16000;
// The session asks for graph optimisation level 3 (not "all", 99).
constexpr int kGraphOptimizationLevel = 3;

// The message text belongs to the status object, so it is copied into a string before the status
// is released. A status must be passed here at most once and must not be null.
std::string take_message(const OrtApi& api, OrtStatus* status) {
  std::string text = api.GetErrorMessage(status);
  api.ReleaseStatus(status);
  return text;
}

// ORT functions are reached through pointers in the API table, so each owned value carries that
// table in its deleter. The table must therefore outlive every ValuePtr.
struct ValueRelease {
  const OrtApi* api;
  void operator()(OrtValue* v) const {
    if (v) api->ReleaseValue(v);
  }
};
using ValuePtr = std::unique_ptr<OrtValue, ValueRelease>;

// `api` and `env` can differ: when creating the environment fails, `api` is set and `env` stays
// null. load_session checks for that before it uses either for a session.
struct Runtime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
};

// Owns the session and the memory description and releases both. The input and state buffers are
// members that the tensors point into, so two calls to infer must not overlap; OrtEngine arranges
// this by handing the inferer out together with its session lock.
class OrtInferer final : public VadInferer {
 public:
  OrtInferer(const OrtApi& api, OrtSession* session, OrtMemoryInfo* memory, std::vector<std::string> inputs,
             std::vector<std::string> outputs)
      : api_(api), session_(session), memory_(memory), input_names_(std::move(inputs)), output_names_(std::move(outputs)) {}
  ~OrtInferer() override {
    api_.ReleaseSession(session_);
    api_.ReleaseMemoryInfo(memory_);
  }
  OrtInferer(const OrtInferer&) = delete;
  OrtInferer& operator=(const OrtInferer&) = delete;

  // Runs one step of the model: copies both spans into the member buffers, wraps them and the
  // sample rate as tensors, runs the session and copies the results out. The recurrent state is
  // not kept between calls. The caller gets the next state in the result and passes it back with
  // the following block.
  Result<Inference> infer(std::span<const float> input, std::span<const float> state) override {
    if (input.size() != kInput)
      return Err(fmt::format("VAD input length mismatch: expected {}, got {}", kInput, input.size()));
    if (state.size() != kState)
      return Err(fmt::format("VAD state length mismatch: expected {}, got {}", kState, state.size()));
    std::copy(input.begin(), input.end(), input_.begin());
    std::copy(state.begin(), state.end(), state_.begin());
    // The rate tensor below borrows this local variable, so it has to stay in scope until Run has
    // returned.
    std::int64_t rate = kSampleRate;

    const ValueRelease release{&api_};
    const std::int64_t input_shape[] = {1, static_cast<std::int64_t>(kInput)};
    // The state tensor holds 2 * 1 * 128 = 256 floats, and the byte size passed with it must cover
    // that many.
    const std::int64_t state_shape[] = {2, 1, 128};
    OrtValue* raw = nullptr;
    // ORT does not copy the data here; the tensor refers to `input_`. That is why the spans are
    // first copied into members that ORT may address as mutable memory.
    if (auto* st = api_.CreateTensorWithDataAsOrtValue(memory_, input_.data(), sizeof(float) * kInput, input_shape, 2,
                                                       ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw))
      return Err(fmt::format("Input value error: {}", take_message(api_, st)));
    ValuePtr input_value(raw, release);
    raw = nullptr;
    // A null shape with zero dimensions makes the rate a scalar, not a vector of length one.
    if (auto* st = api_.CreateTensorWithDataAsOrtValue(memory_, &rate, sizeof rate, nullptr, 0,
                                                       ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &raw))
      return Err(fmt::format("SR value error: {}", take_message(api_, st)));
    ValuePtr rate_value(raw, release);
    raw = nullptr;
    if (auto* st = api_.CreateTensorWithDataAsOrtValue(memory_, state_.data(), sizeof(float) * kState, state_shape, 3,
                                                       ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw))
      return Err(fmt::format("State value error: {}", take_message(api_, st)));
    ValuePtr state_value(raw, release);

    const char* in_names[] = {input_names_[0].c_str(), input_names_[1].c_str(), input_names_[2].c_str()};
    const char* out_names[] = {output_names_[0].c_str(), output_names_[1].c_str()};
    // These values pair with `in_names` by position: audio, state, rate. The names come from the
    // model's own first three inputs, so a model that lists them in another order would receive
    // the wrong tensors.
    const OrtValue* inputs[] = {input_value.get(), state_value.get(), rate_value.get()};
    // Null entries ask ORT to allocate the outputs itself, so the caller has to release them.
    OrtValue* outputs[] = {nullptr, nullptr};
    if (auto* st = api_.Run(session_, nullptr, in_names, inputs, 3, out_names, 2, outputs))
      return Err(fmt::format("VAD inference error: {}", take_message(api_, st)));
    // Both outputs get an owner before either is read, so an early return for a bad probability
    // also releases the state.
    ValuePtr prob_out(outputs[0], release);
    ValuePtr state_out(outputs[1], release);

    Inference out;
    auto prob = read_floats(prob_out.get());
    if (!prob) return Err(fmt::format("Output extract error: {}", prob.error()));
    // An empty output tensor counts as probability 0, that is, as no speech.
    out.probability = prob->empty() ? 0.0f : prob->front();
    auto next = read_floats(state_out.get());
    if (!next) return Err(fmt::format("State extract error: {}", next.error()));
    // A state of another size keeps the one passed in.
    if (next->size() == kState) std::copy(next->begin(), next->end(), out.state.begin());
    else std::copy(state.begin(), state.end(), out.state.begin());
    return out;
  }

 private:
  // Gives a view of a tensor's floats without copying. The span points into memory owned by
  // `value`, so it is valid only while that value lives; infer copies what it needs before its
  // ValuePtrs go out of scope.
  Result<std::span<const float>> read_floats(OrtValue* value) {
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (auto* st = api_.GetTensorTypeAndShape(value, &info)) return Err(take_message(api_, st));
    ONNXTensorElementDataType type{};
    std::size_t count = 0;
    OrtStatus* st = api_.GetTensorElementType(info, &type);
    if (!st) st = api_.GetTensorShapeElementCount(info, &count);
    // The shape info is released before the status is examined, so the failure path does not leak
    // it.
    api_.ReleaseTensorTypeAndShapeInfo(info);
    if (st) return Err(take_message(api_, st));
    // The data pointer is untyped, so the element type has to be confirmed before the cast to
    // float.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return Err("the output is not a float tensor");
    void* data = nullptr;
    if (auto* s = api_.GetTensorMutableData(value, &data)) return Err(take_message(api_, s));
    return std::span<const float>(static_cast<const float*>(data), count);
  }

  const OrtApi& api_;
  OrtSession* session_;
  OrtMemoryInfo* memory_;
  // Names in model order: inputs 0, 1 and 2 take audio, state and rate; outputs 0 and 1 give the
  // probability and the next state.
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  std::array<float, kInput> input_{};
  std::array<float, kState> state_{};
};

// Starts in two stages. init_runtime loads the shared library once; the model session is created
// later, on the first lease, and then shared by all leases one at a time.
class OrtEngine final : public VadEngine {
 public:
  // Concurrent callers wait in call_once until the single load attempt has ended, so each sees its
  // final result. A failed load is not tried again, but every later call reports the detector as
  // unavailable again.
  void init_runtime() override {
    std::call_once(once_, [this] { initialized_.store(load_runtime(), std::memory_order_release); });
    if (initialized_.load(std::memory_order_acquire)) return;
    LOG_INFO("VAD will be disabled (all audio passes through)");
    note_unavailable("ONNX Runtime not available");
  }

  // The session mutex is locked here and leaves with the lease, so the borrower keeps exclusive
  // use of the inferer until that lock is released. On failure the lease carries an error and its
  // inferer is not set; the lock is held in that case too.
  SessionLease lease_session() override {
    SessionLease lease;
    lease.lock = std::unique_lock(session_mu_);
    if (auto st = ensure_session(); !st) lease.error = st.error();
    else lease.inferer = inferer_.get();
    return lease;
  }

 private:
  // Finds the library, opens it and asks it for the API table. Returns false at the first step
  // that fails, after logging the reason, and sets `runtime_.api` only once the table is known to
  // be usable.
  bool load_runtime() {
    auto candidates = runtime_library_candidates(executable_dir(), built_install_prefix());
    auto path = first_existing(candidates);
    if (!path) {
      LOG_WARN("ONNX Runtime library not found, VAD disabled");
      return false;
    }
    LOG_INFO("Loading ONNX Runtime from: {}", quoted(*path));
    void* lib = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      LOG_WARN("Failed to load ONNX Runtime: {}", why ? why : "dlopen failed");
      return false;
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto get_base = reinterpret_cast<GetApiBase>(::dlsym(lib, "OrtGetApiBase"));
    const OrtApiBase* base = get_base ? get_base() : nullptr;
    if (!base) {
      LOG_WARN("Failed to load ONNX Runtime: {}", "OrtGetApiBase not found in the library");
      ::dlclose(lib);
      return false;
    }
    // GetApi returns null when the library does not know the requested version, which is how a
    // runtime older than 1.17 is detected.
    const OrtApi* api = base->GetApi(kRequiredApi);
    if (!api) {
      LOG_WARN("Failed to load ONNX Runtime: version {} is older than 1.17", base->GetVersionString());
      ::dlclose(lib);
      return false;
    }
    // The library stays loaded for the rest of the process, as does the environment.
    runtime_.api = api;
    OrtEnv* env = nullptr;
    // A failure here still counts as a loaded runtime: `env` stays null, and the first attempt to
    // load the model reports the error.
    if (auto* st = api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "tavrine", &env)) api->ReleaseStatus(st);
    runtime_.env = env;
    LOG_INFO("ONNX Runtime initialized successfully");
    return true;
  }

  // Must run with `session_mu_` held, since it tests and fills `inferer_`. An existing session
  // returns at once, and a model that failed to load is not tried again in this process. A missing
  // runtime is reported without setting that permanent flag.
  Status ensure_session() {
    if (inferer_) return {};
    if (model_load_failed_.load()) {
      LOG_DEBUG("VAD model previously failed to load; not retrying");
      return Err("VAD model failed to load earlier this run");
    }
    if (!initialized_.load(std::memory_order_acquire)) return Err("ONNX Runtime not available");
    auto candidates = model_candidates(executable_dir(), built_install_prefix());
    // When no candidate exists, the first one is still tried, so the load error names a concrete
    // path. The candidate list must not be empty.
    std::filesystem::path path = first_existing(candidates).value_or(candidates.front());
    LOG_INFO("Loading Silero VAD model from: {}", quoted(path));
    auto loaded = load_session(path);
    if (!loaded) {
      const std::string& m = loaded.error();
      LOG_ERROR("VAD model load failed, giving up for this run: {}", m);
      model_load_failed_.store(true);
      note_unavailable(m);
      return Err(m);
    }
    inferer_ = std::move(*loaded);
    return {};
  }

  // Builds a session from the model file and reads the tensor names that infer needs. Options and
  // session sit in unique_ptrs, so each early return releases what was created before it.
  Result<std::unique_ptr<OrtInferer>> load_session(const std::filesystem::path& path) {
    const OrtApi& api = *runtime_.api;
    if (!runtime_.env) return Err("ORT SessionBuilder error: the runtime environment could not be created");
    OrtSessionOptions* raw_opts = nullptr;
    if (auto* st = api.CreateSessionOptions(&raw_opts))
      return Err(fmt::format("ORT SessionBuilder error: {}", take_message(api, st)));
    std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> opts(raw_opts, api.ReleaseSessionOptions);
    if (auto* st = api.SetSessionGraphOptimizationLevel(opts.get(),
                                                        static_cast<GraphOptimizationLevel>(kGraphOptimizationLevel)))
      return Err(fmt::format("ORT optimization error: {}", take_message(api, st)));
    // One intra-op thread keeps the work on the calling thread instead of a pool.
    if (auto* st = api.SetIntraOpNumThreads(opts.get(), 1))
      return Err(fmt::format("ORT thread error: {}", take_message(api, st)));
    OrtSession* raw_session = nullptr;
    if (auto* st = api.CreateSession(runtime_.env, path.c_str(), opts.get(), &raw_session))
      return Err(fmt::format("Failed to load VAD model {}: {}", quoted(path), take_message(api, st)));
    std::unique_ptr<OrtSession, void (*)(OrtSession*)> session(raw_session, api.ReleaseSession);

    auto fail = [&](const std::string& why) -> Err {
      return Err(fmt::format("Failed to load VAD model {}: {}", quoted(path), why));
    };
    std::size_t n_in = 0, n_out = 0;
    if (auto* st = api.SessionGetInputCount(session.get(), &n_in)) return fail(take_message(api, st));
    if (auto* st = api.SessionGetOutputCount(session.get(), &n_out)) return fail(take_message(api, st));
    // infer uses the first three inputs and first two outputs by index, so the counts are checked
    // before those names are requested.
    if (n_in < 3 || n_out < 2)
      return fail(fmt::format("the model has {} inputs and {} outputs, needs 3 and 2", n_in, n_out));
    OrtAllocator* alloc = nullptr;
    if (auto* st = api.GetAllocatorWithDefaultOptions(&alloc)) return fail(take_message(api, st));
    // The name is allocated by ORT, so it is copied and then returned to the same allocator.
    // AllocatorFree can itself yield a status, which needs releasing although the failure is
    // ignored.
    auto name_of = [&](bool input, std::size_t i) -> Result<std::string> {
      char* name = nullptr;
      OrtStatus* st = input ? api.SessionGetInputName(session.get(), i, alloc, &name)
                            : api.SessionGetOutputName(session.get(), i, alloc, &name);
      if (st) return Err(take_message(api, st));
      std::string out = name;
      if (auto* freed = api.AllocatorFree(alloc, name)) api.ReleaseStatus(freed);
      return out;
    };
    std::vector<std::string> inputs, outputs;
    for (std::size_t i = 0; i < 3; ++i) {
      auto n = name_of(true, i);
      if (!n) return fail(n.error());
      inputs.push_back(*n);
    }
    for (std::size_t i = 0; i < 2; ++i) {
      auto n = name_of(false, i);
      if (!n) return fail(n.error());
      outputs.push_back(*n);
    }
    OrtMemoryInfo* memory = nullptr;
    if (auto* st = api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory))
      return fail(take_message(api, st));
    // From here the OrtInferer owns both the session and the memory description.
    return std::make_unique<OrtInferer>(api, session.release(), memory, std::move(inputs), std::move(outputs));
  }

  std::once_flag once_;
  // Written with release order after `runtime_` is filled and read with acquire order, so a thread
  // that sees true also sees the API table.
  std::atomic<bool> initialized_{false};
  Runtime runtime_;
  // Guards `inferer_` and also the inference itself, because it stays locked for the life of a
  // lease.
  std::mutex session_mu_;
  std::unique_ptr<OrtInferer> inferer_;
  std::atomic<bool> model_load_failed_{false};
};

}  // namespace

VadEngine& ort_engine() {
  static OrtEngine* engine = new OrtEngine();  // never destroyed: encoder threads may outlive main
  return *engine;
}

}  // namespace tavrine::audio::vad
