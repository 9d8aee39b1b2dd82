// Folder resolution of datasets: alias names ignore letter case, folders do not.

#include "dbf/aliaslist.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "dbf/dbfbuilder.h"
#include "dbf/tabledataset.h"
#include "dbf/testutil.h"

namespace kelvane {
namespace {

using testing::TempDir;

// The alias list belongs to the whole process, so it is emptied on both sides of each test; an
// alias left behind would redirect a later test's folder names.
class AliasListTest : public ::testing::Test {
 protected:
  void SetUp() override { AliasList::Clear(); }
  void TearDown() override { AliasList::Clear(); }
  // T.DBF in `folder` with `records` records.
  static void MakeTable(const std::string& folder, int records) {
    std::filesystem::create_directories(folder);
    DbfBuilder::Create(folder + "/T.DBF", DbfKind::Clipper, {{"N", 'N', 3, 0}});
    TableDataSet ds;
    ds.SetDatabaseName(folder);
    ds.SetTableName("T.DBF");
    ds.Open();
    // The records stay blank because the tests tell the tables apart by count alone.
    for (int i = 0; i < records; ++i) {
      ds.Append();
      ds.Post();
    }
    ds.Close();
  }
  static uint32_t Records(const std::string& database_name) {
    TableDataSet ds;
    ds.SetDatabaseName(database_name);
    ds.SetTableName("T.DBF");
    ds.Open();
    uint32_t n = ds.RecordCount();
    ds.Close();
    return n;
  }
  TempDir dir_;
};

TEST_F(AliasListTest, FoldersDifferingInCaseStayApart) {
  // The two names need a file system that distinguishes letter case; elsewhere both tables would
  // land in one folder.
  const std::string upper = dir_ / "Shop", lower = dir_ / "shop";
  MakeTable(upper, 1);
  MakeTable(lower, 2);
  EXPECT_EQ(1u, Records(upper));
  EXPECT_EQ(2u, Records(lower));
  // Reading the first folder again after the second catches a lookup that remembers folders under
  // a case-folded name.
  EXPECT_EQ(1u, Records(upper));
  EXPECT_EQ(lower + "/", AliasList::ResolveFolder(lower));
}

TEST_F(AliasListTest, AliasNamesIgnoreCaseAndReplaceAFolderOfTheirName) {
  const std::string shop = dir_ / "Shop";
  MakeTable(shop, 3);
  TableDataSet early;  // named before the alias is known: a folder called POSPATH
  early.SetDatabaseName("POSPATH");
  EXPECT_EQ("POSPATH/", early.Folder());
  AliasList::Set("PosPath", shop);
  // The dataset was not given its name again, so Folder() must consult the alias list at each
  // call.
  EXPECT_EQ(shop + "/", early.Folder());
  EXPECT_EQ(3u, Records("pospath"));
  EXPECT_EQ(3u, Records("POSPATH"));
}

}  // namespace
}  // namespace kelvane
