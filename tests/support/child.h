#pragma once
// Child processes for end-to-end tests: a program started with its standard output on a pipe,
// bounded reads of that output, and the exit status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

namespace kelvane {

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
};

// `with_stderr`: the child's standard error goes to the same pipe.
inline Child Spawn(const std::vector<std::string>& args, bool with_stderr = false) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    if (with_stderr) ::dup2(pipefd[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  return Child{pid, pipefd[0]};
}

// Reads the child's output until it holds `lines` line ends or the time limit passes.
inline std::string ReadLines(int fd, int lines, int limit_ms = 20000) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::count(out.begin(), out.end(), '\n') < lines) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The digits that follow `mark` in `text`.
inline std::string NumberAfter(const std::string& text, const std::string& mark) {
  size_t pos = text.find(mark);
  if (pos == std::string::npos) return {};
  pos += mark.size();
  size_t end = pos;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(pos, end - pos);
}

inline int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Wait, but for at most `limit_ms`: a child still running then is killed and -1 returned.
inline int WaitWithin(pid_t pid, int limit_ms) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const int ready = ::poll(&p, 1, limit_ms);
    ::close(pidfd);
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      Wait(pid);
      return -1;
    }
  }
  return Wait(pid);
}

}  // namespace kelvane
