#include "base/url_opener.h"

#include <sys/wait.h>

#include <string>
#include <utility>

#include "base/log.h"

namespace tavrine {
namespace {
constexpr auto kLogTarget = "tavrine_lib::opener";
}  // namespace

Status XdgOpenOpener::open(std::string_view url) {
  auto started = spawn_detached({"xdg-open", std::string(url)}, [observer = on_exit_](int status) {
    // xdg-open answers after handing the address over, so a failure shows only here.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      LOG_WARN("xdg-open exited with status {}", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      LOG_WARN("xdg-open was killed by signal {}", WTERMSIG(status));
    }
    if (observer) observer(status);
  });
  if (!started.ok()) return Err(started.error());
  return {};
}

UrlOpener& system_url_opener() {
  static XdgOpenOpener opener;
  return opener;
}

}  // namespace tavrine
