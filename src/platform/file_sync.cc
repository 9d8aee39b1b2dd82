#include "platform/file_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace kelvane {

namespace {

// One per file (device and inode) that was ever synced. `requested` counts the syncs asked
// for, `done` the highest request a finished sync covered.
struct SyncGate {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t requested = 0;
  uint64_t done = 0;
  bool busy = false;
  // Requests covered by a sync that failed, as (first, last) ranges; failures are rare, so a
  // short list of the latest ones is kept.
  std::vector<std::pair<uint64_t, uint64_t>> failed;
};

SyncGate& GateFor(dev_t dev, ino_t ino) {
  static std::mutex mutex;
  static std::map<std::pair<dev_t, ino_t>, std::unique_ptr<SyncGate>> gates;
  std::lock_guard lock(mutex);
  auto& gate = gates[{dev, ino}];
  if (!gate) gate = std::make_unique<SyncGate>();
  return *gate;
}

std::atomic<uint64_t> sync_count{0};

bool DataSync(int fd) {
  sync_count.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    if (::fdatasync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

thread_local DeferredSync* current_scope = nullptr;

}  // namespace

bool SyncFileData(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  SyncGate& gate = GateFor(st.st_dev, st.st_ino);
  std::unique_lock lock(gate.mutex);
  const uint64_t mine = ++gate.requested;
  while (gate.done < mine) {
    if (gate.busy) {
      gate.cv.wait(lock);
      continue;
    }
    // Lead a sync for everything requested so far; every write of those callers returned
    // before they asked, so this one system call covers them all.
    gate.busy = true;
    const uint64_t first = gate.done + 1;
    const uint64_t last = gate.requested;
    lock.unlock();
    const bool ok = DataSync(fd);
    lock.lock();
    if (!ok) {
      if (gate.failed.size() >= 64) gate.failed.erase(gate.failed.begin());
      gate.failed.emplace_back(first, last);
    }
    gate.done = last;
    gate.busy = false;
    gate.cv.notify_all();
  }
  return std::none_of(gate.failed.begin(), gate.failed.end(),
                      [mine](const auto& range) { return range.first <= mine && mine <= range.second; });
}

uint64_t FileDataSyncCount() { return sync_count.load(std::memory_order_relaxed); }

bool SyncPathData(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const bool ok = SyncFileData(fd);
  ::close(fd);
  return ok;
}

DeferredSync::DeferredSync() {
  if (current_scope == nullptr) {
    current_scope = this;
    outer_ = true;
  }
}

DeferredSync::~DeferredSync() {
  if (!outer_) return;
  Commit();
  current_scope = nullptr;
}

bool DeferredSync::Commit(std::string* failed_path) {
  if (!outer_) return true;  // the outer scope syncs
  // Writing back every file is started first, so the disk gets all of them at once and each
  // sync then waits for the slowest write rather than for one write after the other.
  std::vector<int> fds;  // -1: gone (nothing left to lose), -2: cannot be opened
  fds.reserve(paths_.size());
  for (const std::string& path : paths_) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    } else if (errno != ENOENT) {
      fd = -2;
    }
    fds.push_back(fd);
  }
  bool ok = true;
  for (size_t i = 0; i < paths_.size(); ++i) {
    const bool synced = fds[i] == -1 || (fds[i] >= 0 && SyncFileData(fds[i]));
    if (fds[i] >= 0) ::close(fds[i]);
    if (!synced && ok) {
      ok = false;
      if (failed_path != nullptr) *failed_path = paths_[i];
    }
  }
  paths_.clear();
  return ok;
}

bool DeferredSync::Active() { return current_scope != nullptr; }

bool DeferredSync::Defer(const std::string& path) {
  if (current_scope == nullptr) return false;
  auto& paths = current_scope->paths_;
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  return true;
}

}  // namespace kelvane
