// The orders of a table: opening up to 63 index files, choosing the controlling order by name,
// navigation and seeks over visible records, and reindexing.

#include "dbf/tableorders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dbf/dbcheck.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/tableerror.h"
#include "dbf/testutil.h"

namespace kelvane {
namespace {

using testing::TempDir;

// Exercises TableOrders over one small Clipper table whose physical, name and number orders all
// differ, so the list of record numbers a walk returns tells which order was in control. The
// fixture builds the table and two index files on disk but opens neither through orders_; a test
// opens those it needs, then selects one. Moves and seeks made through orders_ show up as the
// current record of table_, which both objects share.
class TableOrdersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = DbfBuilder::Create(dir_ / "ORD", DbfKind::Clipper,
                               {{"NAME", 'C', 8, 0}, {"NUM", 'N', 4, 0}});
    table_.Open(path_, true, true);
    table_.SetUseDeleted(false);
    // Physical order: D C B A E, numbers 1..5.
    for (const char* name : {"D", "C", "B", "A", "E"}) {
      table_.BlankRecord();
      table_.SetRaw(table_.FieldOf("NAME"), name);
      // The count is read before the append, so the first record gets 0 + 1 = 1 and the fifth gets
      // 5.
      table_.SetNumber(table_.FieldOf("NUM"), static_cast<double>(table_.RecordCount() + 1));
      table_.AppendRecord();
    }
    NtxIndex::Create(table_, "ByName", "NAME", false, false);
    NtxIndex::Create(table_, "BYNUM", "NUM", false, true);
  }
  // Walks the controlling order, or physical order when none is selected. It ends with Next having
  // failed, so a test that needs a current record afterwards has to position the table again.
  std::vector<uint32_t> Forward() {
    std::vector<uint32_t> out;
    for (bool ok = orders_.First(); ok; ok = orders_.Next()) out.push_back(table_.RecNo());
    return out;
  }
  TempDir dir_;
  std::string path_;
  DbfTable table_;
  // Holds on to table_, so it must be declared after it: members are destroyed in reverse order,
  // and the orders go before their table.
  TableOrders orders_{table_};
};

TEST_F(TableOrdersTest, SelectingOrdersByName) {
  orders_.OpenIndex("BYNAME");
  orders_.OpenIndex("bynum.ntx");
  try {
    orders_.OpenIndex("byname");
    FAIL();
  } catch (const ETableError& e) {
    // The name was given as "byname", but the message carries the file's spelling on disk.
    EXPECT_EQ(std::string(e.what()), "Index file " + (dir_ / "ByName.ntx") + " already open");
  }
  // Opening index files does not put one in control; that takes SelectOrder.
  EXPECT_EQ(Forward(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));  // physical
  orders_.SelectOrder("byname");
  EXPECT_EQ(orders_.OrderName(), "ByName");
  EXPECT_EQ(Forward(), (std::vector<uint32_t>{4, 3, 2, 1, 5}));
  table_.ReadRecord(2);
  orders_.SelectOrder("BYNUM");  // record 2 is in the new order: the table stays on it
  EXPECT_EQ(table_.RecNo(), 2u);
  EXPECT_TRUE(orders_.Next());
  EXPECT_EQ(table_.RecNo(), 1u);  // descending numbers
  try {
    orders_.SelectOrder("NOPE");
    FAIL();
  } catch (const ETableError& e) {
    EXPECT_STREQ(e.what(), "Cannot find index tag NOPE");
  }
  orders_.SelectOrder("");
  EXPECT_EQ(orders_.Controlling(), nullptr);
}

TEST_F(TableOrdersTest, NavigationAndSeeksPassOverDeletedRecords) {
  orders_.OpenIndex("BYNAME");
  orders_.SelectOrder("BYNAME");
  table_.ReadRecord(3);  // B
  table_.MarkDeleted();
  EXPECT_EQ(Forward(), (std::vector<uint32_t>{4, 2, 1, 5}));
  // The only B is the deleted record 3, so an exact seek fails and leaves the table at end of
  // file.
  EXPECT_FALSE(orders_.Seek("B"));
  EXPECT_TRUE(table_.Eof());
  EXPECT_TRUE(orders_.Seek("C"));
  EXPECT_EQ(table_.RecNo(), 2u);
  EXPECT_TRUE(orders_.Prior());
  EXPECT_EQ(table_.RecNo(), 4u);
  EXPECT_FALSE(orders_.Prior());
  EXPECT_FALSE(orders_.Seek("BB", true, true));
  EXPECT_EQ(table_.RecNo(), 2u);  // near: the first visible entry after the key
  // A record written through the table moves in the order at once.
  table_.ReadRecord(5);
  // "0" sorts before "A", so record 5 goes from last place to first.
  table_.SetRaw(table_.FieldOf("NAME"), "0");
  table_.WriteRecord(5);
  EXPECT_TRUE(orders_.First());
  EXPECT_EQ(table_.RecNo(), 5u);
  orders_.CloseIndexes();
  EXPECT_THROW(orders_.Seek("A"), ETableError);
}

TEST_F(TableOrdersTest, SixtyThreeFilesAtMostAllKeptCurrent) {
  for (int i = 0; i < 63; ++i) {
    std::filesystem::copy_file(dir_ / "ByName.ntx", dir_ / ("N" + std::to_string(i) + ".ntx"));
  }
  // The 64th file has to exist, or the open below could fail for want of a file instead of at the
  // limit.
  std::filesystem::copy_file(dir_ / "ByName.ntx", dir_ / "N63.ntx");
  for (int i = 0; i < 63; ++i) orders_.OpenIndex("N" + std::to_string(i));
  EXPECT_THROW(orders_.OpenIndex("N63"), ETableError);
  table_.BlankRecord();
  table_.SetRaw(table_.FieldOf("NAME"), "AA");
  table_.AppendRecord();
  orders_.SelectOrder("N62");
  // "AA" falls between A (record 4) and B (record 3), so new record 6 comes second.
  EXPECT_EQ(Forward(), (std::vector<uint32_t>{4, 6, 3, 2, 1, 5}));
  orders_.CloseIndexes();
  std::vector<std::string> names;
  for (int i = 0; i < 63; ++i) names.push_back("N" + std::to_string(i));
  DbCheck::Report report = DbCheck::Check(path_, names);
  EXPECT_TRUE(report.Sound()) << report.Text();
}

TEST_F(TableOrdersTest, ReindexRebuildsEveryFileAndGoesToTheFirstRecord) {
  orders_.OpenIndex("BYNAME");
  orders_.OpenIndex("BYNUM");
  orders_.SelectOrder("BYNUM");
  // Record 3 is in the middle of the descending numbers, so ending on record 5, the highest, shows
  // that Reindex moved the table.
  table_.ReadRecord(3);
  orders_.Reindex();
  EXPECT_EQ(orders_.OrderName(), "BYNUM");
  EXPECT_EQ(table_.RecNo(), 5u);
  EXPECT_FALSE(table_.ReadAhead());
  orders_.CloseIndexes();
  DbCheck::Report report = DbCheck::Check(path_, {"BYNAME", "BYNUM"});
  EXPECT_TRUE(report.Sound()) << report.Text();
}

}  // namespace
}  // namespace kelvane
