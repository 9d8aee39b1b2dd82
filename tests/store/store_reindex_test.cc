// The store reindex (packing, duplicate transaction-summary sections, every index from its key)
// and the order of a store's locks.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/errors.h"
#include "platform/filenames.h"
#include "store/store_names.h"
#include "store_fixture.h"

namespace kelvane {
namespace {

using StoreReindexTest = StoreFolderTest;

// A table's live records in the order of one of its indexes, each as the given fields' texts.
Lines InIndexOrder(const std::string& dir, const std::string& table, const std::string& index,
                   const Lines& fields) {
  TableDataSet ds;
  ds.SetDatabaseName(dir);
  ds.SetTableName(table);
  ds.SetIndexFiles({index + ".NTX"});
  ds.SetIndexName(index);
  ds.Open();
  Lines out;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    std::string line;
    for (const std::string& f : fields) line += "[" + ds.FieldByName(f).AsString() + "]";
    out.push_back(line);
  }
  ds.Close();
  return out;
}

TEST_F(StoreReindexTest, PacksRemovesRepeatedSectionsAndBuildsEveryIndex) {
  ASSERT_EQ(Ask("TRSUM" + S + "100" + S + "GETALL"), Lines{UnknownReply("GETALL")});
  // A section is CATEG with NUMBR right-aligned in five: "23" and "   23" are one section, so
  // the second record repeats the first; the fourth repeats it too but another section lies
  // between them.
  MakeTable(dir_ / "Trsum100.dbf", Required("tTrSum"),
            {{{"CATEG", "1"}, {"NUMBR", "   23"}, {"DESCRIP", "cash"}},
             {{"CATEG", "1"}, {"NUMBR", "23"}, {"DESCRIP", "copy"}},
             {{"CATEG", "2"}, {"NUMBR", "    5"}, {"DESCRIP", "Eftpos"}},
             {{"CATEG", "1"}, {"NUMBR", "   23"}, {"DESCRIP", "again"}}});
  MakeTable(dir_ / "PLU__100.DBF", Required("tPLU__"),
            {{{"PLU_NUM", "  42"}, {"CAPTION", "Latte"}}, {{"PLU_NUM", "7"}, {"CAPTION", "Tea"}}});
  {
    TableDataSet plu;  // a deleted item goes with the pack
    plu.SetDatabaseName(dir_.path());
    plu.SetTableName("PLU__100.DBF");
    plu.Open();
    plu.Delete();
    plu.Close();
  }
  std::filesystem::remove(ResolvePath(dir_ / "PLUSA100.DBF"));
  std::filesystem::remove(ResolvePath(dir_ / "PLUSA100.NTX"));

  TRxTx rx("t", false);
  progress_.clear();
  EXPECT_EQ(store_->ReindexStores(&rx), "");
  Lines lines = Progress();  // without the building's own "+¦Processing" percentages
  std::erase_if(lines, [](const std::string& l) { return l.rfind('+', 0) == 0; });
  EXPECT_EQ(lines, (Lines{"Reindex Store : 100", "\tTRSUM100.DBF", "\tPLU__100.DBF"}));

  EXPECT_EQ(InIndexOrder(dir_.path(), "Trsum100.dbf", "TRNUM100", {"CATEG", "NUMBR", "DESCRIP"}),
            (Lines{"[1][   23][cash]", "[1][   23][again]", "[2][    5][Eftpos]"}));
  EXPECT_EQ(InIndexOrder(dir_.path(), "Trsum100.dbf", "TRNAM100", {"DESCRIP"}),
            (Lines{"[again]", "[cash]", "[Eftpos]"}));
  EXPECT_EQ(InIndexOrder(dir_.path(), "PLU__100.DBF", "PLNML100", {"PLU_NUM"}), Lines{"[7]"});
  EXPECT_EQ(Rows(dir_ / "PLU__100.DBF").size(), 1u);
  EXPECT_FALSE(FileExistsCi(dir_ / "PLUSA100.NTX"));

  // An empty table keeps one blank record, so the terminals' programs can open it.
  MakeTable(dir_ / "PLU__100.DBF", Required("tPLU__"), {});
  EXPECT_EQ(store_->ReindexStores(nullptr), "");
  EXPECT_EQ(Rows(dir_ / "PLU__100.DBF").size(), 1u);
}

TEST_F(StoreReindexTest, FirstFailingStoreStopsTheReindex) {
  ASSERT_EQ(Ask("TABLE" + S + "100" + S + "X"), Lines{UnknownReply("X")});
  ASSERT_EQ(Ask("TABLE" + S + "200" + S + "X"), Lines{UnknownReply("X")});
  MakeTable(dir_ / "PLU__200.DBF", {"CAPTION;C;50;0"}, {});  // no PLU_NUM to index on
  progress_.clear();
  EXPECT_EQ(store_->ReindexStores(nullptr), "Failed to re-build index: PLU__200.DBF");
  // Store 200 was loaded last, so it comes first; store 100 is not reached.
  EXPECT_EQ(ProgressCount("Reindex Store : 200"), 1);
  EXPECT_EQ(ProgressCount("Reindex Store : 100"), 0);
}

TEST_F(StoreReindexTest, SuspendClerkAndCountdownLocksComeBeforeTheStoreLock) {
  TAStore store(*store_, "100");
  {
    auto suspend = store.Lock(StoreLockKind::kSuspend);
    auto s = store.Lock(StoreLockKind::kStore);
    auto again = store.Lock(StoreLockKind::kSuspend);  // re-entrant: already held
    auto inner = store.Lock(StoreLockKind::kStore);
  }
  {
    auto s = store.Lock(StoreLockKind::kStore);
    EXPECT_THROW(store.Lock(StoreLockKind::kSuspend), EKVSServer);
    EXPECT_THROW(store.Lock(StoreLockKind::kClerk), EKVSServer);
    EXPECT_THROW(store.Lock(StoreLockKind::kCountdown), EKVSServer);
    auto happy_hour = store.Lock(StoreLockKind::kHappyHour);  // no order with the store lock
  }
  {
    auto countdown = store.Lock(StoreLockKind::kCountdown);
    auto s = store.Lock(StoreLockKind::kStore);
    auto again = store.Lock(StoreLockKind::kCountdown);  // re-entrant: already held
  }
  // Released on every way out: the order is free again.
  auto clerk = store.Lock(StoreLockKind::kClerk);
  auto s = store.Lock(StoreLockKind::kStore);
}

}  // namespace
}  // namespace kelvane
