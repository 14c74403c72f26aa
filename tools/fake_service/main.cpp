// The service stand-in as a program: serves 127.0.0.1 until SIGINT or SIGTERM.
//   fake_service [--port N] [--transcript TEXT] [--token T] [--email E] [--plan P] [--model M]
//   [--update-dir DIR]: offer DIR/manifest.json and DIR's package (made by scripts/package
//   with --url-base http://127.0.0.1:<port>/update) at /update/…; [--update-chunked] sends the
//   package without Content-Length.
// It prints "fake_service listening on http://127.0.0.1:<port>" once it accepts connections.
// GET /_fake/requests lists what arrived; POST /_fake/script, /_fake/gate and /_fake/reset
// change how it answers.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "fake_service.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: fake_service [--port N] [--transcript TEXT] [--token T] [--email E] [--plan P] "
               "[--model M] [--origin ORIGIN] [--update-dir DIR] [--update-chunked]\n");
  return 2;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The manifest and the one package of a folder that scripts/package filled.
bool load_update_dir(const std::filesystem::path& dir, tavrine::fake::UpdateRelease& release) {
  release.manifest = slurp(dir / "manifest.json");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".tar.gz") == 0) {
      release.package_path = "/update/" + name;
      release.package = slurp(entry.path());
    }
  }
  return !release.manifest.empty() && !release.package.empty();
}

}  // namespace

int main(int argc, char** argv) {
  tavrine::fake::Options options;
  options.admin_endpoints = true;
  std::optional<tavrine::fake::UpdateRelease> update;
  bool chunked = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--update-chunked") {
      chunked = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<int>(port);
    } else if (arg == "--transcript") {
      options.transcript = value;
    } else if (arg == "--token") {
      options.token = value;
    } else if (arg == "--email") {
      options.email = value;
    } else if (arg == "--plan") {
      options.plan = value;
    } else if (arg == "--model") {
      options.model = value;
    } else if (arg == "--origin") {
      options.page_origin = value;
    } else if (arg == "--update-dir") {
      update.emplace();
      if (!load_update_dir(value, *update)) {
        std::fprintf(stderr, "fake_service: no manifest.json and package in %s\n", value.c_str());
        return 2;
      }
    } else {
      return usage();
    }
  }

  // Block the stop signals in every thread, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    tavrine::fake::FakeService service(options);
    if (update) {
      update->chunked = chunked;
      service.set_update(*update);
    }
    std::printf("fake_service listening on %s\n", service.base_url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    service.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_service: %s\n", e.what());
    return 1;
  }
  return 0;
}
