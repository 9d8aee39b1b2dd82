// Files held by programs whose opens the locks of this machine do not show (terminals on a Samba
// share), as the installed ForeignOpenCheck tells: the check is asked right before each file of a
// table is cut or replaced, with the local locks held, so a terminal that opened a file after
// the maintenance began still keeps it whole; and it is asked for every file the work touches.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/ntxindex.h"
#include "dbf/tabledataset.h"
#include "dbf/testutil.h"
#include "platform/foreign_open.h"
#include "platform/osfile.h"

namespace kelvane {
namespace {

using testing::ReadBytes;
using testing::TempDir;

struct FileState {
  ino_t inode = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const FileState&) const = default;
};
FileState StateOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return FileState{st.st_ino, ReadBytes(path)};
}

struct Uninstall {
  ~Uninstall() { SetForeignOpenCheck(nullptr); }
};

// A table with a memo file and an index; its first record is deleted, so a pack has work.
std::string MakeTable(TempDir& dir) {
  const std::string path = DbfBuilder::Create(dir / "T.DBF", DbfKind::Clipper,
                                              {{"NAME", 'C', 16, 0}, {"NOTE", 'M', 10, 0}});
  TableDataSet ds;
  ds.SetDatabaseName(dir.path());
  ds.SetTableName("T");
  ds.Open();
  for (const char* name : {"a", "b", "c"}) {
    ds.Append();
    ds.FieldByName("NAME").SetAsString(name);
    ds.FieldByName("NOTE").SetAsString(std::string("memo of ") + name);
    ds.Post();
  }
  ds.First();
  ds.Delete();
  ds.CreateIndex("TNAME.NTX", "", false, true, "", "NAME");
  return path;
}

// Pack and zap, each with one of the table's files opened by a terminal once the table is
// already open alone: nothing is cut or replaced, and the failure says the file is in use.
TEST(ForeignOpenTest, PackAndZapAskForEachFileRightBeforeCuttingIt) {
  Uninstall uninstall;
  for (const bool pack : {true, false}) {
    for (const char* held : {"T.DBF", "T.DBT", "TNAME.NTX"}) {
      SCOPED_TRACE(std::string(pack ? "pack, " : "zap, ") + held);
      TempDir dir;
      MakeTable(dir);
      std::map<std::string, FileState> before;
      for (const char* f : {"T.DBF", "T.DBT", "TNAME.NTX"}) before[f] = StateOf(dir / f);

      TableDataSet ds;
      ds.SetDatabaseName(dir.path());
      ds.SetTableName("T");
      ds.SetExclusive(true);
      ds.SetIndexFiles({"TNAME.NTX"});
      ds.Open();
      ds.Table().Memo();  // every file is open alone now
      // From here on the terminal has the file open.
      const std::string held_path = dir / held;
      std::vector<std::string> asked;
      SetForeignOpenCheck([&](const std::string& path) {
        asked.push_back(std::filesystem::path(path).filename().string());
        return path == held_path ? ForeignOpen::kOpen : ForeignOpen::kNotOpen;
      });
      EXPECT_THROW(pack ? ds.PackTable() : ds.ZapTable(), ESharingViolation);
      SetForeignOpenCheck(nullptr);
      ds.Close();
      for (const char* f : {"T.DBF", "T.DBT", "TNAME.NTX"}) {
        EXPECT_TRUE(StateOf(dir / f) == before[f]) << f << " was changed";
      }
      EXPECT_NE(std::find(asked.begin(), asked.end(), held), asked.end());
      size_t files = 0;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        files += e.path().extension() != ".log";
      }
      EXPECT_EQ(files, 3u);  // no copy or note left behind
    }
  }
}

// No answer from the check counts as "in use" as well.
TEST(ForeignOpenTest, AnIndexIsNotRebuiltWhenNoAnswerCanBeHad) {
  Uninstall uninstall;
  TempDir dir;
  MakeTable(dir);
  const FileState before = StateOf(dir / "TNAME.NTX");
  SetForeignOpenCheck([](const std::string&) { return ForeignOpen::kUnknown; });
  TableDataSet ds;
  ds.SetDatabaseName(dir.path());
  ds.SetTableName("T");
  ds.Open();
  try {
    ds.CreateIndex("TNAME.NTX", "", false, true, "", "NAME");
    ADD_FAILURE() << "rebuilt without an answer";
  } catch (const ESharingViolation& e) {
    EXPECT_NE(std::string(e.what()).find("Samba gave no answer"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(StateOf(dir / "TNAME.NTX") == before);
}

}  // namespace
}  // namespace kelvane
