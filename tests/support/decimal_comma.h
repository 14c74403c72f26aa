#pragma once
// The decimal-comma locale GTK leaves a German user's process in, for the scope's lifetime.
#include <string>

namespace tavrine::test {

inline constexpr const char* kDecimalCommaLocale = "de_DE.UTF-8";

// Sets LC_NUMERIC to de_DE.UTF-8 and restores the previous one after. `active()` is false
// when the locale is not installed (scripts/setup generates it).
class DecimalCommaLocale {
 public:
  DecimalCommaLocale();
  ~DecimalCommaLocale();
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;
  bool active() const { return active_; }

 private:
  std::string previous_;
  bool active_ = false;
};

}  // namespace tavrine::test
