#pragma once
// The terminal's side of the wire: one request per connection (a line, or a "B¦<n>¦C" block for
// several lines), sent from a loopback address of the terminal's own so the server tells the
// terminals apart as it does on a shop's network, and the reply's lines.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelvane::shopday {

inline const std::string S = "\xA6";

// What became of a request.
enum class Sent {
  kRefused,  // no connection: the server never saw it
  kLost,     // sent, but the reply did not come whole: the effect may or may not be there
  kReplied,  // a whole reply
};

struct Reply {
  Sent sent = Sent::kRefused;
  std::vector<std::string> lines;  // block envelope taken off
  double ms = 0;                   // from connect to the last byte of the reply
  bool Ok() const {
    return sent == Sent::kReplied && !lines.empty() &&
           lines.back().rfind("STAT" + S + "OK", 0) == 0;
  }
  std::string Text() const {
    std::string t;
    for (const std::string& l : lines) t += l + " | ";
    return t;
  }
};

// The loopback address of terminal `n` (127.0.1.1, 127.0.1.2, ...).
inline in_addr_t TerminalAddress(int n) {
  return htonl((127u << 24) | (1u << 8) | static_cast<uint32_t>(n % 250 + 1) |
               (static_cast<uint32_t>(n / 250) << 16));
}

// Connects from `local` (0: any) to the port on loopback; -1 when refused.
inline int Connect(int port, in_addr_t local) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (local != 0) {
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = local;
    ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (size_t end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    lines.push_back(text.substr(pos, end - pos));
  }
  return lines;
}

// One request; `limit` bounds the wait for the whole reply.
inline Reply Ask(int port, in_addr_t local, const std::vector<std::string>& lines,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
  Reply r;
  const auto start = std::chrono::steady_clock::now();
  int fd = Connect(port, local);
  if (fd < 0) return r;
  std::string body;
  for (const std::string& l : lines) body += l + "\r\n";
  std::string wire =
      lines.size() == 1 ? body : "B" + S + std::to_string(body.size()) + S + "C\r\n" + body;
  r.sent = Sent::kLost;
  size_t off = 0;
  while (off < wire.size()) {
    ssize_t n = ::send(fd, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return r;
    }
    off += static_cast<size_t>(n);
  }
  // The reply ends when the server closes the connection.
  std::string in;
  const auto end = start + limit;
  char buf[16384];
  bool closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) break;
    if (n == 0) {
      closed = true;
      break;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  r.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!closed || in.empty()) return r;
  if (in.rfind("B" + S, 0) == 0) {
    size_t eol = in.find("\r\n");
    if (eol == std::string::npos) return r;
    size_t want = std::strtoul(in.c_str() + 1 + S.size(), nullptr, 10);
    in.erase(0, eol + 2);
    if (in.size() != want) return r;  // cut short
  }
  if (in.size() < 2 || in.compare(in.size() - 2, 2, "\r\n") != 0) return r;
  r.lines = SplitLines(in);
  r.sent = Sent::kReplied;
  return r;
}

}  // namespace kelvane::shopday
