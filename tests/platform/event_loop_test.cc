#include "platform/event_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// Runs a loop on a thread of its own, as the program's main thread would.
class LoopThread {
 public:
  LoopThread() : thread_([this] { loop.Run(); }) {}
  ~LoopThread() {
    loop.Quit();
    thread_.join();
  }
  EventLoop loop;

 private:
  std::thread thread_;
};

TEST(EventLoopTest, PostedTasksRunInOrderOnTheLoopThread) {
  LoopThread t;
  std::vector<int> order;
  std::thread::id ran_on;
  for (int i = 0; i < 5; ++i) t.loop.Post([&order, i] { order.push_back(i); });
  // A synchronous call queues behind the posted tasks, so it sees them all done.
  std::vector<int> seen = t.loop.Call([&] {
    ran_on = std::this_thread::get_id();
    return order;
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(t.loop.IsLoopThread());
  EXPECT_TRUE(t.loop.Call([&] { return t.loop.IsLoopThread(); }));
}

TEST(EventLoopTest, CallReturnsResultAndRaisesTheTasksException) {
  LoopThread t;
  EXPECT_EQ(t.loop.Call([] { return std::string("done"); }), "done");
  EXPECT_THROW(t.loop.Call([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  // A call made on the loop thread runs at once instead of waiting for itself.
  EXPECT_EQ(t.loop.Call([&] { return t.loop.Call([] { return 7; }); }), 7);
}

TEST(EventLoopTest, CallsFailOnceTheLoopHasStopped) {
  EventLoop loop;
  std::atomic<bool> started{false};
  std::thread caller([&] {
    started = true;
    // Nobody runs the loop: the waiting caller is released by Quit.
    EXPECT_THROW(loop.Call([] { return 1; }), EEventLoopStopped);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  loop.Quit();
  caller.join();
  EXPECT_THROW(loop.Call([] { return 1; }), EEventLoopStopped);
  bool ran = false;
  loop.Post([&] { ran = true; });
  loop.Run();  // returns at once
  EXPECT_FALSE(ran);
}

TEST(EventLoopTest, TimersRepeatUntilCancelledAndOneShotsRunOnce) {
  LoopThread t;
  std::atomic<int> repeats{0};
  std::atomic<int> once{0};
  EventLoop::TimerId id = 0;
  id = t.loop.AddTimer(5ms, [&] {
    if (++repeats == 3) t.loop.CancelTimer(id);  // cancelling from inside its own task
  });
  t.loop.AddTimer(
      5ms, [&] { ++once; }, /*repeat=*/false);
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while ((repeats < 3 || once < 1) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(40ms);  // room for any wrong extra runs
  EXPECT_EQ(repeats.load(), 3);
  EXPECT_EQ(once.load(), 1);
}

TEST(EventLoopTest, AnExceptionInATaskGoesToTheHandlerAndTheLoopGoesOn) {
  LoopThread t;
  std::atomic<int> handled{0};
  t.loop.SetExceptionHandler([&](std::exception_ptr) { ++handled; });
  t.loop.Post([] { throw std::runtime_error("task failed"); });
  EXPECT_EQ(t.loop.Call([] { return 5; }), 5);
  EXPECT_EQ(handled.load(), 1);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

TEST(EventLoopTest, AWatchedDescriptorRunsItsTaskOnTheLoopThreadWhenReadable) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  LoopThread t;
  std::atomic<int> bytes{0};
  std::atomic<bool> on_loop{true};
  t.loop.WatchFd(pipe_fds[0], [&] {
    if (!t.loop.IsLoopThread()) on_loop = false;
    char buf[16];
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) bytes += static_cast<int>(n);
  });
  // The loop sleeps with no timer at all: only the descriptor can wake it.
  ASSERT_EQ(::write(pipe_fds[1], "ab", 2), 2);
  auto wait_for = [&](int n) {
    for (int i = 0; i < 500 && bytes.load() < n; ++i) std::this_thread::sleep_for(2ms);
    return bytes.load();
  };
  EXPECT_EQ(wait_for(2), 2);
  ASSERT_EQ(::write(pipe_fds[1], "c", 1), 1);
  EXPECT_EQ(wait_for(3), 3);
  EXPECT_TRUE(on_loop);
  // Unwatched: bytes stay in the pipe.
  t.loop.UnwatchFd(pipe_fds[0]);
  t.loop.Call([] {});
  ASSERT_EQ(::write(pipe_fds[1], "d", 1), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(bytes.load(), 3);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace kelvane
