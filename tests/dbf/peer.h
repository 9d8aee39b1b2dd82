#pragma once
// Second processes for the shared-access tests: a process forked from the test that plays a
// terminal (or another server) on the same files, one step at a time, and raw descriptors that
// lock the way Samba and the Clipper-compatible programs on Linux do (classic POSIX locks that
// belong to the process, flock for share modes), never through the engine.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvane::testing {

// Runs `steps` in a forked child, each when the test starts it; a step's result (0-255) comes
// back through a pipe. A step that throws answers 255. The child ends when the test lets go of
// it (Wait or the destructor); steps not started by then are skipped.
class Peer {
 public:
  explicit Peer(std::vector<std::function<int()>> steps) {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0) return;
    if (::pipe2(down, O_CLOEXEC) != 0) {
      ::close(up[0]);
      ::close(up[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      // Ends on the test's 'q' (or when the test process is gone): the pipe's write end may
      // live on in other peers forked later, so its end of file is no signal.
      for (auto& step : steps) {
        char c;
        if (::read(down[0], &c, 1) != 1 || c == 'q') ::_exit(0);
        int result = 255;
        try {
          result = step();
        } catch (...) {
        }
        c = static_cast<char>(result);
        if (::write(up[1], &c, 1) != 1) ::_exit(1);
      }
      char c;
      while (::read(down[0], &c, 1) == 1 && c != 'q') {
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_ = up[0];
    to_ = down[1];
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    Wait();
    ::close(from_);
  }

  pid_t Pid() const { return pid_; }
  // Lets the next step run.
  void Start() { (void)!::write(to_, "g", 1); }
  // Waits for the step started last; its result, or -1 when the child is gone.
  int Result() {
    unsigned char c;
    if (::read(from_, &c, 1) != 1) return -1;
    return c;
  }
  int Step() {
    Start();
    return Result();
  }
  // Ends the child's steps and waits for it; its exit status (0 normally).
  int Wait() {
    if (pid_ <= 0) return -1;
    (void)!::write(to_, "q", 1);
    ::close(to_);
    to_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1, to_ = -1;
};

// A file opened the way a Windows terminal's handle reaches it through Samba: no share mode
// that we can see, and classic POSIX byte-range locks (which belong to the process).
struct RawFile {
  int fd = -1;
  RawFile(const std::string& path, bool writable)
      : fd(::open(path.c_str(), writable ? O_RDWR : O_RDONLY)) {}
  ~RawFile() {
    if (fd >= 0) ::close(fd);
  }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  bool Lock(uint64_t offset, uint64_t length, bool wait = false) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    return ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl) == 0;
  }
  bool Unlock(uint64_t offset, uint64_t length) {
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    return ::fcntl(fd, F_SETLK, &fl) == 0;
  }
  // The share mode of a Clipper-compatible program on Linux.
  bool Flock(int op) { return ::flock(fd, op | LOCK_NB) == 0; }
  bool Read(uint64_t offset, void* buf, size_t n) {
    return ::pread(fd, buf, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  }
  bool Write(uint64_t offset, const void* buf, size_t n) {
    return ::pwrite(fd, buf, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  }
  uint32_t Read32(uint64_t offset) {
    uint8_t b[4] = {};
    Read(offset, b, 4);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }
  bool Write32(uint64_t offset, uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return Write(offset, b, 4);
  }
};

// Appends one record the way a Clipper program does: under the table's header lock (ClipLock,
// waited for) it reads the count, writes the record (its bytes after the deletion flag, padded or
// cut to the record's length) and the end mark after it, then the new count. The record's number,
// or 0 when a step failed. The program's keys go into its indexes later, under their own locks.
inline uint32_t ClipperAppend(RawFile& dbf, const std::string& fields) {
  constexpr uint64_t kClipHeaderLock = 1000000000;
  if (!dbf.Lock(kClipHeaderLock, 1, /*wait=*/true)) return 0;
  uint8_t head[12] = {};
  uint32_t number = 0;
  if (dbf.Read(0, head, sizeof head)) {
    const uint32_t count = head[4] | (head[5] << 8) | (head[6] << 16) | (uint32_t{head[7]} << 24);
    const uint32_t header = head[8] | (head[9] << 8), length = head[10] | (head[11] << 8);
    std::string record = " " + fields;
    record.resize(length, ' ');
    record += '\x1A';
    if (dbf.Write(header + uint64_t{count} * length, record.data(), record.size()) &&
        dbf.Write32(4, count + 1)) {
      number = count + 1;
    }
  }
  return dbf.Unlock(kClipHeaderLock, 1) ? number : 0;
}

}  // namespace kelvane::testing
