/*
 * Turns a lock protocol into byte ranges and keeps the lock state of one open file. The range
 * functions are pure arithmetic; Lock, LockWithRetries and Unlock share one held range and a
 * nesting count, and ask the operating system just for a shared handle's first lock and last
 * release. Open and Adopt begin with Close, so a lock on the previous file does not carry over to
 * the next one.
 */
#include "dbf/diskfile.h"

#include <chrono>
#include <thread>

#include "dbf/tableerror.h"

namespace kelvane {

namespace {
constexpr uint64_t kClipBase = 1000000000;
}

LockRange RecordLockRange(LockProtocol protocol, uint32_t record, uint32_t header_length,
                          uint32_t record_length, bool index_open) {
  switch (protocol) {
    case LockProtocol::ClipLock:
      return {kClipBase + record, 1};
    case LockProtocol::DB4Lock:
      return {0xEFFFFFFFull - record - 1, 1};
    case LockProtocol::Default:
    case LockProtocol::FoxLock:
      break;
  }
  if (index_open) return {0x7FFFFFFEull - record, 1};
  // The product is formed in 64 bits, so a large table does not wrap. With a header of 97 bytes
  // and records of 20, record 3 gives 0x40000000 + 97 + 40.
  return {0x40000000ull + header_length + (static_cast<uint64_t>(record) - 1) * record_length, 1};
}

LockRange HeaderLockRange(LockProtocol protocol) {
  switch (protocol) {
    case LockProtocol::ClipLock:
      return {kClipBase, 1};
    case LockProtocol::DB4Lock:
      return {0xEFFFFFFFull, 1};
    default:
      return {0x7FFFFFFEull, 1};
  }
}

LockRange TableLockRange(LockProtocol protocol) {
  switch (protocol) {
    case LockProtocol::ClipLock:
      return {kClipBase, kClipBase};
    case LockProtocol::DB4Lock:
      return {0x40000000ull, 0xB0000000ull};
    default:
      // The last byte covered is 0x7FFFFFFE, the header lock's own, which stops one short of the
      // share-mode byte.
      return {0x40000000ull, 0x3FFFFFFFull};
  }
}

LockRange WholeFileLockRange() { return {0, 0x7FFFFFFFull}; }

LockRange IndexFileLockRange(LockProtocol protocol) {
  switch (protocol) {
    case LockProtocol::ClipLock:
      return {kClipBase, 1};
    case LockProtocol::DB4Lock:
      return {0xEFFFFFFEull, 2};
    default:
      return {0x7FFFFFFDull, 1};
  }
}

LockRange MemoFileLockRange(LockProtocol protocol) { return IndexFileLockRange(protocol); }

void DiskFile::Open(const std::string& path, bool shared, bool writable) {
  Close();
  file_ = OsFile::Open(path, writable, shared);
  shared_ = shared;
}

void DiskFile::Adopt(OsFile file, bool shared) {
  Close();
  file_ = std::move(file);
  shared_ = shared;
}

bool DiskFile::Lock(LockRange range) {
  if (!shared_) {
    // The first range is remembered here too, so HeldRange answers for an exclusive handle.
    if (lock_count_ == 0) held_ = range;
    ++lock_count_;
    return true;
  }
  if (lock_count_ > 0) {
    if (range != held_) return false;
    ++lock_count_;
    return true;
  }
  // A read-only handle can only take read locks; they still keep writers out.
  if (!file_.TryLock(range.offset, range.length, file_.Writable())) return false;
  held_ = range;
  lock_count_ = 1;
  return true;
}

bool DiskFile::LockWithRetries(LockRange range) {
  // Another range held by this very handle is not going to go away while we wait.
  if (shared_ && lock_count_ > 0 && range != held_) return false;
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    if (Lock(range)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
  }
  return false;
}

void DiskFile::Unlock() {
  if (lock_count_ == 0) return;
  // Inner levels and exclusive handles just count down. The count drops after the system call, so
  // a throw leaves the range recorded as held.
  if (shared_ && lock_count_ == 1 && !file_.Unlock(held_.offset, held_.length)) {
    throw ETableError(TableMessage("Error in Unlock of file %s", {file_.Path()}));
  }
  --lock_count_;
}

bool DiskFile::Close() {
  if (!file_.IsOpen()) return true;
  // Closing the descriptor drops the system lock with it.
  lock_count_ = 0;
  return file_.Close();
}

}  // namespace kelvane
