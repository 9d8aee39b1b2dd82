// Tables written by the engine read back with Debian's python3-dbf and dbfread, and dBase III
// tables with memos written by python3-dbf read with the engine.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/testutil.h"
#include "platform/dbfdate.h"
#include "support/run_command.h"

namespace kelvane {
namespace {

using testing::TempDir;

// The build must define KELVANE_DBF_TEST_DIR as a string literal naming the folder that holds the
// script.
const std::string kScript = std::string(KELVANE_DBF_TEST_DIR) + "/compat_check.py";

// Runs the helper with Debian's own Python; returns its exit code and standard output.
int RunHelper(const std::string& args, std::string* out) {
  // Error output is merged into `out`, so a Python traceback shows up in a failed assertion; a
  // stray warning would also upset an exact comparison. The arguments go to the shell as they are,
  // so callers put quotes around paths themselves.
  return RunCommand("/usr/bin/python3 '" + kScript + "' " + args + " 2>&1", out);
}

class CompatTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running. The probe is started only once the
  // interpreter is known to exist.
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/python3") || RunHelper("probe", nullptr) != 0) {
      GTEST_SKIP() << "/usr/bin/python3 lacks the dbf and dbfread modules";
    }
  }
  TempDir dir_;
};

TEST_F(CompatTest, EngineTablesReadBackWithBothReaders) {
  // The name is passed without an extension, so the steps below use the path that Create returns.
  std::string path = DbfBuilder::Create(dir_ / "SHOP100", DbfKind::Clipper,
                                        {{"NAME", 'C', 20, 0},
                                         {"QTY", 'N', 8, 2},
                                         {"CODE", 'N', 5, 0},
                                         {"DAY", 'D', 8, 0},
                                         {"FLAG", 'L', 1, 0},
                                         {"NOTE", 'M', 10, 0}});
  // The values sit at the edges of the fields: 99999 fills N(5), 12345.678 fills N(8,2) once
  // rounded, day 0 stands for an empty date, and the 1500-character memo needs more than one
  // 512-byte block.
  struct Row {
    const char* name;
    double qty;
    int code;
    int64_t day;
    bool flag;
    std::string note;
    bool deleted;
  } rows[] = {
      {"Flat white", 4.5, 12, DbfDate::ToJulian(2016, 6, 21), true, "first memo", false},
      {"Long black", -12.25, -7, 0, false, std::string(1500, 'x'), true},
      {"Muffin", 12345.678, 99999, DbfDate::ToJulian(1999, 12, 31), false, "", false},
      {"Scone", 0, 0, DbfDate::ToJulian(2024, 2, 29), true, "line 1\r\nline 2", false},
  };
  {
    DbfTable t;
    t.Open(path, true, true);
    for (const Row& r : rows) {
      t.BlankRecord();
      t.SetRaw(t.FieldOf("NAME"), r.name);
      t.SetNumber(t.FieldOf("QTY"), r.qty);
      t.SetNumber(t.FieldOf("CODE"), r.code);
      t.SetJulian(t.FieldOf("DAY"), r.day);
      t.SetLogical(t.FieldOf("FLAG"), r.flag);
      t.SetMemo(t.FieldOf("NOTE"), r.note);
      t.AppendRecord();
      // The mark applies to the current record, so it has to follow the append.
      if (r.deleted) t.MarkDeleted();
    }
    // A memo rewritten in place and one moved to new blocks.
    t.ReadRecord(int64_t{1});
    t.SetMemo(t.FieldOf("NOTE"), "short");
    t.WriteRecord(1);
    t.ReadRecord(int64_t{4});
    // The old memo of 14 characters fitted in one 512-byte block; 700 characters need two, which
    // forces the move.
    t.SetMemo(t.FieldOf("NOTE"), std::string(700, 'y'));
    t.WriteRecord(4);
    t.Close();
  }
  // The expected values now follow the rewrites and the rounding to two decimals, 12345.678
  // becoming 12345.68.
  rows[0].note = "short";
  rows[2].qty = 12345.68;
  rows[3].note = std::string(700, 'y');

  std::string expected_rows;
  // The helper lists live records before deleted ones, so the rows are expected in the order 1, 3,
  // 4, 2.
  for (bool deleted : {false, true}) {
    for (const Row& r : rows) {
      if (r.deleted != deleted) continue;
      char qty[32], code[16];
      std::snprintf(qty, sizeof qty, "%.2f", r.qty);
      std::snprintf(code, sizeof code, "%d", r.code);
      std::string day;
      if (r.day > 0) {
        CalendarDate d = DbfDate::FromJulian(r.day);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
        day = buf;
      }
      // Both notes rewritten above are free of line breaks, as are the others, so each record
      // takes exactly one line.
      expected_rows += std::string(deleted ? "D|" : "L|") + r.name + "|" + qty + "|" + code + "|" +
                       day + "|" + (r.flag ? "T" : "F") + "|" + r.note + "\n";
    }
  }
  std::string out;
  ASSERT_EQ(RunHelper("dump '" + path + "'", &out), 0) << out;
  EXPECT_EQ(out, "reader dbfread\n" + expected_rows + "reader dbf\n" + expected_rows);
}

TEST_F(CompatTest, Python3DbfTablesReadWithTheEngine) {
  std::string path = dir_ / "made.dbf";
  std::string out;
  ASSERT_EQ(RunHelper("write '" + path + "'", &out), 0) << out;
  DbfTable t;
  t.Open(path, true, false);  // its memo file is "made.dbt"
  ASSERT_EQ(t.RecordCount(), 3u);
  EXPECT_EQ(t.Version(), 0x83);
  // The names are asked for in mixed case on purpose. The references describe fields, not values,
  // so they serve for each record read below.
  const DbfField& name = t.FieldOf("name");
  const DbfField& qty = t.FieldOf("QTY");
  const DbfField& day = t.FieldOf("day");
  const DbfField& flag = t.FieldOf("flag");
  const DbfField& note = t.FieldOf("note");
  t.ReadRecord(DbfTable::Move::First);
  EXPECT_EQ(t.GetDisplay(name), "Flat white");
  EXPECT_EQ(t.GetNumber(qty), 4.5);
  EXPECT_EQ(t.GetJulian(day), DbfDate::ToJulian(2016, 6, 21));
  EXPECT_TRUE(t.GetLogical(flag));
  EXPECT_EQ(t.GetMemo(note), "first memo");
  EXPECT_FALSE(t.Deleted());
  t.ReadRecord(DbfTable::Move::Next);
  EXPECT_EQ(t.GetNumber(qty), -12.25);
  EXPECT_EQ(t.GetJulian(day), 0);
  EXPECT_FALSE(t.GetLogical(flag));
  EXPECT_EQ(t.GetMemo(note), std::string(1500, 'x'));
  t.ReadRecord(DbfTable::Move::Next);
  // At this level Next also stops on deleted records, whereas a dataset passes over them by
  // default.
  EXPECT_TRUE(t.Deleted());
  EXPECT_EQ(t.GetDisplay(name), "Deleted");
  EXPECT_EQ(t.GetMemo(note), "");
}

}  // namespace
}  // namespace kelvane
