#pragma once
// The lock state of one open table file (DBF, DBT or NTX) and the byte ranges of the lock
// protocols the POS terminals use.
//
// Lock ranges (offset, length); r = record number, H = header length, L = record length:
//
//   kind              ClipLock              DB4Lock                   Default / FoxLock
//   record r          1e9 + r, 1            0xEFFFFFFF - r - 1, 1     index open: 0x7FFFFFFE - r, 1
//                                                                     else 0x40000000 + H + (r-1)L,
//                                                                     1
//   header (append)   1e9, 1                0xEFFFFFFF, 1             0x7FFFFFFE, 1
//   table             1e9, 1e9              0x40000000, 0xB0000000    0x40000000, 0x3FFFFFFF
//   whole file        0, 0x7FFFFFFF         same                      same
//   index file (NTX)  1e9, 1                0xEFFFFFFE, 2             0x7FFFFFFD, 1
//   memo file (DBT)   1e9, 1                0xEFFFFFFE, 2             0x7FFFFFFD, 1
//
// Record, header and table locks are taken on the DBF. With ClipLock the table lock covers every
// record lock and the header lock (a record lock of record 0 would be the header lock).
//
// A handle holds at most one range at a time, with a nesting count. An exclusive handle never
// asks the system: it only counts (exclusive maintenance, Pack and Zap, asks the system for the
// whole-file and table locks itself, for terminals that reach the file through Samba and so do
// not see our share mode). Not thread-safe.
//
// The share-mode byte at 0x7FFFFFFF that every open locks (see osfile.h) lies inside the DB4Lock
// table range; OsFile locks such a range around that byte.

#include <cstdint>
#include <string>

#include "platform/osfile.h"

namespace kelvane {

enum class LockProtocol { Default, DB4Lock, ClipLock, FoxLock };

struct LockRange {
  uint64_t offset = 0, length = 0;
  bool operator==(const LockRange&) const = default;
};

LockRange RecordLockRange(LockProtocol protocol, uint32_t record, uint32_t header_length,
                          uint32_t record_length, bool index_open);
LockRange HeaderLockRange(LockProtocol protocol);
LockRange TableLockRange(LockProtocol protocol);
LockRange WholeFileLockRange();
LockRange IndexFileLockRange(LockProtocol protocol);
LockRange MemoFileLockRange(LockProtocol protocol);

class DiskFile {
 public:
  // Index, memo and copy locks: 100 attempts with a 50 ms pause after each refusal.
  static constexpr int kRetryAttempts = 100;
  static constexpr int kRetryPauseMs = 50;

  DiskFile() = default;
  ~DiskFile() { Close(); }
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;

  // Opens an existing file with the table's switches (see OsFile::Open for the errors).
  void Open(const std::string& path, bool shared, bool writable);
  // Takes over a file just created (exclusive, writable).
  void Adopt(OsFile file, bool shared);

  bool IsOpen() const { return file_.IsOpen(); }
  bool Shared() const { return shared_; }
  bool Writable() const { return file_.Writable(); }
  const std::string& Path() const { return file_.Path(); }
  OsFile& File() { return file_; }
  const OsFile& File() const { return file_; }

  // One attempt. Exclusive handle: always granted (counted). Shared handle: granted when nothing
  // is held and the system grants it, or when the same range is already held (counted); any
  // other range while one is held is refused without asking the system.
  bool Lock(LockRange range);
  // Lock with the retries above. Refused at once while this handle holds another range.
  bool LockWithRetries(LockRange range);
  // Adds a nesting level to whatever is held (the table lock covers every other lock).
  void Nest() { ++lock_count_; }
  // Releases one nesting level; the system lock goes with the last one. A refusal raises
  // ETableError "Error in Unlock of file <name>" and leaves the count as it was.
  void Unlock();

  int LockCount() const { return lock_count_; }
  LockRange HeldRange() const { return held_; }

  // Releases whatever is held and closes the file. False when the system reported a failure.
  bool Close();

 private:
  OsFile file_;
  bool shared_ = true;
  int lock_count_ = 0;  // nesting count of the held range
  LockRange held_;      // the held range while lock_count_ > 0
};

}  // namespace kelvane
