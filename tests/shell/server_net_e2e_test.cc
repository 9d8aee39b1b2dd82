// The kelvane-server program's network settings and its shutdown under load, end to end: the
// program started on ephemeral ports with its own Server.Ini, real terminals on loopback, and
// SIGTERM.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/application.h"
#include "support/child.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/terminal.h"
#include "support/test_server.h"
#include "support/wide_table.h"

namespace kelvane {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kSep = "\xA6";

// A terminal that asks and never reads its reply (small receive buffer: the server's sends
// stall soon).
int AskWithoutReading(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the reply to a terminal that never reads has begun to arrive within `limit` (its
// first bytes wait in the socket, unread).
bool ReplyBegun(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & POLLIN);
}

// The exit status once the process has ended, or -1 when it still runs after `limit` (it is
// then killed).
int WaitAtMost(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::string StatusLogText(const std::string& data) {
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(data + "/Debug")) {
    if (e.path().filename().string().rfind("STATUS-", 0) == 0) log += ReadFileText(e.path());
  }
  return log;
}

struct Server {
  Child child;
  ChildGuard guard{child.pid};  // a test that stops early leaves no server behind
  int port = 0;                 // requests
  int bport = 0;                // broadcasts
};

void Start(Server& s, const std::string& data, const std::string& config) {
  s.child = Spawn(TestServerArgs({KELVANE_SERVER_BIN, "--data", data, "--config-dir", config}));
  const std::string banner = ReadLines(s.child.out, 1);
  const std::string port = NumberAfter(banner, "request port ");
  const std::string bport = NumberAfter(banner, "broadcast port ");
  if (!port.empty() && !bport.empty()) {
    s.port = std::stoi(port);
    s.bport = std::stoi(bport);
  }
}

TEST(ServerProgramNet, EndsWithinSecondsOfSigtermWithEveryWorkerHeld) {
  TempDir data, config;
  MakeDemoDataFolder(data.path());
  MakeWideTable(data.path() + "/WIDE.DBF", 1500);  // a READ reply of some 6 MB
  std::ofstream(data.path() + "/Server.Ini")
      << "[Net]\r\nMaxWorkers=2\r\nMaxBroadcastClients=2\r\nSendTimeoutMs=600000\r\n"
      << "RequestTimeoutMs=600000\r\n";
  Server srv;
  Start(srv, data.path(), config.path());
  ASSERT_GT(srv.port, 0);

  // Both request workers stuck sending to terminals that never read; one more request waits
  // for a worker; broadcast terminals at their limit and one beyond; a terminal that connected
  // and sends nothing.
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(AskWithoutReading(srv.port, "DBF" + kSep + "READ" + kSep + "WIDE\r\n"));
  }
  // Both workers hold a READ once its reply has begun to arrive; asked earlier, the next request
  // could take a worker before the second READ did.
  for (int fd : held) ASSERT_TRUE(ReplyBegun(fd, 20s));
  Terminal waiting(srv.port);
  waiting.Send("NOW\r\n");
  EXPECT_FALSE(waiting.Readable(Clock::now() + 1500ms));  // every worker is held
  Terminal b1(srv.bport), b2(srv.bport), b3(srv.bport), silent(srv.port);
  // The third broadcast terminal is refused (closed at once): the first two have their workers.
  EXPECT_TRUE(b3.Readable(Clock::now() + 5s));
  EXPECT_EQ(b3.ReadAll(1s), "");

  const auto signalled = Clock::now();
  ::kill(srv.child.pid, SIGTERM);
  EXPECT_EQ(WaitAtMost(srv.child.pid, 10s), 0) << "status log:\n" << StatusLogText(data.path());
  EXPECT_LT(Clock::now() - signalled, 5s);
  for (int fd : held) ::close(fd);
  ::close(srv.child.out);

  const std::string log = StatusLogText(data.path());
  EXPECT_NE(log.find(" Server Shutdown\r\n"), std::string::npos);
  EXPECT_NE(log.find("refused: 2 broadcast terminals connected (MaxBroadcastClients)"),
            std::string::npos);
  // Nothing changed the debug configuration, so nothing was written back.
  EXPECT_FALSE(std::filesystem::exists(config.path() + "/ServerConfig.ini"));
}

TEST(ServerProgramNet, NetSettingsOutOfRangeAreUsedWithinRange) {
  TempDir data, config;
  MakeDemoDataFolder(data.path());
  std::ofstream(data.path() + "/Server.Ini") << "[Net]\r\nRequestTimeoutMs=0\r\nMaxWorkers=0\r\n";
  Server srv;
  Start(srv, data.path(), config.path());
  ASSERT_GT(srv.port, 0);
  // A request is read (not cut short as the empty one) and served (there is a worker).
  Terminal t(srv.port);
  t.Send("NOW\r\n");
  const std::string reply = t.ReadAll();
  EXPECT_NE(reply.find("TIME" + kSep), std::string::npos) << reply;
  ::kill(srv.child.pid, SIGTERM);
  EXPECT_EQ(WaitAtMost(srv.child.pid, 10s), 0) << "status log:\n" << StatusLogText(data.path());
  ::close(srv.child.out);
  const std::string log = StatusLogText(data.path());
  EXPECT_NE(log.find("Net/RequestTimeoutMs=0 is outside 100..600000: using 100"),
            std::string::npos);
  EXPECT_NE(log.find("Net/MaxWorkers=0 is outside 1..4096: using 1"), std::string::npos);
}

}  // namespace
}  // namespace kelvane
