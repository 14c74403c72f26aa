#pragma once
// Opening an address with the desktop's handler for it (the browser for http and https).
#include <string_view>

#include "base/process.h"
#include "base/result.h"

namespace tavrine {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Succeeds once the handler has been started; does not wait for it.
  virtual Status open(std::string_view url) = 0;
};

// Starts `xdg-open <url>` without a shell. The address is never logged: it may carry a
// sign-in nonce.
class XdgOpenOpener : public UrlOpener {
 public:
  // `on_exit`, when given, also sees each xdg-open's wait status after it has been reaped.
  explicit XdgOpenOpener(ExitHandler on_exit = {}) : on_exit_(std::move(on_exit)) {}
  Status open(std::string_view url) override;

 private:
  ExitHandler on_exit_;
};

// The process-wide xdg-open opener.
UrlOpener& system_url_opener();

}  // namespace tavrine
