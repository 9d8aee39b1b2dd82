/*
 * Runs queued tasks, due timers and descriptor callbacks one at a time on the thread that calls
 * Run. One mutex guards the shared state, and Run releases it while a task runs or poll sleeps, so
 * tasks may call back into the loop. Each pass takes a queued task first, then a due timer, and
 * polls only when there is neither. Other threads change the state under the mutex and write to an
 * eventfd, which makes a sleeping poll return and look again. Callbacks of readable descriptors go
 * through the same queue as posted tasks.
 */
#include "platform/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kelvane {

EventLoop::EventLoop() {
  // Non-blocking, so neither a write to a full counter nor a read of an empty one can stall a
  // thread that holds the mutex.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

EventLoop::~EventLoop() {
  Quit();
  ::close(wake_fd_);
}

// Takes no lock itself, because its callers already hold the mutex, which is not recursive.
void EventLoop::Wake() {
  uint64_t one = 1;
  // A full counter already wakes the poll; nothing else can fail here.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void EventLoop::WatchFd(int fd, Task on_readable) {
  std::lock_guard lock(mutex_);
  watches_[fd] = std::move(on_readable);
  // A poll in progress works on its own copy of the descriptor list; waking it makes Run rebuild
  // the list with the new one.
  Wake();
}

void EventLoop::UnwatchFd(int fd) {
  // Declared before the lock so that it is destroyed after the unlock: destroying what the task
  // captured may run code that calls the loop again.
  Task discarded;
  std::lock_guard lock(mutex_);
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  discarded = std::move(it->second);
  watches_.erase(it);
  Wake();
}

bool EventLoop::Stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool EventLoop::IsLoopThread() const {
  std::lock_guard lock(mutex_);
  // Outside Run the stored id is the empty one, which matches no running thread.
  return loop_thread_ == std::this_thread::get_id();
}

void EventLoop::Quit() {
  std::deque<Task> discarded;  // destroyed outside the lock: waiting callers wake up
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the swap, so Enqueue cannot slip a task in behind it.
    stopped_ = true;
    discarded.swap(tasks_);
    Wake();
  }
}

bool EventLoop::Enqueue(Task task) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  tasks_.push_back(std::move(task));
  Wake();
  return true;
}

void EventLoop::Post(Task task) { Enqueue(std::move(task)); }

EventLoop::TimerId EventLoop::AddTimer(std::chrono::milliseconds interval, Task task, bool repeat) {
  std::lock_guard lock(mutex_);
  TimerId id = next_timer_++;
  Clock::time_point due = Clock::now() + interval;
  timers_.emplace(id, Timer{interval, std::move(task), repeat, due});
  // Each timer has one entry in both maps, added and removed under the same lock; Run relies on
  // this.
  due_.emplace(due, id);
  Wake();
  return id;
}

void EventLoop::CancelTimer(TimerId id) {
  Task discarded;
  std::lock_guard lock(mutex_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  // Several timers may share a due time, so the id picks the right entry.
  auto [first, last] = due_.equal_range(it->second.due);
  for (auto d = first; d != last; ++d) {
    if (d->second == id) {
      due_.erase(d);
      break;
    }
  }
  discarded = std::move(it->second.task);
  // No wake-up is needed: at worst the poll ends at the old due time, finds nothing to run and
  // sleeps again.
  timers_.erase(it);
}

void EventLoop::SetExceptionHandler(std::function<void(std::exception_ptr)> handler) {
  std::lock_guard lock(mutex_);
  exception_handler_ = std::move(handler);
}

// Must be called without the mutex, which the catch block locks.
void EventLoop::RunGuarded(const Task& task) {
  try {
    task();
  } catch (...) {
    std::function<void(std::exception_ptr)> handler;
    {
      std::lock_guard lock(mutex_);
      // Copied so that the handler runs unlocked and may itself use the loop.
      handler = exception_handler_;
    }
    if (handler) handler(std::current_exception());
  }
}

void EventLoop::Run() {
  std::unique_lock lock(mutex_);
  loop_thread_ = std::this_thread::get_id();
  while (!stopped_) {
    if (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.erase(tasks_.begin());
      lock.unlock();
      RunGuarded(task);
      // Destroys the task's captures while the mutex is still free, since their destructors may
      // call the loop.
      task = nullptr;
      lock.lock();
      continue;
    }
    Clock::time_point now = Clock::now();
    if (!due_.empty() && due_.begin()->first <= now) {
      TimerId id = due_.begin()->second;
      due_.erase(due_.begin());
      auto it = timers_.find(id);
      // A copy, because the task may cancel its own timer while it runs, which destroys the stored
      // one.
      Task task = it->second.task;
      if (it->second.repeat) {
        Timer& timer = it->second;
        // Rescheduled before the task runs, so the task can cancel it. Adding to the old due time
        // avoids drift: with an interval of 100 and due at 1000, running at 1050 gives 1100. At
        // 1350 that has already passed, so the next is 1450.
        timer.due += timer.interval;
        if (timer.due <= now) timer.due = now + timer.interval;
        due_.emplace(timer.due, id);
      } else {
        timers_.erase(it);
      }
      lock.unlock();
      RunGuarded(task);
      task = nullptr;
      lock.lock();
      continue;
    }
    // Sleep until woken, a watched descriptor is readable or the next timer is due (rounded up
    // to whole milliseconds, so a timer due in a fraction of one does not spin).
    int timeout = -1;
    if (!due_.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due_.begin()->first - now);
      // The cap keeps the value within an int; waking early only causes another pass.
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}};
    for (const auto& [fd, task] : watches_) fds.push_back({fd, POLLIN, 0});
    // A wake-up between this unlock and the poll is not lost, since the eventfd stays readable
    // until it is read.
    lock.unlock();
    int ready = ::poll(fds.data(), fds.size(), timeout);
    lock.lock();
    // Covers both a timeout and a poll interrupted by a signal; the next pass works out again what
    // is due.
    if (ready <= 0) continue;
    if (fds[0].revents != 0) {
      uint64_t count;
      // Resets the counter to zero; otherwise every later poll would return at once.
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Looked up again because the descriptor may have been unwatched while the mutex was free.
      auto it = watches_.find(fds[i].fd);
      if (it != watches_.end()) tasks_.push_back(it->second);
    }
  }
  loop_thread_ = std::thread::id();
  std::deque<Task> discarded;
  // Callbacks queued after the last poll can still be here, as Quit emptied the queue before they
  // were added.
  discarded.swap(tasks_);
  // Explicit because discarded is declared after the lock and would otherwise be destroyed while
  // it is still held.
  lock.unlock();
}

}  // namespace kelvane
