#pragma once
// The main thread's event loop. Everything the server does "on the main thread" (the window's
// timers, the disconnect of a broadcast terminal, the display of requests) runs here, one task at
// a time: tasks posted from any thread, synchronous calls from worker threads that wait for the
// result, timers, and watched file descriptors (the data folder's change notices). The loop
// sleeps in poll(2) until a task is posted, a timer is due or a watched descriptor is readable;
// it never wakes on a fixed period when it has nothing to do.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace kelvane {

// Raised by EventLoop::Call when the loop has stopped (or stops) before the task could run.
class EEventLoopStopped : public EStopping {
 public:
  EEventLoopStopped() : EStopping("The main event loop has stopped") {}
};

class EventLoop {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;
  using TimerId = uint64_t;

  EventLoop();   // raises std::system_error when its wake-up descriptor cannot be made
  ~EventLoop();  // discards the tasks that have not run; waiting callers get EEventLoopStopped
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs tasks and timers on the calling thread, which becomes the loop thread, until Quit.
  // An exception escaping a posted task or a timer is handed to the exception handler (default:
  // ignored) and the loop goes on. REQUIRES: not running on another thread.
  void Run();
  // Ends Run after the task now running; any thread. Tasks still queued are discarded and every
  // caller waiting in Call gets EEventLoopStopped. Posts and calls after Quit are refused.
  void Quit();
  bool Stopped() const;

  // True on the thread that runs the loop.
  bool IsLoopThread() const;

  // Queues a task; any thread. Ignored once the loop has stopped.
  void Post(Task task);

  // Runs f on the loop thread and waits for its result; an exception of f is raised again in the
  // caller. On the loop thread itself f runs at once. Raises EEventLoopStopped when the loop stops
  // before f ran.
  template <class F>
  std::invoke_result_t<F> Call(F&& f) {
    using R = std::invoke_result_t<F>;
    if (IsLoopThread()) return std::forward<F>(f)();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> result = task->get_future();
    // The queue holds the only reference: a discarded task breaks its promise at once.
    if (!Enqueue([task = std::move(task)] { (*task)(); })) throw EEventLoopStopped();
    try {
      return result.get();
    } catch (const std::future_error&) {
      throw EEventLoopStopped();  // the loop discarded the task unrun
    }
  }

  // Runs task every `interval` (or once when repeat is false) on the loop thread, first after
  // one interval. A timer that falls behind is not run twice in a row to catch up.
  TimerId AddTimer(std::chrono::milliseconds interval, Task task, bool repeat = true);
  // Stops a timer; any thread, also from inside the timer's own task. Unknown ids are ignored.
  void CancelTimer(TimerId id);

  // Runs on_readable on the loop thread whenever `fd` is readable; the task must consume what
  // made it readable (else it runs again at once). One task per descriptor; any thread.
  void WatchFd(int fd, Task on_readable);
  // Stops watching `fd` (the caller closes it afterwards); any thread. Unknown ones are ignored.
  void UnwatchFd(int fd);

  // Receives exceptions that escape tasks and timers (on the loop thread).
  void SetExceptionHandler(std::function<void(std::exception_ptr)> handler);

 private:
  struct Timer {
    std::chrono::milliseconds interval;
    Task task;
    bool repeat;
    Clock::time_point due;
  };

  bool Enqueue(Task task);
  void RunGuarded(const Task& task);
  void Wake();  // interrupts the loop's poll; any thread

  mutable std::mutex mutex_;
  int wake_fd_ = -1;                               // eventfd: tasks, timers and Quit wake the poll
  std::map<int, Task> watches_;                    // watched descriptors
  std::deque<Task> tasks_;                         // posted, in order
  std::map<TimerId, Timer> timers_;                // by id
  std::multimap<Clock::time_point, TimerId> due_;  // next due time of each timer
  TimerId next_timer_ = 1;
  bool stopped_ = false;
  std::thread::id loop_thread_;  // set while Run runs
  std::function<void(std::exception_ptr)> exception_handler_;
};

}  // namespace kelvane
