// The dataset's writes: what a field setter refuses, what Post, Cancel and Delete leave in the
// file, and how filters and Locate treat values the table cannot hold.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "dbf/dataset_fixture.h"
#include "dbf/expr.h"
#include "dbf/memostream.h"
#include "dbf/tabledataset.h"
#include "platform/errors.h"

namespace kelvane {
namespace {

using dataset_testing::DatasetTest;
using dataset_testing::ExpectError;

// The raw bytes of each field of record `number`, read by a second dataset as a terminal would.
std::string StoredField(const std::string& folder, uint32_t number, const std::string& field) {
  TableDataSet other;
  other.SetDatabaseName(folder);
  other.SetTableName("PEOPLE");
  other.Open();
  other.GoTo(number);
  return other.StringGet(field);
}

std::string StoredMemo(const std::string& folder, uint32_t number) {
  TableDataSet other;
  other.SetDatabaseName(folder);
  other.SetTableName("PEOPLE");
  other.Open();
  other.GoTo(number);
  return other.FieldByName("NOTE").AsString();
}

TEST_F(DatasetTest, SettersStoreOnlyWhatTheFieldCanHold) {
  MakePeople({{12, "Smith", 2.5}});
  using Set = std::function<void(TableDataSet&)>;
  struct Case {
    const char* what;
    const char* field;
    Set set;
    const char* stored;  // the field's bytes after Post, or nullptr: the setter raises `error`
    const char* error;
  } cases[] = {
      {"integer too wide", "ID", [](TableDataSet& d) { d.FieldByName("ID").SetAsInteger(123456); },
       nullptr, "'123456' does not fit field ID (5,0)"},
      {"text too wide", "ID", [](TableDataSet& d) { d.FieldByName("ID").SetAsString("-12345"); },
       nullptr, "'-12345' does not fit field ID (5,0)"},
      {"float too wide", "QTY", [](TableDataSet& d) { d.FieldByName("QTY").SetAsFloat(1e6); },
       nullptr, "'1000000' does not fit field QTY (8,2)"},
      {"FloatPut too wide", "QTY", [](TableDataSet& d) { d.FloatPut("QTY", 123456.78); }, nullptr,
       "'123456.78' does not fit field QTY (8,2)"},
      {"widest integer", "ID", [](TableDataSet& d) { d.FieldByName("ID").SetAsInteger(99999); },
       "99999", nullptr},
      {"decimal rounding", "QTY", [](TableDataSet& d) { d.FieldByName("QTY").SetAsFloat(1.005); },
       "    1.01", nullptr},
      {"logical T", "OK", [](TableDataSet& d) { d.FieldByName("OK").SetAsString("True"); }, "T",
       nullptr},
      {"logical y", "OK", [](TableDataSet& d) { d.FieldByName("OK").SetAsString(" y"); }, "T",
       nullptr},
      {"logical 1", "OK", [](TableDataSet& d) { d.FieldByName("OK").SetAsString("1"); }, "T",
       nullptr},
      {"logical 0", "OK", [](TableDataSet& d) { d.FieldByName("OK").SetAsString("0"); }, "F",
       nullptr},
      {"logical N", "OK", [](TableDataSet& d) { d.FieldByName("OK").SetAsString("N"); }, "F",
       nullptr},
      {"logical blank", "OK", [](TableDataSet& d) { d.FieldByName("OK").SetAsString(""); }, " ",
       nullptr},
      {"logical .T.", "OK", [](TableDataSet& d) { d.FieldByName("OK").SetAsString(".T."); },
       nullptr, "Invalid Logical value for field OK"},
      {"logical X", "OK", [](TableDataSet& d) { d.FieldByName("OK").SetAsString("X"); }, nullptr,
       "Invalid Logical value for field OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableDataSet ds;
    Point(ds);
    ds.Open();
    const std::string before = ds.StringGet(c.field);
    ds.Edit();
    if (c.stored != nullptr) {
      c.set(ds);
    } else {
      try {
        c.set(ds);
        ADD_FAILURE() << "no error";
      } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), std::string(c.error));
      }
    }
    ds.Post();
    EXPECT_EQ(StoredField(dir_.path(), 1, c.field), c.stored ? c.stored : before);
    ds.Edit();  // back to the fixture's values for the next case
    ds.StringPut(c.field, before);
    ds.Post();
  }
}

// A Post whose filter cannot judge the new record has written it: the edit is over and the
// record is hidden, so the next move does not append it again.
TEST_F(DatasetTest, PostEndsTheEditEvenWhenTheFilterFailsOnTheRecord) {
  MakePeople(five_);  // IDs 5, 3, 9, 1, 7
  TableDataSet ds;
  Point(ds);
  ds.SetFilter("6 / (ID - 4) > 0");
  ds.SetFiltered(true);
  ds.Open();
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{5, 9, 7}));
  ds.Append();
  ds.FieldByName("ID").SetAsInteger(4);  // 6 / 0
  EXPECT_NO_THROW(ds.Post());
  EXPECT_EQ(ds.State(), DataSetState::kBrowse);
  ds.Next();
  EXPECT_EQ(ds.RecordCount(), 6u);
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{5, 9, 7}));
}

// The filter's type is probed on the blank record at open, where 6 / ID divides by zero.
TEST_F(DatasetTest, FilterThatFailsOnTheBlankRecordOpens) {
  MakePeople(five_);
  TableDataSet ds;
  Point(ds);
  ds.SetFilter("6 / ID > 2");
  ds.SetFiltered(true);
  ds.Open();
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{1}));
}

TEST_F(DatasetTest, FilterThatCannotBeAppliedKeepsThePreviousOne) {
  MakePeople(five_);
  TableDataSet ds;
  Point(ds);
  ds.SetFilter("ID < 6");
  ds.SetFiltered(true);
  ds.Open();
  struct Case {
    const char* filter;
    const char* error;
  } cases[] = {
      {"ID = = 1", "Syntax Error in expression \"ID = = 1\""},  // does not compile
      {"6 / (ID - 3) > 0", "Division by zero"},                 // fails on record 2 during the scan
  };
  for (const Case& c : cases) {
    ds.GoTo(2);
    ExpectError<ETableExpression>([&] { ds.SetFilter(c.filter); }, c.error);
    EXPECT_EQ(ds.Filter(), "ID < 6");
    EXPECT_EQ(ds.RecNo(), 2u) << c.filter;
    EXPECT_EQ(Walk(ds), (std::vector<int64_t>{5, 3, 1})) << c.filter;
  }
  ds.SetFiltered(false);
  ds.SetFilter("6 / (ID - 3) > 0");  // filtering is off: only the text is kept
  ExpectError<ETableExpression>([&] { ds.SetFiltered(true); }, "Division by zero");
  EXPECT_FALSE(ds.Filtered());
  EXPECT_EQ(Walk(ds).size(), 5u);
}

// A filter set while a key range is in force scans only the range: the bitmap is built again
// when the range changes or goes.
TEST_F(DatasetTest, RangeChangesRebuildTheFilter) {
  MakePeople(five_);
  MakeIndexes();
  TableDataSet ds;
  Point(ds);
  ds.OpenIndexes("BYNAME.NTX", "BYNAME");
  ds.Open();
  ds.SetRange("B", "J");
  ds.SetFilter("ID > 2");
  ds.SetFiltered(true);
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{9, 3}));
  ds.SetRange("S", "T");
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{5, 7}));
  ds.CancelRange();
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{9, 3, 5, 7}));
}

TEST_F(DatasetTest, LocatedValuesTheFieldCannotHoldMatchNothing) {
  MakePeople(five_);  // every DAY empty, every OK false
  struct Case {
    const char* field;
    const char* value;
    int64_t id;  // the record found, 0: none
  } cases[] = {
      {"ID", "123456", 0},           // wider than N(5): record 1 holds 5, not this
      {"ID", "abc", 0},              // no number
      {"DAY", "31/02/2020", 0},      // no such day: not the empty date
      {"OK", "X", 0},                // no logical value: not false
      {"NAME", "smithson    x", 0},  // 13 characters: cut to 12 it would be "smithson"
      {"ID", "7", 7},                // values the fields can hold still match
      {"DAY", "", 5},                // the empty date
      {"OK", "F", 5},                //
      {"NAME", "smithson    ", 7},   // trailing blanks are no part of the value
  };
  for (bool with_index : {false, true}) {
    if (with_index) MakeIndexes();
    TableDataSet ds;
    Point(ds);
    if (with_index) ds.OpenIndexes("BYID.NTX, BYNAME.NTX", "");
    ds.Open();
    for (const Case& c : cases) {
      ds.GoTo(3);
      EXPECT_EQ(ds.Locate(c.field, c.value), c.id != 0) << c.field << "=" << c.value;
      EXPECT_EQ(ds.FieldByName("ID").AsInteger(), c.id != 0 ? c.id : 9) << c.value;
    }
  }
}

// Texts are stored in the OEM code page (u-umlaut is 0x81 in page 850): filter literals and
// located values written on the program side (0xFC) are compared in the table's code page.
TEST_F(DatasetTest, TextOutsideAsciiMatchesInFiltersAndLocate) {
  MakePeople({{1, "M\xFCller", 0}, {2, "Muller", 0}});
  ASSERT_EQ(StoredField(dir_.path(), 1, "NAME"), "M\x81ller      ");
  TableDataSet ds;
  Point(ds);
  ds.SetFilter("NAME = \"M\xFCller\" .OR. NAME = 'Z\xE9' .OR. NAME = [\xC4x]");
  ds.SetFiltered(true);
  ds.Open();
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{1}));
  ds.SetFiltered(false);
  ASSERT_TRUE(ds.Locate("NAME", "M\xFCller"));
  EXPECT_EQ(ds.RecNo(), 1u);
  ds.Close();
  // Without translation the bytes are compared as they are.
  ds.SetTranslateASCII(false);
  ds.Open();
  EXPECT_FALSE(ds.Locate("NAME", "M\xFCller"));
  EXPECT_TRUE(ds.Locate("NAME", "M\x81ller"));
  ds.SetFilter("NAME = \"M\x81ller\"");
  ds.SetFiltered(true);
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{1}));
}

// An edited memo reaches the memo file only with the record: until then a terminal reads the
// old text, and a Cancel leaves it.
TEST_F(DatasetTest, MemoChangesWaitForPost) {
  MakePeople({{1, "A", 0}});
  TableDataSet ds;
  Point(ds);
  ds.Open();
  ds.Edit();
  ds.FieldByName("NOTE").SetAsString("old text");
  ds.Post();
  ASSERT_EQ(StoredMemo(dir_.path(), 1), "old text");

  using Write = std::function<void(TableDataSet&)>;
  struct Case {
    const char* what;
    Write write;
    const char* seen;  // what the editing dataset reads before Post
  } cases[] = {
      {"SetAsString", [](TableDataSet& d) { d.FieldByName("NOTE").SetAsString("new"); }, "new"},
      {"Clear", [](TableDataSet& d) { d.FieldByName("NOTE").Clear(); }, ""},
      {"MemoSave", [](TableDataSet& d) { d.MemoSave("NOTE", "saved", 5); }, "saved"},
      {"MemoStream",
       [](TableDataSet& d) {
         MemoStream out(d, "NOTE", MemoStream::Mode::kWrite);
         out.Write("streamed", 8);
       },
       "streamed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ds.Edit();
    c.write(ds);
    EXPECT_EQ(ds.FieldByName("NOTE").AsString(), c.seen);
    EXPECT_EQ(ds.FieldByName("NOTE").IsNull(), *c.seen == '\0');
    EXPECT_EQ(ds.MemoSize("NOTE"), std::string(c.seen).size());
    EXPECT_EQ(StoredMemo(dir_.path(), 1), "old text");
    ds.Cancel();
    EXPECT_EQ(ds.FieldByName("NOTE").AsString(), "old text");
    EXPECT_EQ(StoredMemo(dir_.path(), 1), "old text");

    ds.Edit();
    c.write(ds);
    ds.Post();
    EXPECT_EQ(StoredMemo(dir_.path(), 1), c.seen);
    ds.Edit();
    ds.FieldByName("NOTE").SetAsString("old text");
    ds.Post();
  }
  // A new record's memo is written with it.
  ds.Append();
  ds.FieldByName("ID").SetAsInteger(2);
  ds.FieldByName("NOTE").SetAsString("second");
  ds.Post();
  EXPECT_EQ(StoredMemo(dir_.path(), 2), "second");
  EXPECT_EQ(StoredMemo(dir_.path(), 1), "old text");
}

// Delete takes the record lock before it reads the record: a record a terminal holds is
// refused as locked even when it can no longer be read.
TEST_F(DatasetTest, DeleteLocksBeforeItReads) {
  MakePeople(five_);
  TableDataSet ds, terminal;
  Point(ds);
  Point(terminal);
  ds.SetLockProtocol(LockProtocol::ClipLock);
  terminal.SetLockProtocol(LockProtocol::ClipLock);
  ds.Open();
  terminal.Open();
  ds.GoTo(5);
  terminal.GoTo(5);
  ASSERT_TRUE(terminal.LockRecord());
  // The file loses its last two records behind the datasets' backs.
  const uint32_t header = ds.Table().HeaderLength(), length = ds.Table().RecordLength();
  std::filesystem::resize_file(dir_ / "PEOPLE.DBF", header + 3 * length);
  ExpectError<EDatabaseError>([&] { ds.Delete(); }, "Cannot delete the record");
  EXPECT_EQ(ds.Table().LockCount(), 0);
}

}  // namespace
}  // namespace kelvane
