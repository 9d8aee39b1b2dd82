#pragma once
// A running kelvane-server with its operator console for the console's tests: a new data folder
// (made with --create) with the printers P1 and P2, a console password, and the program started
// on free ports. Ask sends a terminal request; Http is a client of the console.

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dbf/tabledataset.h"
#include "shell/console/console_auth.h"
#include "support/child.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/terminal.h"
#include "support/test_server.h"

namespace kelvane {

inline const std::string kSep = "\xA6";
inline const std::string kConsolePassword = "correct horse 7";

class ConsoleServer {
 public:
  ConsoleServer() {
    Child create = Spawn(
        {KELVANE_SERVER_BIN, "--create", "--data", data.path(), "--config-dir", config.path()});
    ReadLines(create.out, 1000);
    ::close(create.out);
    created_ok = Wait(create.pid) == 0;
    TableDataSet ds;
    ds.SetDatabaseName(data.path());
    ds.SetTableName("PRNTPORT.DBF");
    ds.Open();
    for (const char* name : {"P1", "P2"}) {
      ds.Append();
      ds.FieldByName("FILENAME").SetAsString(name);
      ds.FieldByName("PORTDESC").SetAsString(std::string("Kitchen ") + name);
      ds.FieldByName("PORTID").SetAsString("001002");
      ds.Post();
    }
    ds.Close();
    SetConsolePassword(config.path(), kConsolePassword);
  }
  ~ConsoleServer() {
    if (srv.pid > 0) {
      ::kill(srv.pid, SIGTERM);
      Wait(srv.pid);
      ::close(srv.out);
    }
  }

  // Starts the program; false when it did not come online with its console.
  bool Start() {
    srv = Spawn(
        TestServerArgs({KELVANE_SERVER_BIN, "--data", data.path(), "--config-dir", config.path()}));
    banner = ReadLines(srv.out, 2);
    port = std::atoi(NumberAfter(banner, "request port ").c_str());
    broadcast_port = std::atoi(NumberAfter(banner, "broadcast port ").c_str());
    console_port = std::atoi(NumberAfter(banner, "Console: http://127.0.0.1:").c_str());
    return port > 0 && broadcast_port > 0 && console_port > 0;
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(console_port); }

  // A terminal request; the reply's lines without the block envelope.
  std::vector<std::string> Ask(const std::string& line) {
    Terminal t(port);
    if (!t.connected()) return {};
    t.Send(line + "\r\n");
    std::string reply = t.ReadAll(20000ms);
    if (reply.rfind("B" + kSep, 0) == 0) reply.erase(0, reply.find("\r\n") + 2);
    std::vector<std::string> lines;
    for (size_t pos = 0, end; (end = reply.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
      lines.push_back(reply.substr(pos, end - pos));
    }
    return lines;
  }

  TempDir data, config;
  Child srv;
  std::string banner;
  bool created_ok = false;
  int port = 0, broadcast_port = 0, console_port = 0;
};

// A logged-in console session: the cookie and the session's token on every request.
class ConsoleSession {
 public:
  explicit ConsoleSession(ConsoleServer& server)
      : server_(server), http_("127.0.0.1", server.console_port) {
    http_.set_read_timeout(30, 0);
  }
  // Logs in; the response of the login.
  httplib::Result Login(const std::string& password = kConsolePassword) {
    httplib::Result r =
        http_.Post("/api/login", {{"Origin", server_.Origin()}},
                   nlohmann::json{{"password", password}}.dump(), "application/json");
    if (r && r->status == 200) {
      std::string set_cookie = r->get_header_value("Set-Cookie");
      cookie_ = set_cookie.substr(0, set_cookie.find(';'));
      token_ = nlohmann::json::parse(r->body)["token"];
    }
    return r;
  }
  nlohmann::json Get(const std::string& path, int* status = nullptr) {
    httplib::Result r = http_.Get(path.c_str(), {{"Cookie", cookie_}});
    if (status != nullptr) *status = r ? r->status : -1;
    if (!r) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  // A POST with the session's cookie, Origin and token; returns the status.
  int Post(const std::string& path, const nlohmann::json& body, nlohmann::json* reply = nullptr) {
    httplib::Result r =
        http_.Post(path.c_str(),
                   {{"Cookie", cookie_}, {"Origin", server_.Origin()}, {"X-Console-Token", token_}},
                   body.dump(), "application/json");
    if (!r) return -1;
    if (reply != nullptr) *reply = nlohmann::json::parse(r->body, nullptr, false);
    return r->status;
  }
  httplib::Client& Http() { return http_; }
  const std::string& Cookie() const { return cookie_; }
  const std::string& Token() const { return token_; }

 private:
  ConsoleServer& server_;
  httplib::Client http_;
  std::string cookie_, token_;
};

}  // namespace kelvane
