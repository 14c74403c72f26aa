#include "account/transcript_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "account/email_scope.h"
#include "account/session.h"
#include "base/fs.h"
#include "base/handle.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace tavrine::transcript_log {
namespace {
constexpr auto kLogTarget = "tavrine_lib::transcript_log";

constexpr std::size_t kReadBufferBytes = 8 * 1024;
// No dictation comes near this; a longer line is damage, and holding it would only risk
// running out of memory.
constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;
constexpr std::uint64_t kDayMs = 86'400'000;

// Orders appends with one another and with the prune's read-and-replace, so an entry
// appended meanwhile is neither torn nor lost.
std::mutex& file_mutex() {
  static std::mutex mu;
  return mu;
}

std::string sys_error(int err) { return std::strerror(err); }

Status make_dirs() {
  // Either folder may be a link of the user's to where they keep their files.
  if (auto st = fs::ensure_private_dir(paths::product_dir(), fs::Links::FollowOwn); !st) return st;
  return fs::ensure_private_dir(transcripts_dir(), fs::Links::FollowOwn);
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(sys_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Builds one entry from parser events. Only the top-level object's members are looked at;
// anything nested inside an unknown member is skipped.
class EntryReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool complete() const { return done_ && has_ts_ && has_lang_ && has_model_ && has_text_; }
  TranscriptEntry take() { return std::move(entry_); }

  bool null() override { return value(Kind::Null, 0); }
  bool boolean(bool) override { return value(Kind::Other, 0); }
  bool number_integer(number_integer_t v) override {
    return v >= 0 ? value(Kind::Unsigned, static_cast<std::uint64_t>(v)) : value(Kind::Other, 0);
  }
  bool number_unsigned(number_unsigned_t v) override { return value(Kind::Unsigned, v); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Other, 0); }
  bool string(string_t& s) override {
    if (depth_ != 1) return value(Kind::Other, 0);
    std::string* target = field_ == Field::Lang ? &entry_.lang
                          : field_ == Field::Model ? &entry_.model
                          : field_ == Field::Text ? &entry_.text
                                                  : nullptr;
    if (target) *target = std::move(s);
    return value(Kind::String, 0);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (done_) return false;
    if (depth_ == 1 && field_ != Field::Unknown) return false;
    ++depth_;
    return true;
  }
  bool end_object() override {
    if (--depth_ == 0) done_ = true;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || (depth_ == 1 && field_ != Field::Unknown)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    if (!seen_.insert(k).second) return false;  // a key given twice spoils the line
    field_ = k == "ts"               ? Field::Ts
             : k == "lang"           ? Field::Lang
             : k == "model"          ? Field::Model
             : k == "text"           ? Field::Text
             : k == "total_ms"       ? Field::TotalMs
             : k == "stt_latency_ms" ? Field::SttLatencyMs
                                     : Field::Unknown;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Field { Unknown, Ts, Lang, Model, Text, TotalMs, SttLatencyMs };
  enum class Kind { Null, Unsigned, String, Other };

  bool value(Kind kind, std::uint64_t number) {
    if (depth_ == 0) return false;  // the line must be an object
    if (depth_ > 1) return true;
    switch (field_) {
      case Field::Unknown: return true;
      case Field::Ts:
        entry_.ts = number;
        return has_ts_ = kind == Kind::Unsigned;
      case Field::Lang: return has_lang_ = kind == Kind::String;
      case Field::Model: return has_model_ = kind == Kind::String;
      case Field::Text: return has_text_ = kind == Kind::String;
      case Field::TotalMs: return optional(kind, number, entry_.total_ms);
      case Field::SttLatencyMs: return optional(kind, number, entry_.stt_latency_ms);
    }
    return false;
  }
  static bool optional(Kind kind, std::uint64_t number, std::optional<std::uint64_t>& out) {
    if (kind == Kind::Null) out.reset();
    else if (kind == Kind::Unsigned) out = number;
    else return false;
    return true;
  }

  TranscriptEntry entry_;
  std::set<std::string> seen_;
  Field field_ = Field::Unknown;
  int depth_ = 0;
  bool done_ = false;
  bool has_ts_ = false, has_lang_ = false, has_model_ = false, has_text_ = false;
};

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// ---- the canonical form, read without the general parser ---------------------------------
// Nearly every line of a log is exactly as `format_line` wrote it. Reading that form directly
// is many times faster than the general parser, which matters for a log of hundreds of
// megabytes; any other line goes through the general parser.

struct CanonicalLine {
  std::uint64_t ts = 0;
  std::string_view lang, model, text;
  std::optional<std::uint64_t> total_ms, stt_latency_ms;

  TranscriptEntry entry() const {
    return {ts, std::string(lang), std::string(model), std::string(text), total_ms, stt_latency_ms};
  }
};

bool eat(std::string_view& s, std::string_view literal) {
  if (!s.starts_with(literal)) return false;
  s.remove_prefix(literal.size());
  return true;
}

// A number as the writer prints it: digits, no leading zero.
bool eat_number(std::string_view& s, std::uint64_t& out) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0 || (n > 1 && s[0] == '0')) return false;
  auto [end, err] = std::from_chars(s.data(), s.data() + n, out);
  if (err != std::errc() || end != s.data() + n) return false;
  s.remove_prefix(n);
  return true;
}

// The rest of a string whose opening quote is eaten; the writer escapes nothing else than a
// quote, a backslash and control characters, so a string with neither is taken as it stands.
bool eat_string(std::string_view& s, std::string_view& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      out = s.substr(0, i);
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' || c < 0x20) return false;
  }
  return false;
}

// `line` (valid UTF-8) when it is byte for byte what `format_line` writes.
std::optional<CanonicalLine> parse_canonical(std::string_view s) {
  CanonicalLine c;
  if (!eat(s, R"({"ts":)") || !eat_number(s, c.ts)) return std::nullopt;
  if (!eat(s, R"(,"lang":")") || !eat_string(s, c.lang)) return std::nullopt;
  if (!eat(s, R"(,"model":")") || !eat_string(s, c.model)) return std::nullopt;
  if (!eat(s, R"(,"text":")") || !eat_string(s, c.text)) return std::nullopt;
  std::uint64_t n = 0;
  if (eat(s, R"(,"total_ms":)")) {
    if (!eat_number(s, n)) return std::nullopt;
    c.total_ms = n;
  }
  if (eat(s, R"(,"stt_latency_ms":)")) {
    if (!eat_number(s, n)) return std::nullopt;
    c.stt_latency_ms = n;
  }
  if (s != "}") return std::nullopt;
  return c;
}

// One line of the file without its line feed: an entry (read without copying when it has the
// canonical form), blank, or damaged.
struct Line {
  std::optional<CanonicalLine> canonical;
  std::optional<TranscriptEntry> other;  // an entry in any other form
  bool damaged = false;

  bool is_entry() const { return canonical || other; }
  std::uint64_t ts() const { return canonical ? canonical->ts : other->ts; }
  TranscriptEntry entry() && { return canonical ? canonical->entry() : std::move(*other); }
};

Line classify(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  Line out;
  if (!utf8::is_valid(line)) {
    out.damaged = true;
  } else if (!(out.canonical = parse_canonical(line))) {
    out.other = parse_line(line);
    out.damaged = !out.other && !blank(line);
  }
  return out;
}

void take_line(std::string_view line, std::optional<std::uint64_t> since, ReadOutcome& out) {
  auto l = classify(line);
  if (l.damaged) ++out.damaged_lines;
  if (!l.is_entry()) return;
  ++out.entry_lines;
  if (since && l.ts() < *since) return;
  out.entries.push_back(std::move(l).entry());
}

// Calls `visit(line, overlong)` for every line in file order (the last one needs no line
// feed); an overlong line comes without its text. Stops when `visit` answers false. Answers
// the read error that ended the reading early, if one did.
template <class Visit>
std::optional<std::string> for_each_line(int fd, Visit&& visit) {
  std::array<char, kReadBufferBytes> buf;
  std::string line;
  bool overlong = false;  // dropping the rest of a line that grew past the limit
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A failing device tends to fail at the same place again: stop rather than spin.
      return sys_error(errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      auto segment = chunk.substr(0, nl);
      if (!overlong) {
        if (line.size() + segment.size() > kMaxLineBytes) {
          overlong = true;
          line.clear();
        } else {
          line.append(segment);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!visit(std::string_view(line), overlong)) return std::nullopt;
      line.clear();
      overlong = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (overlong || !line.empty()) visit(std::string_view(line), overlong);
  return std::nullopt;
}

std::filesystem::path scoped_path(std::string_view email) {
  return transcripts_dir() / fmt::format("transcripts-{}.jsonl", email_scope(email));
}

bool metadata(const std::filesystem::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

// Opens the log file without ever waiting on a FIFO or a device put in its place; such a
// file is named in the log, since it silently stops every entry from being kept.
fs::OpenedFile open_log(const std::filesystem::path& path, int flags) {
  auto opened = fs::open_regular(path, flags, 0600);
  if (opened.failure == fs::OpenedFile::Failure::NotRegular) LOG_WARN("Transcript log unusable: {}", opened.error);
  return opened;
}

}  // namespace

std::filesystem::path transcripts_dir() { return paths::product_dir() / "transcripts"; }

std::filesystem::path transcripts_path() {
  if (auto email = session::load_email()) return scoped_path(*email);
  return transcripts_dir() / "transcripts.jsonl";
}

std::uint64_t now_ms(const Clock& clock) { return unix_ms(clock.wall_now()); }

nlohmann::ordered_json to_json(const TranscriptEntry& entry) {
  nlohmann::ordered_json j;
  j["ts"] = entry.ts;
  j["lang"] = entry.lang;
  j["model"] = entry.model;
  j["text"] = entry.text;
  if (entry.total_ms) j["total_ms"] = *entry.total_ms;
  if (entry.stt_latency_ms) j["stt_latency_ms"] = *entry.stt_latency_ms;
  return j;
}

Result<std::string> format_line(const TranscriptEntry& entry) {
  const auto j = to_json(entry);
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
}

std::optional<TranscriptEntry> parse_line(std::string_view line) {
  EntryReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(line.begin(), line.end(), &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!ok || !reader.complete()) return std::nullopt;
  return reader.take();
}

ReadOutcome read_entries_from(int fd, std::optional<std::uint64_t> since) {
  ReadOutcome out;
  out.error = for_each_line(fd, [&](std::string_view line, bool overlong) {
    if (overlong) ++out.damaged_lines;
    else take_line(line, since, out);
    return true;
  });
  return out;
}

std::vector<TranscriptEntry> read_last_entries(int fd, std::optional<std::uint64_t> since, std::size_t max_count,
                                               std::size_t block_bytes) {
  std::vector<TranscriptEntry> newest_first;
  struct stat st{};
  if (max_count == 0 || block_bytes == 0 || ::fstat(fd, &st) != 0) return {};
  // The line being gathered, in pieces from its end towards its start.
  std::vector<std::string> pieces;
  std::size_t gathered = 0;
  bool overlong = false;
  auto gather = [&](std::string_view piece) {
    if (overlong) return;
    if (gathered + piece.size() > kMaxLineBytes) {
      overlong = true;
      pieces.clear();
      return;
    }
    gathered += piece.size();
    pieces.emplace_back(piece);
  };
  // Ends the line gathered so far; false once enough entries are found.
  auto finish = [&] {
    bool more = true;
    if (!overlong) {
      std::string line;
      line.reserve(gathered);
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) line += *it;
      auto l = classify(line);
      if (l.is_entry() && (!since || l.ts() >= *since)) {
        newest_first.push_back(std::move(l).entry());
        more = newest_first.size() < max_count;
      }
    }
    pieces.clear();
    gathered = 0;
    overlong = false;
    return more;
  };

  std::vector<char> block(block_bytes);
  auto pos = static_cast<std::uint64_t>(st.st_size);
  bool more = true;
  while (more && pos > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, pos));
    pos -= n;
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, block.data() + got, n - got, static_cast<off_t>(pos + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got < n) {  // a read error or a file cut short meanwhile: keep what was found
      pieces.clear();
      overlong = true;
      break;
    }
    std::string_view chunk(block.data(), n);
    for (;;) {
      const auto nl = chunk.rfind('\n');
      if (nl == std::string_view::npos) {
        gather(chunk);
        break;
      }
      gather(chunk.substr(nl + 1));
      if (!(more = finish())) break;
      chunk = chunk.substr(0, nl);
    }
  }
  if (more && (overlong || gathered > 0)) finish();  // the first line of the file
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

std::vector<TranscriptEntry> read_recent_entries(std::optional<std::uint64_t> since, std::size_t max_count) {
  auto opened = open_log(transcripts_path(), O_RDONLY);
  if (!opened.ok()) return {};
  return read_last_entries(opened.fd.get(), since, max_count);
}

std::vector<TranscriptEntry> read_entries_inner(std::optional<std::uint64_t> since) {
  auto opened = open_log(transcripts_path(), O_RDONLY);
  if (!opened.ok()) return {};
  return read_entries_from(opened.fd.get(), since).entries;
}

void append_entry(const TranscriptEntry& entry) {
  auto fail = [](const std::string& error) { LOG_ERROR("Failed to append transcript log: {}", error); };
  if (auto st = make_dirs(); !st) return fail(fmt::format("mkdir: {}", st.error()));
  std::lock_guard lock(file_mutex());
  const auto path = transcripts_path();
  auto opened = open_log(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened.ok()) return fail(fmt::format("open: {}", opened.error));
  const UniqueFd& fd = opened.fd;
  auto line = format_line(entry);
  if (!line.ok()) return fail(fmt::format("json: {}", line.error()));
  line->push_back('\n');
  struct stat before{};
  const bool sized = ::fstat(fd.get(), &before) == 0;
  // One write of the whole line: a reader never sees half an entry.
  if (auto st = write_all(fd.get(), *line); !st) {
    // Cut a partly written line off again, or it would swallow the next entry.
    if (sized) (void)::ftruncate(fd.get(), before.st_size);
    return fail(fmt::format("write: {}", st.error()));
  }
}

void prune_old_entries(std::uint64_t days, const Clock& clock) {
  auto fail = [](const std::string& error) { LOG_ERROR("Failed to prune transcript log: {}", error); };
  // A link of the user's stays; the file it points to is what gets rewritten.
  const auto given = transcripts_path();
  const auto path = fs::write_target(given);
  struct stat st{};
  if (!metadata(path, st)) return;
  const std::uint64_t now = now_ms(clock);
  const std::uint64_t span = days > UINT64_MAX / kDayMs ? UINT64_MAX : days * kDayMs;
  const std::uint64_t cutoff = now > span ? now - span : 0;

  std::lock_guard lock(file_mutex());
  // A file that exists but cannot be read is kept as it is, never replaced by an empty one.
  auto in = open_log(given, O_RDONLY);
  if (!in.ok()) return fail(fmt::format("open: {}", in.error));
  if (auto made = make_dirs(); !made) return fail(fmt::format("mkdir: {}", made.error()));
  const std::string name = path.has_filename() ? path.filename().string() : "transcripts.jsonl";
  const auto tmp = path.parent_path() / fmt::format("{}.tmp.{}", name, ::getpid());
  auto drop_tmp = [&] { ::unlink(tmp.c_str()); };
  // A leftover of an interrupted prune is ours to replace; O_EXCL keeps a planted link out.
  drop_tmp();
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) {
    const int err = errno;
    drop_tmp();
    return fail(fmt::format("create tmp: {}", sys_error(err)));
  }
  auto give_up = [&](const std::string& error) {
    out.reset();
    drop_tmp();
    fail(error);
  };

  // Streamed: the kept lines go out in batches, so a large log never sits in memory whole.
  constexpr std::size_t kBatchBytes = 1u << 20;
  std::string batch;
  std::size_t entry_lines = 0, damaged_lines = 0;
  std::optional<std::string> failure;
  auto flush = [&] {
    if (auto written = write_all(out.get(), batch); !written) failure = fmt::format("write: {}", written.error());
    batch.clear();
  };
  auto read_error = for_each_line(in.fd.get(), [&](std::string_view text, bool overlong) {
    if (overlong) {
      ++damaged_lines;
      return true;
    }
    auto line = classify(text);
    if (line.damaged) ++damaged_lines;
    if (!line.is_entry()) return true;
    ++entry_lines;
    if (line.ts() < cutoff) return true;
    if (line.canonical) {
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      batch.append(text);
    } else {
      auto formatted = format_line(*line.other);
      if (!formatted.ok()) {
        failure = fmt::format("json: {}", formatted.error());
        return false;
      }
      batch.append(*formatted);
    }
    batch.push_back('\n');
    if (batch.size() >= kBatchBytes) flush();
    return !failure;
  });
  in.fd.reset();
  if (read_error) return give_up(fmt::format("read: {}", *read_error));
  if (failure) return give_up(*failure);
  if (entry_lines == 0 && damaged_lines > 0) {
    // Not one line is an entry: this is not a damaged log but something else (another
    // format, an encrypted copy). Emptying it would destroy it; keep it under another name.
    out.reset();
    drop_tmp();
    auto aside = fs::move_aside(path, ".unreadable");
    if (!aside.ok()) return fail(aside.error());
    LOG_WARN("Transcript log {:?} holds no entry that can be read; kept as {:?}", path.string(), aside->string());
    return;
  }
  flush();
  if (failure) return give_up(*failure);
  // Flushed before the rename, so a power loss leaves the old file or the whole new one.
  if (::fsync(out.get()) != 0) return give_up(fmt::format("fsync: {}", sys_error(errno)));
  out.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    drop_tmp();
    return fail(fmt::format("rename: {}", sys_error(err)));
  }
  UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

std::uint64_t log_size_bytes() {
  struct stat st{};
  if (!metadata(transcripts_path(), st)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void clear_log() {
  std::lock_guard lock(file_mutex());
  const auto path = transcripts_path();
  struct stat st{};
  if (!metadata(path, st)) return;
  ::unlink(fs::write_target(path).c_str());
}

std::mutex& log_lock() { return file_mutex(); }

void delete_transcripts_for_email(std::string_view email) {
  std::lock_guard lock(file_mutex());
  delete_transcripts_for_email_locked(email);
}

void delete_transcripts_for_email_locked(std::string_view email) {
  const auto path = scoped_path(email);
  struct stat st{};
  if (!metadata(path, st)) return;
  if (::unlink(fs::write_target(path).c_str()) == 0) {
    LOG_INFO("Transcripts deleted: {:?}", path.string());
  } else {
    LOG_WARN("Transcripts delete failed ({:?}): {}", path.string(), sys_error(errno));
  }
}

}  // namespace tavrine::transcript_log
