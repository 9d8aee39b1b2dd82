// The server program under a service manager of Type=notify: the test plays systemd's notify
// socket and checks that READY=1 comes once both ports listen and STOPPING=1 when SIGTERM asks
// the server to stop.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shell/application.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "support/terminal.h"
#include "support/test_server.h"

namespace kelvane {
namespace {

// One datagram of the notify socket ("" when none came within the limit).
std::string Receive(int fd, int limit_ms = 30000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, limit_ms) <= 0) return "";
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(SystemdNotify, ReadyOnceBothPortsListenStoppingAtSigterm) {
  TempDir data, config, run;
  MakeDemoDataFolder(data.path());
  const std::string socket_path = run / "notify";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  socket_path.copy(addr.sun_path, socket_path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  ::setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
  Child srv = Spawn(
      TestServerArgs({KELVANE_SERVER_BIN, "--data", data.path(), "--config-dir", config.path()}));
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_GT(srv.pid, 0);

  const std::string ready = Receive(fd);
  ASSERT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready;
  // The ports it names accept connections at that moment already.
  const std::string port = NumberAfter(ready, "request port ");
  const std::string bport = NumberAfter(ready, "broadcast port ");
  ASSERT_FALSE(port.empty() || bport.empty()) << ready;
  EXPECT_TRUE(Terminal(std::stoi(port)).connected());
  EXPECT_TRUE(Terminal(std::stoi(bport)).connected());

  ::kill(srv.pid, SIGTERM);
  EXPECT_EQ(Receive(fd), "STOPPING=1");
  EXPECT_EQ(Wait(srv.pid), 0);
  ::close(srv.out);
  ::close(fd);
}

}  // namespace
}  // namespace kelvane
