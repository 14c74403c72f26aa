#pragma once
// A TOML writer that keeps the order in which keys are given. toml++ sorts the keys of a
// table on output, and our files are written in a fixed, readable order.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrine {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

class TomlWriter {
 public:
  // Starts `[name]`; tables after the first are set off by an empty line.
  void table(std::string_view name);
  // Starts one more `[[name]]` element of an array of tables, set off like a table.
  void array_table(std::string_view name);
  void string(std::string_view key, std::string_view value);
  void boolean(std::string_view key, bool value);
  void integer(std::string_view key, std::int64_t value);
  // Always written so that a reader sees a float, never an integer (100 -> 100.0).
  void floating(std::string_view key, double value);

  // The document, or the first problem met: TOML can only hold UTF-8 text, and a string that
  // is not would make the whole file unreadable.
  Result<std::string> finish() &&;

 private:
  void key(std::string_view name);

  std::string out_;
  std::string error_;
};

}  // namespace tavrine
