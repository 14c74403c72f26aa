#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url_opener.h"

namespace tavrine::test {

// Records every address it is asked to open; fails with `failure` when that is set.
class FakeUrlOpener : public UrlOpener {
 public:
  Status open(std::string_view url) override {
    urls.emplace_back(url);
    if (failure) return Err(*failure);
    return {};
  }

  std::vector<std::string> urls;
  std::optional<std::string> failure;
};

}  // namespace tavrine::test
