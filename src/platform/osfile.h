#pragma once
// One open file of the data folder, as the table engine needs it: reads and writes at an offset,
// size, truncate, flush, and non-blocking byte-range locks.
//
// Byte-range locks are Linux open-file-description locks (F_OFD_SETLK). Like Windows locks they
// belong to the open file, not to the process: two OsFile objects on the same file conflict with
// each other even inside one process, and closing one never drops the locks of another. They also
// conflict with the classic POSIX locks that Samba and Clipper-style programs on Linux take, so the
// lock offsets of the table protocols interoperate.
//
// Share modes: Linux has none. The Clipper-compatible runtimes on Linux emulate them with
// flock(2), and so does every open here: LOCK_SH for a shared open, LOCK_EX for an exclusive one
// (never waiting), held for the life of the handle. flock locks belong to the open file too: two
// shared opens of one process go together, an exclusive open conflicts with every other open,
// ours included. Besides, every open locks the single byte at kShareModeOffset (0x7FFFFFFF), the
// convention of builds of those runtimes without flock: a read lock for a shared (and for every
// read-only) open, a write lock for an exclusive writable open. A refused flock or byte lock makes
// the open fail with ESharingViolation. flock and byte-range locks do not interfere with each
// other. Windows terminals on a Samba share see neither; Samba keeps share modes among its own
// clients only, so an exclusive open (and the replacement of an existing file) also asks the
// installed ForeignOpenCheck (platform/foreign_open.h) and fails the same way when it says the
// file is open elsewhere.
//
// Opens inside the data folder follow no symbolic link and no ".." out of it
// (platform/guarded_open.h): the open fails as the system's ELOOP or EXDEV.
//
// Range locks asked of this class never touch the share-mode byte: a range that covers it is
// locked around it. Only the DB4Lock table lock (0x40000000, length 0xB0000000) covers that byte;
// none of the lock kinds the terminals' ClipLock protocol uses comes near it.
//
// Not thread-safe: one thread uses an OsFile at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace kelvane {

// Another handle has the file open in a mode that excludes ours ("the file is in use").
class ESharingViolation : public std::system_error {
 public:
  explicit ESharingViolation(const std::string& path)
      : std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          path + ": the file is in use") {}
  // In use for the reason given ("<path>: <why>").
  ESharingViolation(const std::string& path, const std::string& why)
      : std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          path + ": " + why) {}
};

// The check that comes right before a file others may have open is replaced, truncated,
// rewritten or deleted, with this process's own locks on it already held: raises
// ESharingViolation when the installed ForeignOpenCheck (platform/foreign_open.h) says a program
// it knows of has the file open, or cannot say (then with a text that tells so).
void RequireNotOpenElsewhere(const std::string& path);

// Reads n bytes at `offset` of descriptor fd, going on after short reads and interruptions: the
// bytes read (fewer only at the end of the file), or -1 with errno set.
int64_t ReadFully(int fd, uint64_t offset, void* buf, size_t n);
// Writes n bytes at `offset`, going on after short writes and interruptions; true when all were
// written.
bool WriteFully(int fd, uint64_t offset, const void* buf, size_t n);

// Fault injection for crash tests: after `writes` more successful OsFile writes the process ends
// at once (_exit with kWriteCrashExitCode), as if killed between two writes. A negative count
// turns it off (the default). WritesSoFar counts every OsFile write of the process.
inline constexpr int kWriteCrashExitCode = 86;
void CrashAfterWrites(int64_t writes);
uint64_t WritesSoFar();

class OsFile {
 public:
  static constexpr uint64_t kShareModeOffset = 0x7FFFFFFF;

  OsFile() = default;
  ~OsFile() { Close(); }
  OsFile(OsFile&& other) noexcept;
  OsFile& operator=(OsFile&& other) noexcept;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  // Opens an existing file. Raises ESharingViolation when the share mode is refused and
  // std::system_error (with the system's message) when the open itself fails.
  static OsFile Open(const std::string& path, bool writable, bool shared);
  // Creates `path` or replaces an existing file (truncated to 0 bytes only once the exclusive
  // share-mode lock is held, so a file another program has open is never cut under it). The new
  // file is open for writing, exclusively.
  static OsFile Create(const std::string& path);

  bool IsOpen() const { return fd_ >= 0; }
  bool Writable() const { return writable_; }
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }
  // The file was renamed while open: later messages name it by its new path.
  void Renamed(std::string path) { path_ = std::move(path); }

  // Bytes read (fewer at the end of the file), or -1 with errno set.
  int64_t ReadAt(uint64_t offset, void* buf, size_t n) const;
  // True when all n bytes were written.
  bool WriteAt(uint64_t offset, const void* buf, size_t n);
  int64_t Size() const;  // -1 on failure
  bool Truncate(uint64_t size);
  bool Sync();

  // One non-blocking attempt to lock [offset, offset + length); length > 0. `exclusive` asks for
  // a write lock (needs a writable file). False when another handle holds a conflicting lock or
  // the system refuses.
  bool TryLock(uint64_t offset, uint64_t length, bool exclusive);
  bool Unlock(uint64_t offset, uint64_t length);

  // Test probe (F_OFD_GETLK): would a lock of the range conflict with another handle's lock?
  // Returns the conflicting lock's range and whether it is a write lock.
  struct Conflict {
    uint64_t offset = 0, length = 0;
    bool exclusive = false;
  };
  std::optional<Conflict> Probe(uint64_t offset, uint64_t length, bool exclusive) const;

  // Closes the file (dropping every lock it holds); false when the system reported a failure.
  bool Close();

 private:
  OsFile(int fd, std::string path, bool writable)
      : fd_(fd), path_(std::move(path)), writable_(writable) {}
  bool SetLock(short type, uint64_t offset, uint64_t length);

  int fd_ = -1;
  std::string path_;
  bool writable_ = false;
};

}  // namespace kelvane
