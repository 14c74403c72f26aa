/*
 * Runs a private pulseaudio child for the tests and controls it through the pactl command line.
 * The constructor writes a start-up script into the temporary folder, spawns the server on a Unix
 * socket there and polls until it answers; a failed spawn or a time-out leaves a text in error_.
 * add_pipe_source() loads a module that reads from a FIFO and keeps the write end in sources_,
 * feed() writes samples to that descriptor, and the destructor closes the descriptors before it
 * stops the child.
 */
#include "pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <thread>

#include "fixtures.h"

extern char** environ;

namespace tavrine::audio::test {

PulseServer::PulseServer() {
  std::filesystem::create_directories(dir_ / "run");
  std::filesystem::create_directories(dir_ / "home");
  // XDG_RUNTIME_DIR is meant to be accessible to its owner alone.
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  tavrine::test::write_all(dir_ / "default.pa",
                           fmt::format("load-module module-native-protocol-unix auth-anonymous=1 socket={}\n"
                                       "load-module module-null-sink sink_name=speaker rate=48000\n"
                                       "set-default-sink speaker\n",
                                       (dir_ / "run/native").string()));
  const std::string home = "HOME=" + (dir_ / "home").string();
  const std::string runtime = "XDG_RUNTIME_DIR=" + (dir_ / "run").string();
  const std::string script = (dir_ / "default.pa").string();
  const std::string log = (dir_ / "pulseaudio.log").string();
  // -n skips the system's own start-up script, so the modules named in default.pa are what gets
  // loaded.
  std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                   "--disallow-exit", "--use-pid-file=no", "--log-target=file:" + log,
                                   "--log-level=warning", "-F", script};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn is done;
  // env_store and envp are tied in the same way.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child gets just these three variables, so audio settings in the caller's environment do
  // not reach it.
  std::vector<std::string> env_store = {home, runtime, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawnp returns the error number itself. Setting pid_ back to -1 makes running() false
  // and leaves the destructor no child to signal.
  if (int rc = posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()); rc != 0) {
    pid_ = -1;
    error_ = fmt::format("cannot start pulseaudio: {}", std::strerror(rc));
    return;
  }
  ::setenv("PULSE_SERVER", address().c_str(), 1);
  // The server is ready once it answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (run(fmt::format("PULSE_SERVER={} pactl info", address())).status == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "pulseaudio did not answer: " + tavrine::test::read_all(log);
}

PulseServer::~PulseServer() {
  for (auto& s : sources_)
    if (s.fifo >= 0) ::close(s.fifo);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting for the child means it has ended before the members, dir_ with its socket and log
    // among them, are destroyed.
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::string PulseServer::address() const { return "unix:" + (dir_ / "run/native").string(); }

std::string PulseServer::pactl(const std::string& args) const {
  // Failure travels inside the string: callers test for the "ERROR" prefix.
  auto r = run(fmt::format("PULSE_SERVER={} pactl {}", address(), args));
  return r.status == 0 ? r.output : "ERROR " + r.output;
}

PulseServer::PipeSource PulseServer::add_pipe_source(const std::string& name, const std::string& description, int rate,
                                                     int channels) {
  PipeSource s;
  const auto fifo = dir_ / (name + ".fifo");
  // The module makes the FIFO itself.
  auto out = pactl(fmt::format("load-module module-pipe-source source_name={} file={} format=float32le rate={} "
                               "channels={} source_properties=device.description={}",
                               name, fifo.string(), rate, channels, description));
  // On failure both fields are still -1, which is what the tests check through module.
  if (out.starts_with("ERROR")) return s;
  // pactl answers load-module with the index of the new module, which unload() needs later.
  s.module = std::atoi(out.c_str());
  // Opening a FIFO for writing blocks until a reader has it open, so this must follow the loading
  // of the module.
  s.fifo = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  sources_.push_back(s);
  return s;
}

void PulseServer::unload(PipeSource& source) {
  // The FIFO's descriptor stays open here; the copy in sources_ lets the destructor close it.
  pactl(fmt::format("unload-module {}", source.module));
  source.module = -1;
}

bool PulseServer::set_default_source(const std::string& name) {
  return !pactl("set-default-source " + name).starts_with("ERROR");
}

void PulseServer::feed(const PipeSource& source, std::span<const float> samples) {
  const char* p = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size_bytes();
  // A write to a pipe can take fewer bytes than asked and blocks while the pipe is full, so the
  // loop advances by what was accepted.
  while (left > 0) {
    ssize_t n = ::write(source.fifo, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tavrine::audio::test
