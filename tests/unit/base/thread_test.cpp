/*
 * Starts threads that write into locals of the test, and joins them before reading those locals,
 * since the join is what makes the writes visible. The dropped-handle test has nothing left to
 * join and waits on a future instead.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <string>

#include "base/log.h"

namespace {

TEST(Thread, LongNamesAreCutForTheKernelButKeptWhole) {
  std::string full, kernel;
  auto t = tavrine::spawn_thread({"key-monitor-init"}, [&] {
    full = tavrine::current_thread_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    kernel = buf;
  });
  ASSERT_TRUE(t.ok()) << t.error();
  t->join();
  EXPECT_EQ(full, "key-monitor-init");
  // Linux keeps at most 15 characters of a thread name plus the terminator, so this 16-character
  // name loses its last letter.
  EXPECT_EQ(kernel, "key-monitor-ini");
}

TEST(Thread, AnEscapingExceptionReachesThePanicHookAndEndsOnlyThatThread) {
  std::string seen_name, seen_what;
  tavrine::set_panic_hook([&](const tavrine::Panic& panic) {
    seen_name = panic.thread;
    seen_what = panic.message;
  });
  auto t = tavrine::spawn_thread({"audio-recorder"}, [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t.ok());
  t->join();
  // The hook refers to this test's locals, so it must be cleared before they go out of scope.
  tavrine::set_panic_hook(nullptr);
  EXPECT_EQ(seen_name, "audio-recorder");
  EXPECT_EQ(seen_what, "boom");
}

TEST(Thread, DefaultPanicHookLogsAnError) {
  tavrine::log::ScopedCapture cap;
  // An int is not a std::exception and has no what() text, which is why a fixed message is
  // expected.
  auto t = tavrine::spawn_thread({}, [] { throw 42; });
  ASSERT_TRUE(t.ok());
  t->join();
  EXPECT_TRUE(cap.contains(tavrine::log::Level::Error, "unknown exception"));
}

TEST(Thread, StackSizeIsHonoured) {
  std::size_t size = 0;
  auto t = tavrine::spawn_thread({"identity", 8u << 20}, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(t.ok());
  t->join();
  // At least 8 MiB (8,388,608 bytes), not exactly, since the system may round the size up.
  EXPECT_GE(size, 8u << 20);
}

TEST(Thread, DroppedHandleDetachesAndTheBodyStillRuns) {
  std::promise<void> ran;
  auto done = ran.get_future();
  {
    auto t = tavrine::system_spawner().spawn({}, [&] { ran.set_value(); });
    ASSERT_TRUE(t.ok());
  }
  // The limit turns a body that never runs into a failure instead of a hang.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
