// The kelvane-server program end to end: started on ephemeral ports with its own data and
// configuration folders, asked with kelvane-query, stopped with SIGTERM.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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
#include <thread>
#include <vector>

#include "shell/application.h"
#include "support/child.h"
#include "support/files.h"
#include "support/tables.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace kelvane {
namespace {

// Every digit shown as "#".
std::string Shape(std::string text) {
  for (char& c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) c = '#';
  }
  return text;
}

TEST(ServerProgram, ServesQueriesAndShutsDownCleanly) {
  TempDir data, config;
  MakeDemoDataFolder(data.path());
  const std::string server = KELVANE_SERVER_BIN, query = KELVANE_QUERY_BIN;
  Child srv = Spawn(TestServerArgs({server, "--data", data.path(), "--config-dir", config.path()}));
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
  Child second =
      Spawn(TestServerArgs({server, "--data", data.path(), "--config-dir", config.path()}));
  EXPECT_EQ(Wait(second.pid), 1);
  // So does one with a configuration folder of its own on the same data folder, before its
  // start-up housekeeping touches the folder: a suspended sale's table stays where it is.
  TempDir other_config;
  std::filesystem::create_directories(data / "Table");
  MakeTable(data / "Table/SUS_12.DBF", {"NAME;C;10;0"}, {{{"NAME", "held"}}});
  Child third =
      Spawn(TestServerArgs({server, "--data", data.path(), "--config-dir", other_config.path()}));
  EXPECT_EQ(Wait(third.pid), 1);
  ::close(third.out);
  EXPECT_TRUE(std::filesystem::exists(data / "Table/SUS_12.DBF"));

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
  // The debug configuration is not written back when the program changed nothing in it.
  EXPECT_FALSE(std::filesystem::exists(config.path() + "/ServerConfig.ini"));
}

TEST(ServerProgram, StartFinishesAnInterruptedSetupRebuild) {
  // POSSETUP.DBF's rebuild cut short in its swap: the old table moved aside, the complete new
  // one not yet under the table's name.
  TempDir data, config;
  MakeTable(data / "POSSETUP.old.dbf", {"ROOMCHGPTH;C;30;0"}, {});
  MakeTable(data / "POSSETUP.new.dbf", {"ROOMCHGPTH;C;30;0"}, {{{"ROOMCHGPTH", "rebuilt"}}});
  Child srv = Spawn(
      TestServerArgs({KELVANE_SERVER_BIN, "--data", data.path(), "--config-dir", config.path()}));
  std::string banner = ReadLines(srv.out, 1);
  EXPECT_NE(std::string::npos, banner.find(" online: ")) << banner;
  ::kill(srv.pid, SIGTERM);
  EXPECT_EQ(0, Wait(srv.pid));
  ::close(srv.out);
  std::vector<Row> rows = Rows(data / "POSSETUP.DBF");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("rebuilt", rows[0].at("ROOMCHGPTH"));
}

// A port that some other program holds.
struct TakenPort {
  TakenPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = std::to_string(ntohs(a.sin_port));
    }
  }
  ~TakenPort() { ::close(fd); }
  int fd = -1;
  std::string port;
};

TEST(ServerProgram, AStartThatCannotGoOnlineEndsWithinSeconds) {
  // In a loop: a stop asked just as the console's thread begins must still end it.
  TempDir data;
  MakeDemoDataFolder(data.path());
  TakenPort taken;
  ASSERT_FALSE(taken.port.empty());
  struct Case {
    const char* what;
    std::vector<std::string> ports;
    int status;
  };
  const Case cases[] = {
      {"request port taken", {"--request-port", taken.port, "--broadcast-port", "0"}, 1},
      {"broadcast port taken", {"--request-port", "0", "--broadcast-port", taken.port}, 1},
  };
  for (int round = 0; round < 6; ++round) {
    for (const Case& c : cases) {
      TempDir config;
      std::vector<std::string> args = {KELVANE_SERVER_BIN, "--data",           data.path(),
                                       "--config-dir",     config.path(),      "--console-listen",
                                       "127.0.0.1:0",      "--no-daily-backup"};
      args.insert(args.end(), c.ports.begin(), c.ports.end());
      Child srv = Spawn(args);
      EXPECT_EQ(WaitWithin(srv.pid, 20000), c.status) << c.what << ", round " << round;
      ::close(srv.out);
    }
  }
  // A data folder that is not there: status 2, which the service manager does not restart.
  TempDir config;
  Child srv = Spawn(TestServerArgs(
      {KELVANE_SERVER_BIN, "--data", data / "missing", "--config-dir", config.path()}));
  EXPECT_EQ(WaitWithin(srv.pid, 20000), 2);
  ::close(srv.out);
}

TEST(ServerProgram, AConsolePortTakenLeavesTheTerminalsServed) {
  // The terminals do not wait for the console: the server goes online without it and still
  // stops promptly.
  TempDir data, config;
  MakeDemoDataFolder(data.path());
  TakenPort taken;
  Child srv = Spawn({KELVANE_SERVER_BIN, "--data", data.path(), "--config-dir", config.path(),
                     "--request-port", "0", "--broadcast-port", "0", "--console-listen",
                     "127.0.0.1:" + taken.port, "--no-daily-backup"});
  std::string banner = ReadLines(srv.out, 1);
  EXPECT_NE(std::string::npos, banner.find(" online: ")) << banner;
  ::kill(srv.pid, SIGTERM);
  EXPECT_EQ(WaitWithin(srv.pid, 20000), 0);
  ::close(srv.out);
}

TEST(QueryTool, PrintsTheWholeTextOfABareReply) {
  // A server whose one-line reply holds CR LF, as a store that will not load answers.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::thread server([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    char buf[256];
    (void)::recv(fd, buf, sizeof buf, 0);
    const std::string reply =
        "STAT\xA6"
        "File \"PLU__207.DBT\" not found!\r\nWill not load store 207\r\n";
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  Child q = Spawn({KELVANE_QUERY_BIN, "--port", std::to_string(ntohs(addr.sin_port)),
                   "TABLE\u00a6"
                   "207\u00a6"
                   "ALL\u00a6"
                   "0"});
  EXPECT_EQ(ReadLines(q.out, 2),
            "STAT\u00a6"
            "File \"PLU__207.DBT\" not found!\nWill not load store 207\n");
  EXPECT_EQ(Wait(q.pid), 1);
  server.join();
  ::close(q.out);
  ::close(listener);
}

TEST(ServerProgram, RefusesAFolderWithoutSetupTable) {
  TempDir data, config;
  Child srv = Spawn(
      TestServerArgs({KELVANE_SERVER_BIN, "--data", data.path(), "--config-dir", config.path()}));
  EXPECT_EQ(Wait(srv.pid), 2);
  ::close(srv.out);
}

}  // namespace
}  // namespace kelvane
