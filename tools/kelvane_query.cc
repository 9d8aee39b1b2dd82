// kelvane-query: sends one request to a Kelvane server and prints the reply lines, or listens on
// the broadcast port and prints every line the server pushes.
//
//   kelvane-query [--host H] [--port N] 'NOW'
//   printf 'DBF|APPEND|X\nDATA\n...' | kelvane-query        (several lines go as a block)
//   kelvane-query --listen [--broadcast-port N]
//
// Text typed on the terminal is UTF-8 and is converted to and from Windows-1252, so a typed "¦"
// is the separator byte 0xA6; --raw passes bytes untouched. Exit status: 0 when the reply ends
// in "STAT¦OK¦", 1 otherwise, 2 when no connection could be made or it broke.

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/strutil.h"
#include "platform/version.h"

namespace {

using kelvane::CodePage;

int Connect(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads from the socket into `buf` until it holds a LF (or `want` bytes); false at end or error.
class Reader {
 public:
  Reader(int fd, int timeout_ms) : fd_(fd), timeout_ms_(timeout_ms) {}
  bool Line(std::string& line) {
    for (;;) {
      size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        line = buf_.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buf_.erase(0, lf + 1);
        return true;
      }
      if (!Fill()) return false;
    }
  }
  // Everything up to the end of the connection.
  std::string Rest() {
    while (Fill()) {
    }
    std::string out;
    out.swap(buf_);
    return out;
  }
  bool Bytes(size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms_);
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  int timeout_ms_;
  std::string buf_;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Send one request to a Kelvane server and print the reply"};
  std::string host = "127.0.0.1";
  int port = 7525;
  int broadcast_port = 7524;
  int timeout_s = 60;
  bool raw = false, listen = false, version = false;
  std::string request;
  app.add_option("--host", host, "Server host name or address");
  app.add_option("--port", port, "Request port");
  app.add_option("--broadcast-port", broadcast_port, "Broadcast port (with --listen)");
  app.add_option("--timeout", timeout_s, "Seconds to wait for the reply");
  app.add_flag("--raw", raw, "Send and print bytes untouched (no UTF-8 conversion)");
  app.add_flag("--listen", listen, "Print the broadcast lines the server pushes");
  app.add_flag("--version", version, "Print the version and exit");
  app.add_option("request", request, "The request line; without it, lines come from stdin");
  CLI11_PARSE(app, argc, argv);
  if (version) {
    std::printf("kelvane-query V%s\n", kelvane::ServerVersion().c_str());
    return 0;
  }
  auto to_wire = [&](const std::string& s) { return raw ? s : CodePage::Utf8ToAnsi(s); };
  auto to_screen = [&](const std::string& s) { return raw ? s : CodePage::AnsiToUtf8(s); };

  if (listen) {
    int fd = Connect(host, broadcast_port);
    if (fd < 0) {
      std::fprintf(stderr, "kelvane-query: cannot connect to %s:%d\n", host.c_str(),
                   broadcast_port);
      return 2;
    }
    Reader reader(fd, -1);
    std::string line;
    while (reader.Line(line)) std::cout << to_screen(line) << std::endl;
    ::close(fd);
    return 0;
  }

  std::vector<std::string> lines;
  if (app.count("request") > 0) {
    lines.push_back(to_wire(request));
  } else {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    lines = SplitLines(to_wire(input));
  }
  std::string wire;
  if (lines.size() == 1) {
    wire = lines[0] + "\r\n";
  } else {
    std::string text;
    for (const std::string& l : lines) text += l + "\r\n";
    wire = "B\xA6" + std::to_string(text.size()) +
           "\xA6"
           "C\r\n" +
           text;
  }

  int fd = Connect(host, port);
  if (fd < 0) {
    std::fprintf(stderr, "kelvane-query: cannot connect to %s:%d\n", host.c_str(), port);
    return 2;
  }
  if (!SendAll(fd, wire)) {
    std::fprintf(stderr, "kelvane-query: sending failed\n");
    ::close(fd);
    return 2;
  }
  Reader reader(fd, timeout_s * 1000);
  std::vector<std::string> reply;
  std::string line;
  bool got = false;
  while (reader.Line(line)) {
    if (line.rfind("PROGRESS\xA6", 0) == 0) {
      std::cerr << to_screen(line) << std::endl;
      continue;
    }
    got = true;
    if (line.rfind("B\xA6", 0) == 0) {
      std::string rest = line.substr(2);
      std::string count = kelvane::NextToken(rest);
      std::string body;
      char* end = nullptr;
      unsigned long n = std::strtoul(count.c_str(), &end, 10);
      if (end == count.c_str() || !reader.Bytes(n, body)) {
        std::fprintf(stderr, "kelvane-query: reply block broken\n");
        ::close(fd);
        return 2;
      }
      reply = SplitLines(body);
    } else {
      // A bare reply is one line, but its text may hold CR LF (a store that will not load says
      // why on a second line): everything up to the end of the connection belongs to it.
      reply.push_back(line);
      for (std::string& more : SplitLines(reader.Rest())) reply.push_back(std::move(more));
    }
    break;
  }
  ::close(fd);
  if (!got) {
    std::fprintf(stderr, "kelvane-query: the server closed the connection without a reply\n");
    return 2;
  }
  for (const std::string& l : reply) std::cout << to_screen(l) << "\n";
  std::cout.flush();
  return !reply.empty() && reply.back().rfind("STAT\xA6OK\xA6", 0) == 0 ? 0 : 1;
}
