#pragma once
// Change notices of one folder (inotify): the simulator learns that the server opened an update
// table, deleted it, or began writing a backup archive, without looking at the folder over and
// over.

#include <poll.h>
#include <strings.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace kelvane::shopday {

class FolderWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Event {
    uint32_t mask;
    std::string name;
  };

  FolderWatch(const std::string& folder, uint32_t mask) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), mask) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Hands every event to `seen` until it returns true (then true) or the deadline passes.
  bool WaitFor(Clock::time_point until, const std::function<bool(const Event&)>& seen) {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        for (ssize_t at = 0; at < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if (seen(Event{ev->mask, ev->len > 0 ? std::string(ev->name) : std::string()})) {
            return true;
          }
        }
        continue;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || fd_ < 0) return false;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }
  // The events queued so far, without waiting.
  void Drain(const std::function<void(const Event&)>& seen) {
    WaitFor(Clock::now(), [&](const Event& e) {
      seen(e);
      return false;
    });
  }

 private:
  int fd_ = -1;
};

inline bool SameName(const std::string& a, const std::string& b) {
  return ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace kelvane::shopday
