// Stock groups through the running program: the pre-load of a listed store's stock at start-up,
// the STOCK command on the wire, and the stock reindex as the last step of REINDEX.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "platform/filenames.h"
#include "support/child.h"
#include "support/tables.h"
#include "support/temp_dir.h"
#include "support/terminal.h"
#include "support/test_server.h"

namespace kelvane {
namespace {

// The separator as the single byte 0xA6 used on the wire, not the two-byte UTF-8 form.
const std::string S = "\xA6";

// SetUp lets a --create run fill the data folder and end. The server itself waits for Start(), so
// a test can first add tables and lists that must be there at start-up.
class StockProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    Child create = Spawn(
        {KELVANE_SERVER_BIN, "--create", "--data", data_.path(), "--config-dir", config_.path()});
    ReadLines(create.out, 1000);
    ::close(create.out);
    ASSERT_EQ(0, Wait(create.pid));
  }
  void Start() {
    // With exec the server takes over the shell's process, so srv_.pid is the server's own:
    // TearDown's SIGTERM reaches it and Wait gives its exit status.
    std::string cmd = std::string("exec '") + KELVANE_SERVER_BIN + "' --data '" + data_.path() +
                      "' --config-dir '" + config_.path() + "'" + TestServerOptionsText() + " 2>'" +
                      (data_ / "stderr.txt") + "'";
    srv_ = Spawn({"/bin/sh", "-c", cmd});
    std::string banner = ReadLines(srv_.out, 1, 60000);
    // A banner without a port gives an empty string, which atoi turns into 0, so the check below
    // fails and shows the banner.
    port_ = std::atoi(NumberAfter(banner, "request port ").c_str());
    ASSERT_GT(port_, 0) << banner;
  }
  void TearDown() override {
    // Without a started server there is nothing to stop, and kill() with pid 0 or -1 would signal
    // a whole group of processes.
    if (srv_.pid <= 0) return;
    ::kill(srv_.pid, SIGTERM);
    EXPECT_EQ(0, Wait(srv_.pid));
    ::close(srv_.out);
  }
  // Each request has its own connection. A failed connect gives an empty reply, which the caller's
  // expectations then reject.
  std::string Ask(const std::string& line) {
    Terminal t(port_);
    if (!t.connected()) return {};
    t.Send(line + "\r\n");
    return t.ReadAll(60000ms);
  }

  TempDir data_, config_;
  Child srv_;
  int port_ = 0;
};

TEST_F(StockProgram, ListedStoreBringsItsStockWhichReindexAllRebuildsLast) {
  MakeTable(data_ / "STOCK12_.DBF",
            {"STOKCODE;C;16;0", "STKDESCR;C;40;0", "SUP_CODE;C;10;0", "STKGROUP;C;10;0",
             "SUPSTOKCOD;C;16;0", "NOTES;M;10;0"},
            {{{"STOKCODE", "A1"}, {"STKDESCR", "Apples"}}});
  // Store 121 belongs to stock group 12_: the last digit gives way to "_", so 129 below names the
  // same group.
  std::ofstream(data_ / "PreLoad.txt") << "121\r\n";
  Start();

  // Loaded before any terminal asked: the stock log and the nine indexes are there.
  for (const char* file :
       {"STLOG12_.DBF", "STCOD12_.NTX", "SDESC12_.NTX", "SSUPC12_.NTX", "SGRUP12_.NTX",
        "SGRDE12_.NTX", "SSCDE12_.NTX", "SSNAM12_.NTX", "STLOG12_.NTX", "STTRN12_.NTX"}) {
    EXPECT_TRUE(FileExistsCi(data_ / file)) << file;
  }

  std::string help = Ask("STOCK" + S + "129" + S + "HELP");
  EXPECT_NE(help.find("\r\nSTOCK" + S + "12_" + S + "HELP\r\n"), std::string::npos) << help;
  EXPECT_NE(help.find("STAT" + S + "OK" + S), std::string::npos) << help;
  EXPECT_EQ(Ask("STOCK" + S + "12" + S + "HELP"),
            "STAT" + S + "Store number needed after STOCK : STOCK" + S + "12" + S + "HELP\r\n");

  std::string reindex = Ask("REINDEX");
  const std::string lines[] = {"PROGRESS" + S + "Reindex Store : 121\r\n",
                               "PROGRESS" + S + "Reindex Stock : 12_\r\n",
                               "PROGRESS" + S + "Processing STOCK12_.DBF\r\n",
                               "PROGRESS" + S + "\tSTLOG12_.DBF\r\n", "STAT" + S + "OK" + S};
  // Each search starts where the last line was found, so the lines must come in this order, though
  // others may stand between them.
  size_t last = 0;
  for (const std::string& line : lines) {
    size_t at = reindex.find(line, last);
    ASSERT_NE(at, std::string::npos) << line << reindex;
    last = at;
  }
}

}  // namespace
}  // namespace kelvane
