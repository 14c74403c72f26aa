/*
 * Builds a TOML document by appending each table header and key line to one buffer in call order.
 * Keys belong to the table started last, so a table's values must follow its header. Invalid text
 * does not stop the writing: the first problem is remembered, later calls go on appending, and
 * finish() then returns that error in place of the document.
 */
#include "account/toml_writer.h"

#include <fmt/format.h>

#include <cmath>

namespace tavrine {
namespace {

// An empty name is legal in TOML only when quoted, so it is not bare.
bool is_bare_key(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A basic string: quotes, backslashes, control characters and DEL must be escaped.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else out += ch;
    }
  }
  out += '"';
}

void append_key(std::string& out, std::string_view name) {
  if (is_bare_key(name)) out += name;
  else append_quoted(out, name);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t min;
    // `min` is the smallest code point that needs this length; the check after the loop uses it to
    // catch overlong forms.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    else return false;
    // Keeps the loop below from reading past the end when the text stops inside a sequence.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // C0 AF decodes to 0x2F, below the two-byte minimum of 0x80, and is refused as overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void TomlWriter::table(std::string_view name) {
  if (!out_.empty()) out_ += '\n';
  if (error_.empty() && !is_valid_utf8(name)) error_ = "table name is not valid UTF-8";
  out_ += '[';
  append_key(out_, name);
  out_ += "]\n";
}

void TomlWriter::array_table(std::string_view name) {
  if (!out_.empty()) out_ += '\n';
  if (error_.empty() && !is_valid_utf8(name)) error_ = "table name is not valid UTF-8";
  out_ += "[[";
  append_key(out_, name);
  out_ += "]]\n";
}

void TomlWriter::key(std::string_view name) {
  if (error_.empty() && !is_valid_utf8(name)) error_ = "key is not valid UTF-8";
  append_key(out_, name);
  out_ += " = ";
}

void TomlWriter::string(std::string_view name, std::string_view value) {
  // Checked before key() runs, so when both name and value are invalid, the value's error is the
  // one kept.
  if (error_.empty() && !is_valid_utf8(value))
    error_ = fmt::format("the value of {} is not valid UTF-8", name);
  key(name);
  append_quoted(out_, value);
  out_ += '\n';
}

void TomlWriter::boolean(std::string_view name, bool value) {
  key(name);
  out_ += value ? "true\n" : "false\n";
}

void TomlWriter::integer(std::string_view name, std::int64_t value) {
  key(name);
  out_ += fmt::format("{}\n", value);
}

void TomlWriter::floating(std::string_view name, double value) {
  key(name);
  if (std::isnan(value)) {
    // NaN compares false with everything, so its sign has to come from signbit.
    out_ += std::signbit(value) ? "-nan\n" : "nan\n";
    return;
  }
  if (std::isinf(value)) {
    out_ += value < 0 ? "-inf\n" : "inf\n";
    return;
  }
  // The shortest form that reads back as the same double; "100" would read as an integer.
  std::string text = fmt::format("{}", value);
  // 100 prints as "100" and gets ".0"; 1e+20 already reads as a float through its exponent.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out_ += text;
  out_ += '\n';
}

Result<std::string> TomlWriter::finish() && {
  // Callable only on an rvalue, because the buffer is moved out and the writer is spent
  // afterwards.
  if (!error_.empty()) return Err(error_);
  return std::move(out_);
}

}  // namespace tavrine
