// Feeds arbitrary bytes to the transcript-line reader, both as one line and as a whole file.
// Whatever it accepts must survive a write and a read unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/transcript_log.h"
#include "base/handle.h"

namespace {
namespace tl = tavrine::transcript_log;

void check_round_trip(const tavrine::TranscriptEntry& entry) {
  auto line = tl::format_line(entry);
  if (!line.ok()) std::abort();  // everything the reader accepts is writable
  auto again = tl::parse_line(*line);
  if (!again || !(*again == entry)) std::abort();
  auto line2 = tl::format_line(*again);
  if (!line2.ok() || *line2 != *line) std::abort();  // the written form is canonical
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto entry = tl::parse_line(input)) check_round_trip(*entry);

  tavrine::UniqueFd fd(::memfd_create("transcripts", MFD_CLOEXEC));
  if (!fd.valid()) return 0;
  for (std::string_view rest = input; !rest.empty();) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n <= 0) return 0;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::lseek(fd.get(), 0, SEEK_SET);
  auto read = tl::read_entries_from(fd.get(), std::nullopt);
  if (read.error) std::abort();
  std::size_t lines = 1;
  for (char c : input) lines += c == '\n';
  if (read.entries.size() > lines) std::abort();
  for (const auto& e : read.entries) check_round_trip(e);
  return 0;
}
