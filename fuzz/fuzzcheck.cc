/*
 * Ends the process on a broken check, and provides the scratch folder and file writer, whose own
 * failures go through that same check. Because abort skips atexit handlers, a failed check leaves
 * the scratch folder and its files on disk.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "targets.h"

namespace kelvane::fuzz {

void FuzzCheck(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

const std::string& ScratchFolder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp ? tmp : "/tmp";
    // A writable /dev/shm wins even over TMPDIR.
    if (::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    std::string templ = base + "/kvfuzz-XXXXXX";
    FuzzCheck(::mkdtemp(templ.data()) != nullptr, "a scratch folder can be made");
    // The atexit callback cannot capture, so the path needs static storage. `folder` will not do:
    // it is completed after the callback is registered and so destroyed before it runs.
    static std::string removed_at_exit;
    removed_at_exit = templ;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed_at_exit, ignored);
    });
    return templ;
  }();
  return folder;
}

void WriteWhole(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FuzzCheck(fd != -1, "a scratch file can be written");
  size_t done = 0;
  // write may take fewer bytes than asked, so the rest is sent again from `done`.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    FuzzCheck(n > 0, "a scratch file can be written");
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace kelvane::fuzz
