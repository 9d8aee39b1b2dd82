/*
 * Takes a write lock on one byte of a lock file without waiting and keeps the descriptor open for
 * the object's life. The file's text plays no part in the locking; it only names the holder to a
 * loser.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/filenames.h"

namespace kelvane {

SingleInstance::SingleInstance(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string path = JoinPath(folder, "kelvane-server.lock");
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    holder_ = "cannot open " + path + ": " + std::strerror(errno);
    return;
  }
  // F_OFD_SETLK fails unless l_pid is 0, hence the zeroed struct.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  acquired_ = ::fcntl(fd_, F_OFD_SETLK, &fl) == 0;
  if (!acquired_) {
    char buf[512];
    ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
    // n is 0 when the holder has locked a new file but not yet called Describe.
    holder_ = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("another process");
    while (!holder_.empty() && (holder_.back() == '\n' || holder_.back() == '\r')) {
      holder_.pop_back();
    }
  }
}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

void SingleInstance::Describe(const std::string& text) {
  if (!Acquired()) return;
  std::string line = text + "\n";
  // Emptied first, or a shorter line would leave the tail of an earlier holder's text.
  if (::ftruncate(fd_, 0) == 0) {
    ssize_t ignored = ::pwrite(fd_, line.data(), line.size(), 0);
    (void)ignored;
  }
}

}  // namespace kelvane
