#pragma once
// Making written data durable.
//
// SyncFileData flushes a file's written data to the disk (fdatasync). Threads that sync the same
// file at the same time share the system call: a sync that starts after a caller's write returned
// covers that write, so the caller waits for the sync in flight and at most one more, and N
// terminals writing one table cost far fewer than N flushes.
//
// DeferredSync gathers the flushes of the current thread instead: a request that writes many
// records flushes each file once when it is done, after it has released its locks, and before
// the terminal is told that the work is done. Only the flushes a table makes after each write
// (AutoFlush) are deferred; a sync that orders writes (before a rename, say) is never deferred.

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

// True when the data reached the disk.
bool SyncFileData(int fd);
// Opens `path` for reading only (no share mode, no lock) and syncs it. A file that is gone
// counts as synced: nothing of it is left to lose.
bool SyncPathData(const std::string& path);
// How many data syncs this process has made (system calls, not requests): for tests and figures.
uint64_t FileDataSyncCount();

class DeferredSync {
 public:
  // Installs the scope on this thread; a scope inside another one joins the outer one.
  DeferredSync();
  // Syncs whatever is still gathered (its result is lost: call Commit for it).
  ~DeferredSync();
  DeferredSync(const DeferredSync&) = delete;
  DeferredSync& operator=(const DeferredSync&) = delete;

  // Syncs the gathered files. False when one failed; `failed_path` names it.
  bool Commit(std::string* failed_path = nullptr);

  // True when this thread runs inside a scope.
  static bool Active();
  // Gathers `path` into this thread's scope (once per path); false when there is none.
  static bool Defer(const std::string& path);

 private:
  bool outer_ = false;
  std::vector<std::string> paths_;
};

}  // namespace kelvane
