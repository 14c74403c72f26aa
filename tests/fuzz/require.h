#pragma once
// A property a fuzz target checks: a failure aborts, which the fuzzer reports with its input.
#include <cstdlib>

namespace tavrine::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace tavrine::fuzz
