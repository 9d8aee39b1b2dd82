/*
 * Opens files so that no symbolic link below a guarded folder is followed and no path climbs out
 * of it. In OpenGuarded, Split finds the guarded folder by comparing text, that folder is opened,
 * and the rest is resolved beneath its descriptor, by openat2 where the kernel has it and
 * otherwise by Walk. Paths outside the guarded folders, and a guarded folder itself, get a plain
 * open that follows links. SetGuardedFolders has to run first for its folders to count. The folder
 * list is shared under a reader-writer lock, the choice of openat2 through an atomic flag.
 */
#include "platform/guarded_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace kelvane {

namespace {

std::shared_mutex g_mu;
std::vector<std::string> g_folders;  // without trailing "/"; never "" or "/"
// Cleared at an ENOSYS, so later opens go straight to Walk. Both ways refuse links, so a thread
// that still reads the old value loses one system call and nothing else.
std::atomic<bool> g_use_openat2{true};

std::string WithoutTrailingSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// A path split at its guarded folder.
struct Guarded {
  // Empty when Split refused the path; OpenGuarded tells this from nullopt, which leads to a plain
  // open.
  std::string folder;
  std::vector<std::string> parts;  // below the folder: no "", "." or ".." part
};

// The guarded folder `path` lies in (the longest one), split; nullopt when it lies in none.
// errno = EXDEV and an empty folder for a ".." part below the folder.
std::optional<Guarded> Split(const std::string& path) {
  std::string folder;
  {
    std::shared_lock lock(g_mu);
    for (const std::string& f : g_folders) {
      // The slash test keeps "/data" from claiming "/database/x". With "/data" and "/data/store"
      // both listed, "/data/store/a" goes to the longer one.
      if (path.size() > f.size() && path.compare(0, f.size(), f) == 0 && path[f.size()] == '/' &&
          f.size() > folder.size()) {
        folder = f;
      }
    }
  }
  if (folder.empty()) return std::nullopt;
  Guarded g;
  std::string_view rest = std::string_view(path).substr(folder.size() + 1);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Refused even where the path would stay inside, as in "/data/a/../b". openat2 reports EXDEV
      // too for a path that leaves its starting folder.
      errno = EXDEV;
      return Guarded{};
    }
    g.parts.emplace_back(part);
  }
  if (g.parts.empty()) return std::nullopt;  // the guarded folder itself
  g.folder = std::move(folder);
  return g;
}

// Owns one descriptor and closes it on whichever way the scope is left; a negative value means
// none. Copying is barred because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// -1 with errno ENOSYS (or EPERM, as some sandboxes answer unknown calls) when the kernel
// cannot do it.
int Openat2(int dirfd, const std::string& relative, int flags, mode_t mode) {
  struct open_how how = {};
  // RESOLVE_NO_SYMLINKS already refuses links. O_NOFOLLOW is taken out because, combined with
  // O_PATH, it would yield a descriptor for a link in the last part instead of an error.
  how.flags = static_cast<uint64_t>(flags & ~O_NOFOLLOW);
  // openat2 rejects a mode without a creating flag. O_TMPFILE includes the bit of O_DIRECTORY, so
  // all its bits are compared; a test for non-zero would take a plain folder open for a creating
  // one.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(fd);
}

// The same, one part at a time, for kernels without openat2.
int Walk(int dirfd, const std::vector<std::string>& parts, int flags, mode_t mode) {
  // dir owns the folder reached so far, while dirfd stays the caller's to close. parts must not be
  // empty, which Split ensures.
  Fd dir(-1);
  int at = dirfd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_PATH with O_NOFOLLOW opens a link as itself, so the type check below sees it and answers
    // ELOOP. The previous folder is closed by reset, once the next has been opened from it.
    int next = ::openat(at, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    dir.reset(next);
    at = next;
    struct stat st;
    if (::fstat(at, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      return -1;
    }
  }
  int fd = ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0 && errno == ENOTDIR) {
    // A folder asked for (O_DIRECTORY) where a link stands: say it is the link.
    struct stat st;
    if (::fstatat(at, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    } else {
      // fstatat may have changed errno, so the first answer is put back.
      errno = ENOTDIR;
    }
    return -1;
  }
  if (fd >= 0 && (flags & O_PATH) != 0) {
    // O_PATH with O_NOFOLLOW opens a link itself instead of refusing it.
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
      ::close(fd);
      errno = ELOOP;
      return -1;
    }
  }
  return fd;
}

}  // namespace

void SetGuardedFolders(const std::vector<std::string>& folders) {
  std::vector<std::string> list;
  for (const std::string& f : folders) {
    if (f.empty()) continue;
    std::string given = WithoutTrailingSlash(f);
    if (given != "/") list.push_back(given);
    // Split compares text, so a folder given through a link is listed under its real path as well,
    // and paths spelled either way match. realpath gives null for a folder that does not exist,
    // and the given spelling then stands alone.
    std::unique_ptr<char, decltype(&::free)> real(::realpath(f.c_str(), nullptr), &::free);
    if (real != nullptr && real.get() != given && std::string_view(real.get()) != "/") {
      list.emplace_back(real.get());
    }
  }
  // The list is built before the lock is taken, so opens on other threads do not wait for
  // realpath.
  std::unique_lock lock(g_mu);
  g_folders = std::move(list);
}

std::vector<std::string> GuardedFolders() {
  std::shared_lock lock(g_mu);
  return g_folders;
}

int OpenGuarded(const std::string& path, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  std::optional<Guarded> g = Split(path);
  if (!g) return ::open(path.c_str(), flags, mode);
  if (g->folder.empty()) return -1;  // errno set by Split
  // Without O_NOFOLLOW, the guarded folder itself may be a link; links are refused from the first
  // part below it.
  Fd folder(::open(g->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return -1;
  if (g_use_openat2.load(std::memory_order_relaxed)) {
    std::string relative;
    for (const std::string& part : g->parts) {
      if (!relative.empty()) relative += '/';
      relative += part;
    }
    const int fd = Openat2(folder.get(), relative, flags, mode);
    if (fd >= 0) return fd;
    // ENOSYS holds for the whole kernel and is remembered. EPERM may concern this one file, so it
    // sends this call to Walk and leaves the flag set.
    if (errno == ENOSYS) g_use_openat2.store(false);
    if (errno != ENOSYS && errno != EPERM) return -1;
  }
  return Walk(folder.get(), g->parts, flags, mode);
}

int OpenGuardedFolder(const std::string& dir) {
  return OpenGuarded(dir.empty() ? std::string(".") : dir, O_PATH | O_DIRECTORY);
}

std::optional<std::string> ReadGuardedTail(const std::string& path, size_t max_bytes) {
  Fd fd(OpenGuarded(path, O_RDONLY));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    errno = EISDIR;
    return std::nullopt;
  }
  // The size at the start bounds the read: a file that grows meanwhile is not chased.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // With a size of 1000 and max_bytes of 300 the read starts at 700; a file of 200 bytes is read
  // from 0.
  const uint64_t from = size > max_bytes ? size - max_bytes : 0;
  std::string text(static_cast<size_t>(size - from), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd.get(), text.data() + done, text.size() - done,
                              static_cast<off_t>(from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The file became shorter after the fstat; the resize below cuts the text to what was read.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return text;
}

bool WriteGuardedFile(const std::string& path, std::string_view text) {
  // O_TRUNC empties the file at the open, so after a failed write it holds just the part written
  // until then.
  Fd fd(OpenGuarded(path, O_WRONLY | O_CREAT | O_TRUNC, 0664));
  if (fd.get() < 0) return false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, since repeating it might not end.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Passing true on a kernel without openat2 lasts until the next guarded open, which meets ENOSYS
// and clears the flag again.
void UseOpenat2ForGuardedOpens(bool use) { g_use_openat2.store(use); }

}  // namespace kelvane
