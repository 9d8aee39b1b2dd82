#include "platform/fair_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `n` threads are queued for `m`.
bool QueuedWithin(FairRecursiveMutex& m, int n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (m.Waiting() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(FairMutexTest, WaitersGetTheLockInTheOrderTheyAskedAndNobodyGoesFirst) {
  FairRecursiveMutex m;
  m.lock();
  m.lock();  // re-entrant: the owner takes it again
  std::vector<int> order;
  std::promise<void> checked;  // the first waiter keeps the lock until the check below is done
  std::shared_future<void> check_done = checked.get_future().share();
  std::vector<std::thread> waiters;
  constexpr int kWaiters = 6;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      std::lock_guard hold(m);
      order.push_back(i);
      if (i == 0) check_done.wait();
    });
    ASSERT_TRUE(QueuedWithin(m, i + 1));
  }
  m.unlock();
  EXPECT_EQ(m.Waiting(), kWaiters);  // still held once
  m.unlock();
  // The lock went straight to the first waiter: the thread that just let it go cannot take it
  // back before the queue has had its turn.
  EXPECT_FALSE(m.try_lock());
  checked.set_value();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(m.try_lock());
  EXPECT_TRUE(m.try_lock());
  std::thread other([&] { EXPECT_FALSE(m.try_lock()); });
  other.join();
  m.unlock();
  m.unlock();
  EXPECT_EQ(m.Waiting(), 0);
}

// Many threads handing the lock to each other: every hand-over reaches its waiter (none is left
// asleep with the lock its own) and no two threads are ever inside at once.
TEST(FairMutexTest, HandOversUnderContentionKeepEveryoneOutButTheOwner) {
  FairRecursiveMutex m;
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  long long counter = 0;  // guarded by m alone
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard hold(m);
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        if (i % 3 == 0) {
          std::lock_guard again(m);  // re-entrant inside a handed-over hold
          ++counter;
        }
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, static_cast<long long>(kThreads) * (kRounds + kRounds / 3));
  EXPECT_EQ(m.Waiting(), 0);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

}  // namespace
}  // namespace kelvane
