#pragma once
// A request context (TRxTx) holding one end of a socket pair, as a worker does while it serves a
// terminal: what the server sends to it (progress lines, the reply) arrives at the other end,
// where the test reads it.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "server/net/rxtx.h"

namespace kelvane {

class ConnectedContext {
 public:
  explicit ConnectedContext(const std::string& name = "test") : rx_(name, false) {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      peer_ = fds[1];
      rx_.TakeConnection(fds[0], sockaddr_in{});
    }
  }
  ~ConnectedContext() {
    if (peer_ != -1) ::close(peer_);
  }
  ConnectedContext(const ConnectedContext&) = delete;
  ConnectedContext& operator=(const ConnectedContext&) = delete;

  TRxTx& rx() { return rx_; }
  // What arrived since the last call, reading until `mark` is in it or `limit` passed (an empty
  // mark: only what is there now).
  std::string Received(const std::string& mark = {},
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      char buf[8192];
      pollfd p{peer_, POLLIN, 0};
      int wait = 0;
      if (!mark.empty() && got_.find(mark) == std::string::npos) {
        wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
        if (wait < 0) wait = 0;
      }
      if (::poll(&p, 1, wait) <= 0) break;
      const ssize_t n = ::recv(peer_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    std::string out;
    out.swap(got_);
    return out;
  }

 private:
  TRxTx rx_;
  int peer_ = -1;
  std::string got_;
};

}  // namespace kelvane
