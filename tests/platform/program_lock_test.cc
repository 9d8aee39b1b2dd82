// The program-wide locks: one order checked at run time, re-entry, and waits that a stopping
// server calls off while the holder goes on.

#include "platform/program_lock.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "support/terminal.h"

namespace kelvane {
namespace {

TEST(ProgramLock, OneOrderForEveryThread) {
  ProgramLock first("reindex", 10), second("data-path", 20);
  struct Case {
    const char* name;
    std::function<void()> take;
    const char* error;  // "" when allowed
  } cases[] = {
      {"in order",
       [&] {
         std::lock_guard a(first);
         std::lock_guard b(second);
       },
       ""},
      {"again, inside the later one",
       [&] {
         std::lock_guard a(first);
         std::lock_guard b(second);
         std::lock_guard again(first);
         std::lock_guard b2(second);
       },
       ""},
      {"the earlier one after the later one",
       [&] {
         std::lock_guard b(second);
         std::lock_guard a(first);
       },
       "Lock order: the reindex lock is taken after the data-path lock"},
      {"try_lock the other way round",
       [&] {
         std::lock_guard b(second);
         if (first.try_lock()) first.unlock();
       },
       "Lock order: the reindex lock is taken after the data-path lock"},
  };
  for (const Case& c : cases) {
    std::string error;
    try {
      c.take();
    } catch (const EKVSServer& e) {
      error = e.what();
    }
    EXPECT_EQ(c.error, error) << c.name;
    // Nothing stays held after the refusal: another thread takes both at once.
    std::async(std::launch::async, [&] {
      std::lock_guard a(first);
      std::lock_guard b(second);
    }).get();
  }
}

TEST(ProgramLock, CancelEndsTheWaitsButNotTheHolder) {
  ProgramLock lock("reindex", 10);
  std::unique_lock held(lock);
  auto waiter = std::async(std::launch::async, [&]() -> std::string {
    try {
      std::lock_guard l(lock);
      return "taken";
    } catch (const EStopping& e) {
      return e.what();
    }
  });
  ASSERT_TRUE(WaitFor([&] { return lock.Waiters() == 1; }));
  lock.CancelWaits("The server is shutting down");
  EXPECT_EQ("The server is shutting down", waiter.get());
  {
    std::lock_guard again(lock);  // the holder takes it again
  }
  // A later wait ends at once; once the lock is free it is taken, stop or not.
  auto late = std::async(std::launch::async, [&] {
    try {
      std::lock_guard l(lock);
      return true;
    } catch (const EStopping&) {
      return false;
    }
  });
  EXPECT_FALSE(late.get());
  held.unlock();
  std::async(std::launch::async, [&] { std::lock_guard l(lock); }).get();
  lock.ResumeWaits();
}

}  // namespace
}  // namespace kelvane
