// The service stand-in as a program: serves 127.0.0.1 until SIGINT or SIGTERM.
//   fake_service [--port N] [--transcript TEXT] [--token T] [--email E] [--plan P] [--model M]
// It prints "fake_service listening on http://127.0.0.1:<port>" once it accepts connections.
// GET /_fake/requests lists what arrived; POST /_fake/script, /_fake/gate and /_fake/reset
// change how it answers.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "fake_service.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: fake_service [--port N] [--transcript TEXT] [--token T] [--email E] [--plan P] "
               "[--model M] [--origin ORIGIN]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tavrine::fake::Options options;
  options.admin_endpoints = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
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
