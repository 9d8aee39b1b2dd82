#include "platform/osfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/errors.h"
#include "platform/file_sync.h"
#include "platform/filenames.h"
#include "platform/foreign_open.h"
#include "platform/guarded_open.h"
#include "platform/held_delete.h"

namespace kelvane {

namespace {

[[noreturn]] void ThrowErrno(const std::string& path) {
  if (IsGuardRefusal(errno)) {
    throw std::system_error(errno, std::system_category(),
                            path + ": a link or \"..\" leading out of its folder is not followed");
  }
  throw std::system_error(errno, std::system_category(), path);
}

bool Lock(int fd, int cmd, short type, uint64_t offset, uint64_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;  // required by OFD locks
  return ::fcntl(fd, cmd, &fl) == 0;
}

// The share mode, taken right after the open: flock(2) as the Clipper-compatible runtimes on
// Linux take it, then the byte at kShareModeOffset for builds of them without flock. Closes the
// descriptor when either is refused.
void TakeShareMode(int fd, const std::string& path, bool exclusive_flock, bool exclusive_byte) {
  int err = 0;
  if (::flock(fd, (exclusive_flock ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    err = errno;
  } else if (!Lock(fd, F_OFD_SETLK, exclusive_byte ? F_WRLCK : F_RDLCK, OsFile::kShareModeOffset,
                   1)) {
    err = errno;
  } else {
    return;
  }
  ::close(fd);
  if (err == EWOULDBLOCK || err == EAGAIN || err == EACCES) throw ESharingViolation(path);
  errno = err;
  ThrowErrno(path);
}

}  // namespace

OsFile::OsFile(OsFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      writable_(other.writable_) {}

OsFile& OsFile::operator=(OsFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    writable_ = other.writable_;
  }
  return *this;
}

OsFile OsFile::Open(const std::string& path, bool writable, bool shared) {
  // Inside the data folder, links and ".." are not followed (platform/guarded_open.h).
  int fd = OpenGuarded(path, writable ? O_RDWR : O_RDONLY);
  if (fd < 0) ThrowErrno(path);
  // flock needs no write access, so an exclusive read-only open still keeps every other open out;
  // a read-only descriptor can only take a read lock on the share-mode byte.
  TakeShareMode(fd, path, !shared, !shared && writable);
  // An exclusive open must also find no terminal holding the file through a share whose opens
  // the locks above do not show. Asked with our exclusive locks held, so no local program can
  // open it in between.
  if (!shared) {
    try {
      RequireNotOpenElsewhere(path);
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  return OsFile(fd, path, writable);
}

void RequireNotOpenElsewhere(const std::string& path) {
  switch (OpenElsewhere(path)) {
    case ForeignOpen::kNotOpen:
      return;
    case ForeignOpen::kOpen:
      throw ESharingViolation(path);
    case ForeignOpen::kUnknown:
      throw ESharingViolation(path,
                              "in use, as far as can be told: Samba gave no answer whether a "
                              "terminal on the share has it open, so it is left alone");
  }
}

OsFile OsFile::Create(const std::string& path) {
  struct stat before;
  const bool existed = ::stat(path.c_str(), &before) == 0;
  int fd = OpenGuarded(path, O_RDWR | O_CREAT, 0666);
  if (fd < 0) ThrowErrno(path);
  TakeShareMode(fd, path, true, true);
  // An existing file is cut only when no terminal has it open through a share either.
  if (existed) {
    try {
      RequireNotOpenElsewhere(path);
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  if (::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    ThrowErrno(path);
  }
  return OsFile(fd, path, true);
}

int64_t ReadFully(int fd, uint64_t offset, void* buf, size_t n) {
  size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

bool WriteFully(int fd, uint64_t offset, const void* buf, size_t n) {
  size_t done = 0;
  const auto* p = static_cast<const char*>(buf);
  while (done < n) {
    ssize_t r = ::pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

int64_t OsFile::ReadAt(uint64_t offset, void* buf, size_t n) const {
  return ReadFully(fd_, offset, buf, n);
}

namespace {
std::atomic<int64_t> crash_countdown{-1};
std::atomic<uint64_t> writes_so_far{0};
}  // namespace

void CrashAfterWrites(int64_t writes) { crash_countdown.store(writes); }
uint64_t WritesSoFar() { return writes_so_far.load(std::memory_order_relaxed); }

bool OsFile::WriteAt(uint64_t offset, const void* buf, size_t n) {
  bool ok = WriteFully(fd_, offset, buf, n);
  writes_so_far.fetch_add(1, std::memory_order_relaxed);
  if (crash_countdown.load(std::memory_order_relaxed) >= 0 && crash_countdown.fetch_sub(1) <= 1) {
    ::_exit(kWriteCrashExitCode);
  }
  return ok;
}

int64_t OsFile::Size() const {
  // The end offset, asked of the system the cheap way: every read and write here names its
  // offset, so moving the file position harms nothing.
  off_t end = ::lseek(fd_, 0, SEEK_END);
  return end < 0 ? -1 : static_cast<int64_t>(end);
}

bool OsFile::Truncate(uint64_t size) { return ::ftruncate(fd_, static_cast<off_t>(size)) == 0; }

bool OsFile::Sync() { return SyncFileData(fd_); }

bool OsFile::SetLock(short type, uint64_t offset, uint64_t length) {
  if (length == 0) return false;  // 0 would mean "to the end of the file" to the system
  uint64_t end = offset + length;
  if (offset <= kShareModeOffset && kShareModeOffset < end) {
    // Leave the share-mode byte alone: lock (or unlock) the parts before and after it.
    bool before_ok = true;
    if (offset < kShareModeOffset) {
      before_ok = Lock(fd_, F_OFD_SETLK, type, offset, kShareModeOffset - offset);
      if (!before_ok) return false;
    }
    if (end > kShareModeOffset + 1) {
      if (!Lock(fd_, F_OFD_SETLK, type, kShareModeOffset + 1, end - kShareModeOffset - 1)) {
        if (type != F_UNLCK && offset < kShareModeOffset) {
          Lock(fd_, F_OFD_SETLK, F_UNLCK, offset, kShareModeOffset - offset);
        }
        return false;
      }
    }
    return true;
  }
  return Lock(fd_, F_OFD_SETLK, type, offset, length);
}

bool OsFile::TryLock(uint64_t offset, uint64_t length, bool exclusive) {
  return SetLock(exclusive ? F_WRLCK : F_RDLCK, offset, length);
}

bool OsFile::Unlock(uint64_t offset, uint64_t length) { return SetLock(F_UNLCK, offset, length); }

std::optional<OsFile::Conflict> OsFile::Probe(uint64_t offset, uint64_t length,
                                              bool exclusive) const {
  struct flock fl = {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  if (::fcntl(fd_, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return std::nullopt;
  return Conflict{static_cast<uint64_t>(fl.l_start), static_cast<uint64_t>(fl.l_len),
                  fl.l_type == F_WRLCK};
}

bool OsFile::Close() {
  if (fd_ < 0) return true;
  int rc = ::close(fd_);  // drops every lock of this open file description
  fd_ = -1;
  return rc == 0;
}

void DeleteFilesNobodyHolds(const std::vector<std::string>& paths, const std::string& done) {
  std::vector<OsFile> held;
  for (const std::string& path : paths) {
    try {
      held.push_back(OsFile::Open(ResolvePath(path), true, false));
    } catch (const std::exception& e) {
      throw EKVSServer(done + ", but " + path + " cannot be deleted: " + e.what());
    }
  }
  for (const std::string& path : paths) {
    if (!DeleteFileCi(ResolvePath(path))) throw EKVSServer("Cannot delete " + path);
  }
}

}  // namespace kelvane
