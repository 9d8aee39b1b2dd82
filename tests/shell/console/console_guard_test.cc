// The console's door against pages of other sites and hostile requests, in the running program:
// the Host header must name this console, a multi-range request is refused, and the one-time
// setup link stays out of the status log in the shared data folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "console_fixture.h"

namespace kelvane {
namespace {

using nlohmann::json;

TEST(ConsoleGuard, HostMustNameThisConsoleAndMultiRangeRequestsAreRefused) {
  ConsoleServer server;
  ASSERT_TRUE(server.created_ok);
  ASSERT_TRUE(server.Start()) << server.banner;
  httplib::Client http("127.0.0.1", server.console_port);
  const std::string port = std::to_string(server.console_port);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LOCALHOST.:" + port, 200},
      {"[::1]:" + port, 200},
      // A DNS-rebinding page reaches the console under its own site's name.
      {"evil.example:" + port, 421},
      {"127.0.0.1.evil.example:" + port, 421},
      {"127.0.0.1:" + std::to_string(server.console_port + 1), 421},
      {"127.0.0.1", 421},
      {"", 421},
      {"[::1", 421},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/", "/console.js"}) {
      httplib::Result r = http.Get(path, {{"Host", c.host}});
      ASSERT_TRUE(r) << c.host;
      EXPECT_EQ(r->status, c.status) << path << " Host: " << c.host;
    }
  }
  // A login through a rebinding page is refused before the password is looked at, even with
  // an Origin that matches its Host.
  httplib::Result login =
      http.Post("/api/login", {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}},
                json{{"password", kConsolePassword}}.dump(), "application/json");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 421);
  EXPECT_TRUE(login->get_header_value("Set-Cookie").empty());

  // One range is served; a header asking for many is refused with nothing of the file.
  httplib::Result one = http.Get("/console.js", {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 206);
  EXPECT_EQ(one->body.size(), 10u);
  std::string ranges = "bytes=0-";
  for (int i = 0; i < 2000; ++i) ranges += ",0-";
  for (const std::string& header : {ranges, std::string("bytes=0-0,2-2")}) {
    httplib::Result many = http.Get("/console.js", {{"Range", header}});
    ASSERT_TRUE(many);
    EXPECT_EQ(many->status, 416);
    EXPECT_LT(many->body.size(), 100u);
  }
}

TEST(ConsoleGuard, TheSetupLinkStaysOutOfTheSharedFolder) {
  ConsoleServer server;
  ASSERT_TRUE(server.created_ok);
  std::filesystem::remove(server.config / kConsolePasswordFile);
  Child srv = Spawn({KELVANE_SERVER_BIN, "--data", server.data.path(), "--config-dir",
                     server.config.path(), "--request-port", "0", "--broadcast-port", "0",
                     "--console-listen", "127.0.0.1:0"},
                    /*with_stderr=*/true);
  std::string out;
  while (out.find("Console: http://127.0.0.1:") == std::string::npos) {
    const std::string more = ReadLines(srv.out, 1);
    if (more.empty()) break;
    out += more;
  }
  const size_t at = out.find("#setup=");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string token = out.substr(at + 7, out.find('\n', at) - at - 7);
  ASSERT_GE(token.size(), 32u) << out;
  const int console_port = std::atoi(NumberAfter(out, "Console: http://127.0.0.1:").c_str());

  // Nothing a terminal can read over the share holds the token.
  for (const auto& e : std::filesystem::recursive_directory_iterator(server.data.path())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(ReadFileText(e.path().string()).find(token), std::string::npos) << e.path();
  }
  // The link still sets the password.
  httplib::Client http("127.0.0.1", console_port);
  httplib::Result r = http.Post(
      "/api/setup-password", {{"Origin", "http://127.0.0.1:" + std::to_string(console_port)}},
      json{{"token", token}, {"password", "a new password"}}.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(ConsolePasswordSet(server.config.path()));

  ::kill(srv.pid, SIGTERM);
  EXPECT_EQ(Wait(srv.pid), 0);
  ::close(srv.out);
}

}  // namespace
}  // namespace kelvane
