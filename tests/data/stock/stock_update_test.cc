// Applying a group's stock update file: new, changed and deleted stock records with their
// numbers, texts and memos, the indexes kept current, and the update files kept whenever the
// pass did not go through.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "data/incoming.h"
#include "platform/filenames.h"
#include "platform/strutil.h"
#include "stock_fixture.h"
#include "support/child.h"
#include "support/files.h"

namespace kelvane {
namespace {

class StockUpdateTest : public StockFolderTest {
 protected:
  void SetUp() override {
    StockFolderTest::SetUp();
    Incoming().SetClock([this] { return now_; });
  }
  void TearDown() override {
    Incoming().SetClock(nullptr);
    StockFolderTest::TearDown();
  }
  // The stock step of two PLU update turns an interval apart: an update file written before is
  // seen by the first and taken by the second. True when one of them took it.
  bool Apply(TAStock* group) {
    for (int turn = 0; turn < 2; ++turn) {
      now_ += std::chrono::seconds(1);
      if (group->ApplyStockUpdate()) return true;
    }
    return false;
  }
  std::string Log() { return ReadFileText(StatusLog::Instance().FileName()); }

  std::chrono::steady_clock::time_point now_{};
};

const Lines kUpdateFields = {"STOKCODE;C;16;0", "STKDESCR;C;40;0", "STKGROUP;C;10;0",
                             "ONHAND;N;11;3",   "NOTES;M;10;0",    "EXTRA;C;5;0"};

const std::vector<Row> kStock = {
    {{"STOKCODE", "A1"},
     {"STKDESCR", "Apples"},
     {"STKGROUP", "FRU"},
     {"ONHAND", "5"},
     {"NOTES", "old"}},
    {{"STOKCODE", "B2"}, {"STKDESCR", "Bread"}, {"ONHAND", "2"}},
    {{"STOKCODE", "C3"}, {"STKDESCR", "Cheese"}, {"ONHAND", "7"}, {"NOTES", "keep"}},
};

// The stock codes in the order of the STCOD index.
Lines CodesByIndex(const std::string& dir) {
  TableDataSet ds;
  ds.SetDatabaseName(dir);
  ds.SetTableName("STOCK12_.DBF");
  ds.SetIndexFiles({"STCOD12_.NTX"});
  ds.SetIndexName("STCOD12_");
  ds.Open();
  Lines out;
  for (ds.First(); !ds.Eof(); ds.Next())
    out.emplace_back(Trim(ds.FieldByName("STOKCODE").AsString()));
  return out;
}

Lines StockSummary(const std::string& dir) {
  Lines out;
  for (const Row& r : Rows(dir + "/STOCK12_.DBF")) {
    out.push_back(r.at("STOKCODE") + "|" + r.at("STKDESCR") + "|" + r.at("STKGROUP") + "|" +
                  r.at("ONHAND") + "|" + r.at("NOTES"));
  }
  return out;
}

TEST_F(StockUpdateTest, NewChangedAndDeletedRecordsAreAppliedAndTheFilesGo) {
  MakeStock("12_", kStock);
  TAStock* group = stock_->PreloadStock("123");
  ASSERT_NE(group, nullptr);
  EXPECT_FALSE(Apply(group));  // no update file

  MakeTable(dir_ / "STUPD12_.DBF", kUpdateFields,
            {// A code in other letters is the same item; its memo and number replace the old.
             {{"STOKCODE", "a1"},
              {"STKDESCR", "Green apples"},
              {"ONHAND", "12.5"},
              {"NOTES", "crisp"},
              {"EXTRA", "zz"}},
             {{"STOKCODE", "B2"}, {"STKDESCR", "!gone"}},
             // No description: passed over.
             {{"STOKCODE", "C3"}, {"ONHAND", "99"}},
             {{"STOKCODE", "D4"},
              {"STKDESCR", "Dates"},
              {"STKGROUP", "DRY"},
              {"ONHAND", "3"},
              {"NOTES", "boxed"}},
             // Deletes nothing, adds nothing.
             {{"STOKCODE", "X9"}, {"STKDESCR", "!unknown"}},
             // An empty memo leaves the item's memo as it was.
             {{"STOKCODE", "C3"}, {"STKDESCR", "Cheddar"}, {"ONHAND", "8"}}});
  ASSERT_TRUE(FileExistsCi(dir_ / "STUPD12_.DBT"));

  EXPECT_TRUE(Apply(group));
  EXPECT_NE(Log().find("STUPD12_.DBF, STUPD12_.DBT: 4 records applied to STOCK12_.DBF"),
            std::string::npos)
      << Log();
  EXPECT_EQ(StockSummary(dir_.path()),
            (Lines{"a1|Green apples||12.5|crisp", "C3|Cheddar||8|keep", "D4|Dates|DRY|3|boxed"}));
  EXPECT_EQ(CodesByIndex(dir_.path()), (Lines{"a1", "C3", "D4"}));
  DbCheck::Report report = Check("12_", 0);
  EXPECT_TRUE(report.Sound()) << report.Text();
  EXPECT_FALSE(FileExistsCi(dir_ / "STUPD12_.DBF"));
  EXPECT_FALSE(FileExistsCi(dir_ / "STUPD12_.DBT"));
}

TEST_F(StockUpdateTest, UpdateThatCannotBeAppliedNowWaitsAndABadOneIsSetAside) {
  MakeStock("12_", kStock);
  TAStock* group = stock_->PreloadStock("123");
  ASSERT_NE(group, nullptr);
  const Lines before = StockSummary(dir_.path());
  const std::vector<Row> change = {{{"STOKCODE", "A1"}, {"STKDESCR", "Pears"}, {"NOTES", "x"}}};

  // Without its memo file the update is not applied.
  MakeTable(dir_ / "STUPD12_.DBF", kUpdateFields, change);
  ASSERT_TRUE(DeleteFileCi(dir_ / "STUPD12_.DBT"));
  EXPECT_FALSE(Apply(group));
  EXPECT_TRUE(FileExistsCi(dir_ / "STUPD12_.DBF"));
  ASSERT_TRUE(DeleteFileCi(dir_ / "STUPD12_.DBF"));

  // Files whose content cannot be applied are set aside whole, and said so: one without the
  // stock code, one whose number does not fit the stock table's field.
  struct {
    Lines fields;
    std::vector<Row> rows;
    std::string why;
  } bad[] = {
      {{"STKDESCR;C;40;0", "NOTES;M;10;0"},
       {{{"STKDESCR", "Pears"}}},
       "the file has no STOKCODE or no STKDESCR field; 0 records applied before it"},
      {{"STOKCODE;C;16;0", "STKDESCR;C;40;0", "ONHAND;N;15;3", "NOTES;M;10;0"},
       {{{"STOKCODE", "D4"}, {"STKDESCR", "Dates"}},
        {{"STOKCODE", "E5"}, {"STKDESCR", "Eggs"}, {"ONHAND", "123456789"}}},
       "record 2: '123456789' does not fit field ONHAND (11,3); 1 records applied before it"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.why);
    MakeTable(dir_ / "STUPD12_.DBF", c.fields, c.rows);
    EXPECT_TRUE(Apply(group));
    EXPECT_FALSE(FileExistsCi(dir_ / "STUPD12_.DBF"));
    EXPECT_FALSE(FileExistsCi(dir_ / "STUPD12_.DBT"));
    EXPECT_NE(
        Log().find("STUPD12_.DBF, STUPD12_.DBT: " + c.why + "; set aside as STUPD12_.DBF.bad-"),
        std::string::npos)
        << Log();
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().filename().string().rfind("STUPD12_", 0) == 0) std::filesystem::remove(e);
    }
  }
  EXPECT_EQ(StockSummary(dir_.path()).size(), before.size() + 1);  // D4 came before the bad one

  // The back office still has the file open, as a Clipper-compatible program opens it: the
  // update waits, untouched.
  MakeTable(dir_ / "STUPD12_.DBF", kUpdateFields, change);
  Child holder = Spawn({"/usr/bin/python3", "-c",
                        "import fcntl, sys, time\n"
                        "f = open(sys.argv[1], 'rb')\n"
                        "fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)\n"
                        "fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, 0x7FFFFFFF)\n"
                        "print('ready', flush=True)\n"
                        "time.sleep(60)\n",
                        dir_ / "STUPD12_.DBF"});
  ASSERT_EQ(ReadLines(holder.out, 1), "ready\n");
  EXPECT_FALSE(Apply(group));
  ::kill(holder.pid, SIGTERM);
  Wait(holder.pid);
  ::close(holder.out);
  EXPECT_TRUE(FileExistsCi(dir_ / "STUPD12_.DBF"));
  EXPECT_TRUE(FileExistsCi(dir_ / "STUPD12_.DBT"));
  EXPECT_EQ(StockSummary(dir_.path())[0], before[0]);

  // Once the back office has let go, the next turn applies it.
  EXPECT_TRUE(Apply(group));
  EXPECT_EQ(StockSummary(dir_.path())[0], "A1|Pears||0|x");
  EXPECT_FALSE(FileExistsCi(dir_ / "STUPD12_.DBF"));
}

}  // namespace
}  // namespace kelvane
