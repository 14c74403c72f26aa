#pragma once
// The end of a suite's main that drives the real shell: the shell made from `config` into
// `slot` and started, the tests run, and the shell gone again before the caller tears down
// what the tests used.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "shell/linux/gtk_app.h"

namespace tavrine::test {

inline int run_tests_with_shell(shell::ShellConfig config, std::unique_ptr<shell::GtkAppHandle>& slot) {
  auto app = shell::GtkAppHandle::create(std::move(config));
  if (!app.ok()) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  slot = std::move(*app);
  slot->start();
  const int status = RUN_ALL_TESTS();
  slot.reset();
  return status;
}

}  // namespace tavrine::test
