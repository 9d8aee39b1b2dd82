// Loading stock groups: a group from a new data folder (stock log and nine indexes made, read
// back by independent readers), the files a group must have, groups shared by stores, the STOCK
// replies, the stock reindex.

#include <gtest/gtest.h>

#include "dbf/tabledataset.h"
#include "platform/filenames.h"
#include "stock_fixture.h"

namespace kelvane {
namespace {

using StockLoadTest = StockFolderTest;

const std::vector<Row> kThreeItems = {
    {{"STOKCODE", "b2"}, {"STKDESCR", "Bread"}, {"STKGROUP", "BAK"}, {"NOTES", "rye"}},
    {{"STOKCODE", "A1"}, {"STKDESCR", "Apples"}, {"STKGROUP", "FRU"}},
    {{"STOKCODE", "c3"}, {"STKDESCR", "Cheese"}, {"STKGROUP", "DAI"}},
};

TEST_F(StockLoadTest, NewFolderGetsItsStockLogAndNineIndexesThatOtherReadersRead) {
  MakeStock("12_", kThreeItems);
  ASSERT_TRUE(FileExistsCi(dir_ / "STOCK12_.DBT"));

  // Stores 121 and 129 are one group: one load, one set of files.
  TAStock* first = stock_->PreloadStock("121");
  ASSERT_NE(first, nullptr) << testing::PrintToString(Messages());
  EXPECT_EQ(stock_->PreloadStock("129"), first);
  EXPECT_EQ(stock_->FindStock("12_", nullptr), first);
  EXPECT_EQ(stock_->ListGroups(), Lines{"12_"});
  EXPECT_EQ(ProgressCount("Reindex Stock : 12_"), 1);
  Lines p = Progress();
  auto at = [&](const std::string& line) { return std::find(p.begin(), p.end(), line); };
  ASSERT_NE(at("Processing STOCK12_.DBF"), p.end());
  ASSERT_NE(at("\tSTLOG12_.DBF"), p.end());
  EXPECT_LT(at("Reindex Stock : 12_"), at("Processing STOCK12_.DBF"));
  EXPECT_LT(at("Processing STOCK12_.DBF"), at("\tSTLOG12_.DBF"));

  EXPECT_TRUE(FileExistsCi(dir_ / "STLOG12_.DBF"));
  for (size_t t = 0; t < StockIndexTable().size(); ++t) {
    DbCheck::Report report = Check("12_", t);
    EXPECT_TRUE(report.Sound()) << report.Text();
  }
  EXPECT_FALSE(FileExistsCi(dir_ / "STUPD12_.DBF"));

  // With every index in place a load opens them and rebuilds nothing.
  stock_ = MakeModule();
  ASSERT_NE(stock_->PreloadStock("120"), nullptr);
  EXPECT_EQ(ProgressCount("Reindex Stock : 12_"), 1);

  const std::string tests = TestsFolder();
  const std::string python = "/usr/bin/python3 '" + tests + "/dbf/compat_check.py' ";
  const std::string perl = "/usr/bin/perl '" + tests + "/dbf/ntx_walk.pl' ";
  if (RunCommand(python + "probe", nullptr) != 0 || RunCommand(perl + "probe", nullptr) != 0) {
    GTEST_SKIP() << "the independent readers (python3-dbf, dbfread, XBase::Index) are missing";
  }
  for (const char* table : {"STOCK12_.DBF", "STLOG12_.DBF"}) {
    std::string out;
    EXPECT_EQ(RunCommand(python + "dump '" + dir_ / table + "' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("reader dbf"), std::string::npos) << out;
  }
  struct {
    std::string index, entries;
  } walks[] = {
      {"STCOD12_.NTX", "A1|2\nB2|1\nC3|3\n"},
      {"SDESC12_.NTX", "APPLES|2\nBREAD|1\nCHEESE|3\n"},
      {"SGRUP12_.NTX", "BAK       B2|1\nDAI       C3|3\nFRU       A1|2\n"},
      // The empty stock log got one blank record from its pack.
      {"STLOG12_.NTX", "|1\n"},
      {"STTRN12_.NTX", "|1\n"},
  };
  for (const auto& w : walks) {
    std::string out;
    EXPECT_EQ(RunCommand(perl + "C '" + dir_ / w.index + "' 2>&1", &out), 0) << out;
    EXPECT_EQ(out, w.entries) << w.index;
  }
  for (const StockIndexedTable& t : StockIndexTable()) {
    for (const std::string& file : StockIndexFiles(t, "12_")) {
      std::string out;
      EXPECT_EQ(RunCommand(perl + "C '" + dir_ / file + "' 2>&1", &out), 0) << file << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), t.component == "tStock" ? 3 : 1)
          << file << out;
    }
  }
}

TEST_F(StockLoadTest, MissingStockFilesFailTheLoadUntilTheyAreThere) {
  struct {
    const char* missing;
    std::string text;
  } cases[] = {
      {"STOCK12_.DBT", "File \"STOCK12_.DBT\" not found!\r\nWill not load store 12_"},
      {"STOCK12_.DBF", "File \"STOCK12_.DBF\" not found!\r\nWill not load store 12_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    MakeStock("12_", {});
    std::filesystem::remove(dir_ / c.missing);
    EXPECT_EQ(Ask("STOCK" + S + "123" + S + "HELP"), Lines{"STAT" + S + c.text});
    // Without a terminal (the pre-load on the main thread) the operator is told.
    messages_.clear();
    EXPECT_EQ(stock_->PreloadStock("123"), nullptr);
    EXPECT_EQ(Messages(), Lines{"Sorry: * * E R R O R * *\r\n" + c.text +
                                "\r\nPlease fix and restart the server."});
    EXPECT_TRUE(stock_->ListGroups().empty());
    EXPECT_FALSE(FileExistsCi(dir_ / "STLOG12_.DBF"));
  }
  // The next use tries again.
  MakeStock("12_", {});
  EXPECT_NE(stock_->PreloadStock("123"), nullptr);
  EXPECT_EQ(stock_->ListGroups(), Lines{"12_"});
}

TEST_F(StockLoadTest, StockRepliesNameTheGroup) {
  MakeStock("01_", {});
  const std::string help_line = "STOCK" + S + "01_" + S + "HELP";
  struct {
    Lines request;
    std::string first;  // the first reply line
    bool help;
  } cases[] = {
      {{"STOCK" + S + "12" + S + "HELP"},
       "STAT" + S + "Store number needed after STOCK : STOCK" + S + "12" + S + "HELP",
       false},
      {{"STOCK" + S + "1234" + S + "HELP"},
       "STAT" + S + "Store number needed after STOCK : STOCK" + S + "1234" + S + "HELP",
       false},
      {{"STOCK" + S + "012"}, "STAT" + S + "Incomplete command after : STOCK" + S + "012", false},
      {{"STOCK" + S + "012" + S + "LIST"}, "STAT" + S + "Unknown Command - \"LIST\"", false},
      {{"STOCK" + S + "012" + S + "HELP"}, "TEXT", true},
      // The sub-command on the request's next line.
      {{"STOCK" + S + "012", "HELP"}, "TEXT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request[0]);
    Lines reply = Ask(c.request);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], c.first);
    if (!c.help) {
      EXPECT_EQ(reply.size(), 1u);
      continue;
    }
    ASSERT_GE(reply.size(), 3u);
    EXPECT_NE(std::find(reply.begin(), reply.end(), help_line), reply.end());
    EXPECT_EQ(reply[reply.size() - 2], S + "TEXT");
    EXPECT_EQ(reply.back().rfind("STAT" + S + "OK" + S, 0), 0u) << reply.back();
  }
  EXPECT_EQ(stock_->ListGroups(), Lines{"01_"});
}

TEST_F(StockLoadTest, GroupsStaySortedAndReindexInThatOrder) {
  for (const char* group : {"30_", "10_", "20_"}) MakeStock(group, {});
  for (const char* store : {"301", "105", "209"}) ASSERT_NE(stock_->PreloadStock(store), nullptr);
  EXPECT_EQ(stock_->ListGroups(), (Lines{"10_", "20_", "30_"}));

  // A stock log that is gone is passed over; the stock table's indexes are built all the same.
  ASSERT_TRUE(DeleteFileCi(dir_ / "STLOG20_.DBF"));
  ASSERT_TRUE(DeleteFileCi(dir_ / "SDESC20_.NTX"));
  progress_.clear();
  EXPECT_EQ(stock_->ReindexStocks(nullptr), "");
  Lines reindexed;
  for (const std::string& line : Progress()) {
    if (line.rfind("Reindex Stock : ", 0) == 0) reindexed.push_back(line.substr(16));
  }
  EXPECT_EQ(reindexed, (Lines{"10_", "20_", "30_"}));
  EXPECT_EQ(ProgressCount("\tSTLOG20_.DBF"), 0);
  EXPECT_EQ(ProgressCount("\tSTLOG30_.DBF"), 1);
  EXPECT_TRUE(Check("20_", 0).Sound()) << Check("20_", 0).Text();

  // A stock table whose index keys name a field it lacks cannot be indexed: the reindex of all
  // groups stops there, and such a group does not load.
  MakeTable(dir_ / "STOCK20_.DBF", {"STOKCODE;C;16;0", "STKDESCR;C;40;0", "NOTES;M;10;0"}, {});
  EXPECT_EQ(stock_->ReindexStocks(nullptr), "Failed to re-build index : STOCK20_.DBF");
  stock_->SetDataPath(dir_.path());
  EXPECT_TRUE(stock_->ListGroups().empty());
  EXPECT_EQ(Ask("STOCK" + S + "201" + S + "HELP"),
            Lines{"STAT" + S + "Failed to re-build index : STOCK20_.DBF"});
  EXPECT_TRUE(stock_->ListGroups().empty());
}

}  // namespace
}  // namespace kelvane
