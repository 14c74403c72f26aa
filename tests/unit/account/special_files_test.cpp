// Files of the product folder that are not regular files: a FIFO, a folder or a link to a
// device in their place must never block the program and must be named in the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "account/config.h"
#include "account/dictionary.h"
#include "account/session.h"
#include "account/transcript_log.h"
#include "base/log.h"
#include "support/manual_spawner.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {
using namespace tavrine;

// One thing that can stand where a regular file is expected. The type is what lstat must still
// report after the use, which shows that the object was not replaced.
struct Kind {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;
  mode_t type;
};

// Each kind fails differently if opened carelessly: a FIFO makes a plain open for reading wait for
// a writer, a folder opens but cannot be read, and /dev/null reads as empty and swallows whatever
// is written.
const Kind kKinds[] = {
    {"FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, S_IFIFO},
    {"folder", [](const auto& p) { std::filesystem::create_directory(p); }, S_IFDIR},
    {"link to /dev/null", [](const auto& p) { std::filesystem::create_symlink("/dev/null", p); }, S_IFLNK},
};

struct Use {
  const char* name;
  std::function<std::filesystem::path()> path;
  std::function<void(test::ManualSpawner&)> run;
};

// Readers check their empty result inside the lambda; writers return nothing to check, so they are
// judged by the log, the object's type and the spawner. The lambdas run on another thread, where
// the SCOPED_TRACE of the loop does not apply.
const Use kUses[] = {
    {"settings read", config::config_path, [](auto&) { EXPECT_EQ(config::load_config(), config::Config{}); }},
    {"settings change", config::config_path, [](auto&) { config::save_language("de"); }},
    {"token read", session::token_path, [](auto&) { EXPECT_EQ(session::load_token(), std::nullopt); }},
    {"dictionary read", dictionary::dictionary_path,
     [](auto&) { EXPECT_TRUE(dictionary::load_dictionary().entries.empty()); }},
    {"dictionary edit", dictionary::dictionary_path,
     [](auto& spawner) { dictionary::add_entry("Kubernetes", "manual", spawner); }},
    {"transcript read", transcript_log::transcripts_path,
     [](auto&) { EXPECT_TRUE(transcript_log::read_entries_inner(std::nullopt).empty()); }},
    {"transcript append", transcript_log::transcripts_path,
     [](auto&) { transcript_log::append_entry({1, "en", "m", "hello", std::nullopt, std::nullopt}); }},
    {"transcript prune", transcript_log::transcripts_path, [](auto&) { transcript_log::prune_old_entries(30); }},
};

// Uses lstat so that a link is reported as a link and not as the device behind it. A missing path
// gives 0, which matches none of the kinds.
mode_t type_of(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

TEST(SpecialFiles, AreNeitherWaitedOnNorReplacedAndAreNamedInTheLog) {
  for (const auto& use : kUses) {
    for (const auto& kind : kKinds) {
      SCOPED_TRACE(std::string(use.name) + " with " + kind.name);
      test::TempDir home;
      test::ScopedEnv env;
      env.set("XDG_CONFIG_HOME", home.path().string());
      const auto product = home / "tavrine";
      // Made beforehand because the object for the transcript uses is created inside this folder.
      std::filesystem::create_directories(product / "transcripts");
      ::chmod(product.c_str(), 0700);
      test::write_all(product / "keep.txt", "other data");
      const auto path = use.path();
      kind.make(path);

      log::ScopedCapture cap;
      test::ManualSpawner spawner;
      // Runs on its own thread so that the wait can time out; a blocked call made here would hang
      // the whole test program.
      auto done = std::async(std::launch::async, [&] { use.run(spawner); });
      if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "blocked on the " << kind.name;
        // Let a blocked open or read go on, so the test can end.
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
        // Opening a FIFO for reading and writing supplies the missing peer, so a waiting open
        // returns. The pause lets that happen before the descriptor is closed; after the close a
        // waiting read sees the end of the file.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(fd);
        done.wait();
      }
      // Also rethrows an exception from the use, which would otherwise go unnoticed.
      done.get();
      EXPECT_TRUE(cap.contains(path.string() + " is not a regular file")) << kind.name;
      EXPECT_EQ(type_of(path), kind.type);
      EXPECT_EQ(test::read_all(product / "keep.txt"), "other data");
      EXPECT_EQ(spawner.count(), 0u);  // nothing was saved, so nothing is pushed
    }
  }
}

}  // namespace
