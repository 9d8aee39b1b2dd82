#include "print/spool_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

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
    errno = EISDIR;
    return -1;
  }
  return fd;
}

}  // namespace

bool SpoolEntryExists(const std::string& path) {
  struct stat st;
  return ::lstat(ResolvePath(path).c_str(), &st) == 0;
}

std::optional<std::chrono::system_clock::time_point> SpoolFileModified(const std::string& path) {
  struct stat st;
  if (::lstat(ResolvePath(path).c_str(), &st) != 0) return std::nullopt;
  auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

bool WritePreparationFile(const std::string& path) {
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
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EPrintSpool("Cannot read " + path + ": " + Reason());
    if (n == 0) break;
    if (static_cast<int64_t>(out.size()) + n > max_bytes) {
      throw EPrintSpool("Cannot read " + path + ": larger than " + std::to_string(max_bytes) +
                        " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int64_t AppendJobToLog(const std::string& log_path, const std::string& job_path) {
  Fd job(OpenRegularForRead(ResolvePath(job_path)));
  if (!job.ok()) throw EPrintSpool("Cannot read " + job_path + ": " + Reason());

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
    size_before = st.st_size;
  } else if (errno == ENOENT) {
    log_fd = OpenGuarded(log_file, flags | O_CREAT | O_EXCL, 0664);
  }
  Fd log(log_fd);
  if (!log.ok()) throw EPrintSpool("Cannot write " + log_path + ": " + Reason());

  try {
    if (size_before >= 0 &&
        !WriteAll(log.get(), kJobLogSeparator.data(), kJobLogSeparator.size())) {
      throw EPrintSpool("Cannot write " + log_path + ": " + Reason());
    }
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(job.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw EPrintSpool("Cannot read " + job_path + ": " + Reason());
      if (n == 0) break;
      if (!WriteAll(log.get(), buf, static_cast<size_t>(n))) {
        throw EPrintSpool("Cannot write " + log_path + ": " + Reason());
      }
    }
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
  Fd log(OpenGuarded(log_file, O_WRONLY | O_NOFOLLOW));
  return log.ok() && ::ftruncate(log.get(), size_before) == 0;
}

}  // namespace kelvane
