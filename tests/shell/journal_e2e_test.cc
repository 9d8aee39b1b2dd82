// Journals through the real program: a terminal on the broadcast port writes its journal with
// JOURNAL¦ADD, reads it back with JOURNAL¦GET, and after it disconnects its day file holds it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "shell/application.h"
#include "support/child.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/terminal.h"
#include "support/test_server.h"

namespace kelvane {
namespace {

const std::string kS = "\xA6";

TEST(JournalProgram, TerminalJournalReadBackAndSavedToItsDayFile) {
  TempDir data, config;
  MakeDemoDataFolder(data.path());
  Child srv = Spawn(
      TestServerArgs({KELVANE_SERVER_BIN, "--data", data.path(), "--config-dir", config.path()}));
  std::string banner = ReadLines(srv.out, 1);
  const int port = std::atoi(NumberAfter(banner, "request port ").c_str());
  const int bport = std::atoi(NumberAfter(banner, "broadcast port ").c_str());
  ASSERT_TRUE(port > 0 && bport > 0) << banner;
  auto ask = [&](const std::string& line) {
    Terminal t(port);
    if (!t.connected()) return std::string();
    t.Send(line + "\r\n");
    return t.ReadAll();
  };
  // The first line of the CLIENTS reply (after its block header): the connected terminals.
  auto clients = [&] {
    std::string reply = ask("JOURNAL" + kS + "CLIENTS");
    size_t start = reply.find("\r\n") + 2;
    return reply.substr(start, reply.find("\r\n", start) - start);
  };

  auto broadcast = std::make_unique<Terminal>(bport);
  ASSERT_TRUE(broadcast->connected());
  ASSERT_TRUE(WaitFor([&] { return clients() == "127.0.0.1"; }, 10000ms)) << clients();
  EXPECT_EQ(ask("JOURNAL" + kS + "ADD" + kS + "Sale 12#13#10Total 5.00" + kS + "Paid cash")
                .rfind("STAT" + kS + "OK" + kS, 0),
            0u);
  std::string got = ask("JOURNAL" + kS + "GET" + kS + "127.0.0.1");
  EXPECT_NE(got.find("\r\nSale 12\r\nTotal 5.00\r\nPaid cash\r\nSTAT" + kS + "OK" + kS),
            std::string::npos)
      << got;

  broadcast.reset();
  ASSERT_TRUE(WaitFor([&] { return clients().empty(); }, 10000ms));
  std::string day_file;
  for (const auto& e : std::filesystem::directory_iterator(data / "Journals")) {
    day_file = e.path().filename().string();
  }
  EXPECT_EQ(day_file.rfind("127.0.0.1 ", 0), 0u) << day_file;
  EXPECT_EQ(ReadFileText(data / "Journals/" + day_file), "Sale 12\r\nTotal 5.00\r\nPaid cash\r\n");

  ::kill(srv.pid, SIGTERM);
  EXPECT_EQ(Wait(srv.pid), 0);
  ::close(srv.out);
}

}  // namespace
}  // namespace kelvane
