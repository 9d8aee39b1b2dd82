// The kelvane-server program end to end: started on ephemeral ports with its own data and
// configuration folders, asked with kelvane-query, stopped with SIGTERM.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/application.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
};

Child Spawn(const std::vector<std::string>& args) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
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
std::string ReadLines(int fd, int lines, int limit_ms = 20000) {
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
std::string NumberAfter(const std::string& text, const std::string& mark) {
  size_t pos = text.find(mark);
  if (pos == std::string::npos) return {};
  pos += mark.size();
  size_t end = pos;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(pos, end - pos);
}

// Every digit shown as "#".
std::string Shape(std::string text) {
  for (char& c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) c = '#';
  }
  return text;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ServerProgram, ServesQueriesAndShutsDownCleanly) {
  TempDir data, config;
  MakeDemoDataFolder(data.path());
  const std::string server = KELVANE_SERVER_BIN, query = KELVANE_QUERY_BIN;
  Child srv = Spawn({server, "--data", data.path(), "--config-dir", config.path(), "--request-port",
                     "0", "--broadcast-port", "0"});
  ASSERT_GT(srv.pid, 0);
  std::string banner = ReadLines(srv.out, 1);
  const std::string port = NumberAfter(banner, "request port ");
  const std::string bport = NumberAfter(banner, "broadcast port ");
  ASSERT_FALSE(port.empty() || bport.empty()) << banner;

  // One request, its reply lines on standard output, exit status 0 for "STAT¦OK¦".
  Child now = Spawn({query, "--port", port, "NOW"});
  std::string reply = ReadLines(now.out, 3);
  EXPECT_EQ(Wait(now.pid), 0);
  // The terminal shows UTF-8: "¦" is two bytes there.
  std::string time = reply.substr(0, reply.find('\n') + 1);
  std::string date = reply.substr(time.size(), reply.find('\n', time.size()) + 1 - time.size());
  std::string stat = reply.substr(time.size() + date.size());
  EXPECT_EQ(Shape(time), "TIME\u00a6##:##:##\n");
  EXPECT_EQ(Shape(date), "DATE\u00a6##/##/####\n");
  EXPECT_EQ(stat.rfind("STAT\u00a6OK\u00a6", 0), 0u) << reply;
  Child unknown = Spawn({query, "--port", port, "FOO"});
  EXPECT_EQ(ReadLines(unknown.out, 1), "STAT\u00a6Unknown Command - \"FOO\"\n");
  EXPECT_EQ(Wait(unknown.pid), 1);

  // A listener stays connected until the server goes away.
  Child listen = Spawn({query, "--listen", "--broadcast-port", bport});

  // A second instance on the same configuration folder refuses to start.
  Child second = Spawn({server, "--data", data.path(), "--config-dir", config.path(),
                        "--request-port", "0", "--broadcast-port", "0"});
  EXPECT_EQ(Wait(second.pid), 1);

  ::kill(srv.pid, SIGTERM);
  EXPECT_EQ(Wait(srv.pid), 0);
  EXPECT_EQ(Wait(listen.pid), 0);
  ::close(srv.out);
  ::close(now.out);
  ::close(unknown.out);
  ::close(listen.out);
  ::close(second.out);

  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(data.path() + "/Debug")) {
    if (e.path().filename().string().rfind("STATUS-", 0) == 0) log += ReadFileText(e.path());
  }
  EXPECT_NE(log.find("Server Started: V"), std::string::npos);
  EXPECT_NE(log.find("\r\n???\r\n"), std::string::npos);
  EXPECT_NE(log.find(" Server Shutdown\r\n"), std::string::npos);
  // The debug configuration is written back at the end.
  EXPECT_NE(ReadFileText(config.path() + "/ServerConfig.ini").find("[Backup]"), std::string::npos);
}

TEST(ServerProgram, RefusesAFolderWithoutSetupTable) {
  TempDir data, config;
  Child srv = Spawn({KELVANE_SERVER_BIN, "--data", data.path(), "--config-dir", config.path()});
  EXPECT_EQ(Wait(srv.pid), 2);
  ::close(srv.out);
}

}  // namespace
}  // namespace kelvane
