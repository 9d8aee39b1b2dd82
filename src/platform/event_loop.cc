#include "platform/event_loop.h"

namespace kelvane {

EventLoop::~EventLoop() { Quit(); }

bool EventLoop::Stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool EventLoop::IsLoopThread() const {
  std::lock_guard lock(mutex_);
  return loop_thread_ == std::this_thread::get_id();
}

void EventLoop::Quit() {
  std::deque<Task> discarded;  // destroyed outside the lock: waiting callers wake up
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    discarded.swap(tasks_);
    wake_.notify_all();
  }
}

bool EventLoop::Enqueue(Task task) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  tasks_.push_back(std::move(task));
  wake_.notify_one();
  return true;
}

void EventLoop::Post(Task task) { Enqueue(std::move(task)); }

EventLoop::TimerId EventLoop::AddTimer(std::chrono::milliseconds interval, Task task, bool repeat) {
  std::lock_guard lock(mutex_);
  TimerId id = next_timer_++;
  Clock::time_point due = Clock::now() + interval;
  timers_.emplace(id, Timer{interval, std::move(task), repeat, due});
  due_.emplace(due, id);
  wake_.notify_one();
  return id;
}

void EventLoop::CancelTimer(TimerId id) {
  Task discarded;
  std::lock_guard lock(mutex_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  auto [first, last] = due_.equal_range(it->second.due);
  for (auto d = first; d != last; ++d) {
    if (d->second == id) {
      due_.erase(d);
      break;
    }
  }
  discarded = std::move(it->second.task);
  timers_.erase(it);
}

void EventLoop::SetExceptionHandler(std::function<void(std::exception_ptr)> handler) {
  std::lock_guard lock(mutex_);
  exception_handler_ = std::move(handler);
}

void EventLoop::RunGuarded(const Task& task) {
  try {
    task();
  } catch (...) {
    std::function<void(std::exception_ptr)> handler;
    {
      std::lock_guard lock(mutex_);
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
      task = nullptr;
      lock.lock();
      continue;
    }
    Clock::time_point now = Clock::now();
    if (!due_.empty() && due_.begin()->first <= now) {
      TimerId id = due_.begin()->second;
      due_.erase(due_.begin());
      auto it = timers_.find(id);
      Task task = it->second.task;
      if (it->second.repeat) {
        Timer& timer = it->second;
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
    if (due_.empty()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, due_.begin()->first);
    }
  }
  loop_thread_ = std::thread::id();
  std::deque<Task> discarded;
  discarded.swap(tasks_);
  lock.unlock();
}

}  // namespace kelvane
