#pragma once
// Runs a shell command for a test (an independent reader such as Debian's python3-dbf or Perl's
// XBase::Index, or unzip) and collects its standard output.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kelvane {

// The command's exit status (-1 when it could not run or did not exit); its output is appended
// to `out` when given.
inline int RunCommand(const std::string& command, std::string* out) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
    if (out != nullptr) out->append(buf, n);
  }
  int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kelvane
