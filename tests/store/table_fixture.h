#pragma once
// Store 100 in a temporary data folder, served by the real dispatcher on loopback ports. Each
// request is a connection of its own from a chosen terminal address (127.0.0.x), so holds and
// table locks of different terminals can be told apart.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "server/debug_config.h"
#include "server/srvmain.h"
#include "store_fixture.h"
#include "support/terminal.h"

namespace kelvane {

inline std::string T(std::initializer_list<std::string> fields) {
  std::string line;
  for (const std::string& f : fields) line += (line.empty() ? "" : S) + f;
  return line;
}
inline std::string TableCmd(std::initializer_list<std::string> fields) {
  std::string line = "TABLE" + S + "100";
  for (const std::string& f : fields) line += S + f;
  return line;
}
inline std::string StatLine(const std::string& text) { return "STAT" + S + text; }
inline bool EndsOk(const Lines& reply) {
  return !reply.empty() && reply.back().rfind("STAT" + S + "OK" + S, 0) == 0;
}
// The reply without its closing "STAT¦OK¦<ms>" line (which must be there).
inline Lines Body(Lines reply) {
  EXPECT_TRUE(EndsOk(reply)) << (reply.empty() ? "" : reply.back());
  if (EndsOk(reply)) reply.pop_back();
  return reply;
}

// One request over its own connection from `address`; the reply split into lines.
inline Lines AskFrom(int port, const std::string& address, const std::vector<std::string>& lines) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    ADD_FAILURE() << "no connection from " << address;
    return {};
  }
  std::string request;
  if (lines.size() == 1) {
    request = lines[0] + "\r\n";
  } else {
    std::string body;
    for (const std::string& l : lines) body += l + "\r\n";
    request = "B" + S + std::to_string(body.size()) + S + "C\r\n" + body;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::string text = reply;
  if (text.rfind("B" + S, 0) == 0) text = text.substr(text.find("\r\n") + 2);
  Lines out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

class TableServiceTest : public StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    loop_thread_ = std::thread([this] { loop_.Run(); });
    TfSrvMainSettings settings;
    settings.request_port = 0;
    settings.broadcast_port = 0;
    settings.resolve_client_ip = false;
    main_ = std::make_unique<TfSrvMain>(loop_, config_, settings);
    main_->RegisterStoreServices(*store_);
    main_->GoOnline();
  }
  void TearDown() override {
    main_->BeginShutdown();
    main_->GoOffline();
    loop_.Quit();
    loop_thread_.join();
    main_.reset();
    StoreFolderTest::TearDown();
  }
  // The TABLE and SUSPEND tables of store 100, before the store is loaded.
  void Tables(const std::vector<Row>& tables, const std::vector<Row>& lines = {}) {
    MakeTable(dir_ / "TABLE100.DBF", Required("tTable"), tables);
    MakeTable(dir_ / "SUSP_100.DBF", Required("tSuspend"), lines);
  }
  Lines Ask(const std::string& line, const std::string& address = "127.0.0.1") {
    return AskFrom(main_->RequestPort(), address, {line});
  }
  Lines AskBlock(const std::vector<std::string>& lines, const std::string& address = "127.0.0.1") {
    return AskFrom(main_->RequestPort(), address, lines);
  }
  // "NAME[STAT]TERMINAL=VALUE" of every table, in file order.
  Lines TableStates() {
    Lines out;
    for (const Row& r : Rows(dir_ / "TABLE100.DBF")) {
      out.push_back(r.at("NAME") + "[" + r.at("STAT") + "]" + r.at("TERMINAL") + "=" +
                    r.at("VALUE"));
    }
    return out;
  }

  tConfig config_{dir_.path() + "/ServerConfig.ini"};
  EventLoop loop_;
  std::thread loop_thread_;
  std::unique_ptr<TfSrvMain> main_;
};

}  // namespace kelvane
