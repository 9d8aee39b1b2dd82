#pragma once
// What every test gives a kelvane-server it starts, and a guard that ends it when the test ends
// early.
//
// A test server listens on ports the system chooses (requests, broadcasts and the operator
// console alike), so suites running side by side, or a server running on the machine, never
// collide; and it makes no daily backup (a test that runs after Backup/Time would otherwise zip
// its data folder meanwhile).

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace kelvane {

inline const std::vector<std::string>& TestServerOptions() {
  static const std::vector<std::string> kOptions = {
      "--request-port",   "0",           "--broadcast-port", "0",
      "--console-listen", "127.0.0.1:0", "--no-daily-backup"};
  return kOptions;
}

// `args` (the program and its own arguments) followed by TestServerOptions().
inline std::vector<std::string> TestServerArgs(std::vector<std::string> args) {
  for (const std::string& o : TestServerOptions()) args.push_back(o);
  return args;
}

// TestServerOptions() as words of a shell command.
inline std::string TestServerOptionsText() {
  std::string text;
  for (const std::string& o : TestServerOptions()) text += " " + o;
  return text;
}

// Kills the child with SIGKILL at the end of the scope when it still runs (a test that stopped
// at a failed ASSERT before its own SIGTERM). A server left running would keep the test's
// output open, and the test runner would wait for it for ever. A child the test has already
// waited for is left alone: waitpid does not report it any more.
class ChildGuard {
 public:
  explicit ChildGuard(const pid_t& pid) : pid_(pid) {}
  ~ChildGuard() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

 private:
  const pid_t& pid_;  // read at the end: the pid may be set after the guard is made
};

}  // namespace kelvane
