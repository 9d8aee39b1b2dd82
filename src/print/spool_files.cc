/*
 * Does the file work of the print folder on raw descriptors. Paths from callers go through
 * ResolvePath before use, while error messages carry the path as it was given. Contents are opened
 * with OpenGuarded; questions about an entry use lstat, so a link is seen as itself. A job reaches
 * the day's log through CopyBytes, which hands each piece to WriteAll; if that breaks off,
 * UndoJobLog uses the size noted before the first write. The reason of a failure travels in errno
 * up to the function that builds the message, so no call that may change errno belongs in between.
 */
#include "print/spool_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/filenames.h"
#include "platform/guarded_open.h"

namespace kelvane {

namespace {

std::string Reason() { return std::strerror(errno); }

// A descriptor closed on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is off because two owners would close the same number twice, and the second close
  // could hit a descriptor opened since.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A write may take fewer bytes than offered, so the loop moves on by what was taken: if 10 of 17
// bytes are accepted, the next call offers the other 7. An interrupted call is repeated.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Opens an existing regular file for reading, links not followed.
int OpenRegularForRead(const std::string& resolved) {
  int fd = OpenGuarded(resolved, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close, which may change errno itself; the callers turn this value into the reason
    // text.
    errno = EISDIR;
    return -1;
  }
  return fd;
}

int64_t SizeOf(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Reads the file from its start as far as `size`, handing each piece to `sink` (false: stop).
// A file that grows meanwhile is not followed: the copy ends at the size it began with. False
// with errno set on a read failure; true when the sink stopped or the file ended early.
template <typename Sink>
bool CopyBytes(int fd, int64_t size, Sink sink) {
  char buf[65536];
  int64_t done = 0;
  while (done < size) {
    // For 70000 bytes the first piece is at most 65536 and, when that is filled, the second 4464.
    // A short read only makes for more rounds, since each starts at `done`.
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, size - done));
    const ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    // A sink that stops is not a read failure, so a caller that needs the difference must keep its
    // own flag.
    if (!sink(buf, static_cast<size_t>(n))) return true;
    done += n;
  }
  return true;
}

}  // namespace

bool IsSpoolFileName(std::string_view name) {
  const size_t dot = name.find('.');
  // The first dot needs a name before it and exactly three characters after it: "KP1.L05" has its
  // dot at 3 and a size of 7. This also makes ext[0] to ext[2] valid below.
  if (dot == 0 || dot == std::string_view::npos || name.size() != dot + 4) return false;
  const std::string_view ext = name.substr(dot + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return (ext[0] == 'L' || ext[0] == 'l' || ext[0] == '0') && digit(ext[1]) && digit(ext[2]);
}

bool SpoolEntryExists(const std::string& path) {
  struct stat st;
  return ::lstat(ResolvePath(path).c_str(), &st) == 0;
}

std::optional<std::chrono::system_clock::time_point> SpoolFileModified(const std::string& path) {
  struct stat st;
  if (::lstat(ResolvePath(path).c_str(), &st) != 0) return std::nullopt;
  auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  // system_clock may count in coarser units than nanoseconds, hence the cast to its own duration.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

bool WritePreparationFile(const std::string& path) {
  // O_TRUNC empties an older file first, so none of its print data can follow the mark.
  Fd fd(OpenGuarded(ResolvePath(path), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0664));
  return fd.ok() && WriteAll(fd.get(), kPreparationMark.data(), kPreparationMark.size());
}

int64_t SpoolFileSize(const std::string& path) {
  struct stat st;
  if (::lstat(ResolvePath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

std::string ReadSpoolFile(const std::string& path, int64_t max_bytes) {
  const std::string resolved = ResolvePath(path);
  Fd fd(OpenRegularForRead(resolved));
  if (!fd.ok()) {
    if (errno == ENOENT) throw EPrintSpool("File does not exist - " + path);
    throw EPrintSpool("Cannot read " + path + ": " + Reason());
  }
  const int64_t size = SizeOf(fd.get());
  if (size < 0) throw EPrintSpool("Cannot read " + path + ": " + Reason());
  // A file of exactly max_bytes is accepted. CopyBytes stops at this size, so growth during the
  // read cannot take the result past the limit.
  if (size > max_bytes) {
    throw EPrintSpool("Cannot read " + path + ": larger than " + std::to_string(max_bytes) +
                      " bytes");
  }
  std::string out;
  if (!CopyBytes(fd.get(), size, [&](const char* data, size_t n) {
        out.append(data, n);
        return true;
      })) {
    throw EPrintSpool("Cannot read " + path + ": " + Reason());
  }
  return out;
}

int64_t AppendJobToLog(const std::string& log_path, const std::string& job_path) {
  Fd job(OpenRegularForRead(ResolvePath(job_path)));
  struct stat job_stat;
  if (!job.ok() || ::fstat(job.get(), &job_stat) != 0) {
    throw EPrintSpool("Cannot read " + job_path + ": " + Reason());
  }

  const std::string log_file = ResolvePath(log_path);
  int64_t size_before = -1;
  int flags = O_WRONLY | O_APPEND | O_NOFOLLOW;
  int log_fd = OpenGuarded(log_file, flags);
  if (log_fd >= 0) {
    struct stat st;
    if (::fstat(log_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(log_fd);
      throw EPrintSpool("Cannot write " + log_path + ": not a file");
    }
    // Device and inode number together identify one file, whichever path or hard link led to it.
    if (st.st_dev == job_stat.st_dev && st.st_ino == job_stat.st_ino) {
      // The log under another name: appending it to itself would never end.
      ::close(log_fd);
      throw EPrintSpool("Cannot print " + job_path + ": it is the day's job log");
    }
    size_before = st.st_size;
  } else if (errno == ENOENT) {
    // O_EXCL makes this fail if the log was created by someone else since the first open.
    // Otherwise size_before would stay -1 for a log not made here, and an undo would delete it.
    log_fd = OpenGuarded(log_file, flags | O_CREAT | O_EXCL, 0664);
  }
  Fd log(log_fd);
  if (!log.ok()) throw EPrintSpool("Cannot write " + log_path + ": " + Reason());

  try {
    // An existing log gets the separator even when it is empty, since only -1 stands for a new
    // one.
    if (size_before >= 0 &&
        !WriteAll(log.get(), kJobLogSeparator.data(), kJobLogSeparator.size())) {
      throw EPrintSpool("Cannot write " + log_path + ": " + Reason());
    }
    bool written = true;
    const bool read = CopyBytes(job.get(), job_stat.st_size, [&](const char* data, size_t n) {
      written = WriteAll(log.get(), data, n);
      return written;
    });
    // The read result is checked first; a failed write ends the copy with `read` true and shows
    // only in `written`.
    if (!read) throw EPrintSpool("Cannot read " + job_path + ": " + Reason());
    if (!written) throw EPrintSpool("Cannot write " + log_path + ": " + Reason());
  } catch (const EPrintSpool& e) {
    if (!UndoJobLog(log_file, size_before)) {
      throw EPrintSpool(std::string(e.what()) + "; " + log_path + " keeps a part of the job");
    }
    throw;
  }
  return size_before;
}

bool UndoJobLog(const std::string& log_path, int64_t size_before) {
  const std::string log_file = ResolvePath(log_path);
  if (size_before < 0) return DeleteFileCi(log_file);
  // Everything from size_before on is cut off, so the undo must come before another job is
  // appended, or that job is lost too.
  Fd log(OpenGuarded(log_file, O_WRONLY | O_NOFOLLOW));
  return log.ok() && ::ftruncate(log.get(), size_before) == 0;
}

}  // namespace kelvane
