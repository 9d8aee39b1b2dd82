// A Windows terminal on a Samba share of the data folder, played by an SMB2 client
// (python3-impacket) against a Samba server of the test's own on a loopback port: record locks
// pass both ways through the kernel, and a table the terminal has open is not packed, as
// `smbstatus --json -L` shows it open. Skipped without Samba (scripts/setup-samba installs it).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dbf/serverlock.h"
#include "dbf/tabledataset.h"
#include "platform/errors.h"
#include "platform/foreign_open.h"
#include "platform/osfile.h"
#include "server/samba_status.h"
#include "support/samba.h"
#include "support/tables.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

class SambaShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = SambaMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::filesystem::create_directories(dir_ / "data");
    MakeTable(dir_ / "data/ITEMS.DBF", {"NAME;C;10;0", "QTY;N;5;0"},
              {{{"NAME", "tea"}, {"QTY", "1"}},
               {{"NAME", "coffee"}, {"QTY", "2"}},
               {{"NAME", "cake"}, {"QTY", "3"}}});
    samba_ = std::make_unique<SambaServer>(dir_ / "samba", dir_ / "data");
    ASSERT_TRUE(samba_->Listening()) << "smbd did not listen; see " << samba_->Log();
    port_ = samba_->Port();
  }
  void TearDown() override {
    SetForeignOpenCheck(nullptr);
    samba_.reset();
  }

  void PointAtItems(TableDataSet& ds) {
    ds.SetDatabaseName(dir_ / "data");
    ds.SetTableName("ITEMS.DBF");
    ds.SetLockProtocol(LockProtocol::ClipLock);
  }

  TempDir dir_;
  std::unique_ptr<SambaServer> samba_;
  int port_ = 0;
};

struct CollectingReporter : SafePackReporter {
  void SafePackFailed(const std::string& title, const std::string& text) override {
    texts.push_back(title + ": " + text);
  }
  std::vector<std::string> texts;
};

TEST_F(SambaShareTest, RecordLocksPassBothWaysAndAnOpenTableIsNotPacked) {
  SmbTerminal terminal(port_);
  ASSERT_EQ(terminal.Ask("open ITEMS.DBF"), "OK");
  // The terminal holds the ClipLock record lock of record 2.
  ASSERT_EQ(terminal.Ask("lock ITEMS.DBF 1000000002 1"), "OK");

  {
    TableDataSet ds;
    PointAtItems(ds);
    ds.Open();
    // The server's write of record 2 waits for the lock and gives up.
    ds.GoTo(2);
    try {
      ServerLock(ds);
      ADD_FAILURE() << "the server locked a record an SMB client holds";
    } catch (const EKVSServer& e) {
      EXPECT_STREQ(e.what(), "Server Lock Failed in ITEMS.DBF");
    }
    // Record 3 is free: the server takes it, and the terminal now finds it locked.
    ds.GoTo(3);
    ServerLock(ds);
    EXPECT_EQ(terminal.Ask("lock ITEMS.DBF 1000000003 1").rfind("REFUSED ", 0), 0u);
    ds.UnlockTable();
    EXPECT_EQ(terminal.Ask("lock ITEMS.DBF 1000000003 1"), "OK");
    EXPECT_EQ(terminal.Ask("unlock ITEMS.DBF 1000000003 1"), "OK");
    ds.Close();
  }

  // The terminal's open leaves nothing the local share-mode locks show: without asking Samba an
  // exclusive open would go through.
  EXPECT_NO_THROW(OsFile::Open(dir_ / "data/ITEMS.DBF", true, false));

  SmbOpenFileCheck::Options options = samba_->CheckOptions();
  std::vector<std::string> log;
  options.log = [&log](const std::string& line) { log.push_back(line); };
  SmbOpenFileCheck check(options);
  EXPECT_EQ(check.Check(dir_ / "data/ITEMS.DBF"), ForeignOpen::kOpen);
  SetForeignOpenCheck([&check](const std::string& path) { return check.Check(path); });

  TableDataSet ds;
  PointAtItems(ds);
  CollectingReporter reporter;
  EXPECT_FALSE(SafePack(ds, &reporter));
  EXPECT_EQ(reporter.texts, std::vector<std::string>{
                                "Safe Pack Failed: Could not get exclusive access to ITEMS.DBF"});
  EXPECT_THROW(OsFile::Open(dir_ / "data/ITEMS.DBF", true, false), ESharingViolation);

  // Once the terminal has closed the table, the pack goes through.
  EXPECT_EQ(terminal.Ask("unlock ITEMS.DBF 1000000002 1"), "OK");
  ASSERT_EQ(terminal.Ask("close ITEMS.DBF"), "OK");
  EXPECT_TRUE(WaitFor(
      [&] { return check.Check(dir_ / "data/ITEMS.DBF") == ForeignOpen::kNotOpen; }, 10000ms));
  EXPECT_TRUE(SafePack(ds, &reporter));
  EXPECT_EQ(Rows(dir_ / "data/ITEMS.DBF").size(), 3u);
  EXPECT_EQ(log, std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvane
