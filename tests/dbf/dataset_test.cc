/*
 * These tests drive TableDataSet against real table, index and memo files in a scratch folder.
 * Most of them let MakePeople write the records and MakeIndexes build BYID and BYNAME, then point
 * a dataset of their own at the folder, configure it, open it and compare the IDs that Walk
 * collects. The usual people have IDs 5, 3, 9, 1, 7 in records 1 to 5, so record numbers and IDs
 * must not be confused. Second datasets play other programs on the same files. The alias list and
 * the operator question outlive a test, so whoever sets them must reset them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>

#include "dbf/aliaslist.h"
#include "dbf/dataset_fixture.h"
#include "dbf/dbfbuilder.h"
#include "dbf/memostream.h"
#include "dbf/ntxindex.h"
#include "dbf/operator_question.h"
#include "dbf/serverlock.h"
#include "dbf/tablecreator.h"
#include "dbf/tabledataset.h"
#include "dbf/testutil.h"
#include "platform/dbfdate.h"
#include "platform/errors.h"
#include "platform/filenames.h"

namespace kelvane {
namespace {

using dataset_testing::DatasetTest;
using dataset_testing::ExpectError;
using dataset_testing::Person;

TEST_F(DatasetTest, AliasResolvesFolderAndUnknownNameIsAFolder) {
  MakePeople(five_);
  TempDir config;
  { std::ofstream(config / "norvane.cfg") << "[Alias]\r\nPOSPATH=" << dir_.path() << "\r\n"; }
  AliasList::Clear();
  // The temporary stream above has been destroyed by now, so the text is on disk. The entry is
  // written in capitals and asked for in small letters.
  AliasList::Load(config.path());
  TableDataSet ds;
  ds.SetDatabaseName("pospath");
  ds.SetTableName("people");
  // The path keeps the letter case of the table name and gains the extension; Open still finds
  // PEOPLE.DBF by it.
  EXPECT_EQ(ds.FullPath(), dir_.path() + "/people.DBF");
  ds.Open();
  EXPECT_EQ(ds.RecordCount(), 5u);
  ds.Close();

  // With the entry gone the same name is taken as a relative folder, and the failure appears at
  // Open, not when the name is set.
  AliasList::Clear();
  TableDataSet other;
  other.SetDatabaseName("POSPATH");
  other.SetTableName("people");
  EXPECT_EQ(other.FullPath(), "POSPATH/people.DBF");
  ExpectError<EDatabaseError>([&] { other.Open(); }, "Cannot find file POSPATH/people.DBF");
  EXPECT_FALSE(other.Active());

  // A missing configuration folder is created; no file means no entries.
  std::string fresh = config / "sub";
  AliasList::Load(fresh);
  EXPECT_TRUE(DirExists(fresh));
  // The fixture does not empty the alias list, so this test does it for those that follow.
  AliasList::Clear();
}

// Width and decimals decide the kind of a numeric field: 4 digits give kSmallInt, 5 and 9 give
// kInteger, and two decimals give kFloat. LargeIntegerAs has a say from the case of 10 digits.
TEST_F(DatasetTest, FieldKindsByTypeAndLargeIntegerAs) {
  DbfBuilder::Create(dir_ / "KINDS.DBF", DbfKind::Clipper,
                     {{"N4", 'N', 4, 0},
                      {"N5", 'N', 5, 0},
                      {"N9", 'N', 9, 0},
                      {"N10", 'N', 10, 0},
                      {"F82", 'N', 8, 2},
                      {"C", 'C', 3, 0},
                      {"D", 'D', 8, 0},
                      {"L", 'L', 1, 0},
                      {"M", 'M', 10, 0}});
  struct Case {
    LargeIntegerAs as;
    std::vector<FieldKind> kinds;
  } cases[] = {
      {LargeIntegerAs::asInteger,
       {FieldKind::kSmallInt, FieldKind::kInteger, FieldKind::kInteger, FieldKind::kInteger,
        FieldKind::kFloat, FieldKind::kText, FieldKind::kDate, FieldKind::kBoolean,
        FieldKind::kMemo}},
      {LargeIntegerAs::asLargeInt,
       {FieldKind::kSmallInt, FieldKind::kInteger, FieldKind::kInteger, FieldKind::kLargeInt,
        FieldKind::kFloat, FieldKind::kText, FieldKind::kDate, FieldKind::kBoolean,
        FieldKind::kMemo}},
      {LargeIntegerAs::asFloat,
       {FieldKind::kSmallInt, FieldKind::kInteger, FieldKind::kInteger, FieldKind::kFloat,
        FieldKind::kFloat, FieldKind::kText, FieldKind::kDate, FieldKind::kBoolean,
        FieldKind::kMemo}},
  };
  for (const Case& c : cases) {
    TableDataSet ds;
    Point(ds, "KINDS");
    // The setting is made before Open, so that the fields are built with it.
    ds.SetLargeIntegerAs(c.as);
    ds.Open();
    ASSERT_EQ(ds.FieldCount(), 9);
    for (int i = 0; i < ds.FieldCount(); ++i) {
      EXPECT_EQ(ds.Fields(i).Kind(), c.kinds[i]) << ds.Fields(i).FieldName();
    }
  }
}

TEST_F(DatasetTest, FieldValuesNullsAndTextForms) {
  MakePeople({{12, "  ", 2.5}});
  TableDataSet ds;
  Point(ds);
  ds.Open();
  // This reference stays in use through the edit and the Post below and reads the current record
  // each time; after the reopening further down the field is looked up anew.
  TableField& name = ds.FieldByName("name");
  // A text of blanks counts as null, just like an unset date or memo. The unset logical field
  // reads as False instead.
  EXPECT_TRUE(name.IsNull());
  EXPECT_EQ(name.AsString(), "");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(name.Value()));
  EXPECT_TRUE(ds.FieldByName("DAY").IsNull());
  EXPECT_TRUE(ds.FieldByName("NOTE").IsNull());
  EXPECT_FALSE(ds.FieldByName("QTY").IsNull());
  EXPECT_EQ(ds.FieldByName("QTY").AsString(), "2.5");
  EXPECT_EQ(ds.FieldByName("ID").AsString(), "12");
  EXPECT_EQ(ds.FieldByName("OK").AsString(), "False");
  EXPECT_EQ(ds.FindField("NOPE"), nullptr);
  ExpectError<EDatabaseError>([&] { ds.FieldByName("NOPE"); }, "Field 'NOPE' not found");
  ExpectError<EDatabaseError>([&] { name.SetAsString("x"); }, "Dataset not in edit or insert mode");

  ds.Edit();
  // ANSI e-acute (0xE9) is 0x82 in the OEM code page 850.
  name.SetAsString("Caf\xE9 and a very long text");
  ds.FieldByName("DAY").SetAsString("24/12/2026");
  ds.FieldByName("OK").SetAsBoolean(true);
  ds.FieldByName("QTY").SetAsString("1234.567");
  ds.Post();
  // StringGet shows the stored bytes: the accent is one OEM byte and the text is cut to the
  // field's 12 characters without an error.
  EXPECT_EQ(ds.StringGet("NAME"), "Caf\x82 and a v");
  EXPECT_EQ(name.AsString(), "Caf\xE9 and a v");
  EXPECT_EQ(ds.FieldByName("DAY").AsString(), "24/12/2026");
  EXPECT_EQ(ds.DateGet("DAY"), DbfDate::ToJulian(2026, 12, 24));
  EXPECT_EQ(ds.FieldByName("OK").AsString(), "True");
  EXPECT_EQ(ds.FieldByName("QTY").AsFloat(), 1234.57);
  // The list is split at the semicolon, blanks around a name are dropped and letter case is
  // ignored.
  auto values = ds.FieldValues("ID; Day");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(values[0]), 12);
  EXPECT_EQ(std::get<JulianDay>(values[1]).day, DbfDate::ToJulian(2026, 12, 24));
  ExpectError<ETableError>([&] { ds.DateGet("NAME"); }, "Field NAME is the incorrect type");

  ds.Edit();
  // A refused value does not end the edit, so the Clear and the Post below still belong to it.
  ExpectError<EConvertError>([&] { ds.FieldByName("ID").SetAsString("1x"); },
                             "'1x' is not a valid integer value");
  ds.FieldByName("DAY").Clear();
  ds.Post();
  EXPECT_EQ(ds.StringGet("DAY"), "        ");

  // Without TranslateASCII the bytes pass through as stored.
  ds.Close();
  ds.SetTranslateASCII(false);
  ds.Open();
  EXPECT_EQ(ds.FieldByName("NAME").AsString(), "Caf\x82 and a v");
  // A stored text that is not a valid date is null.
  ds.Edit();
  // StringPut stores the bytes without checking them as a date; month 13 gets into the file and is
  // judged when it is read.
  ds.StringPut("DAY", "20261340");
  ds.Post();
  EXPECT_TRUE(ds.FieldByName("DAY").IsNull());
}

TEST_F(DatasetTest, RecordCountAndDeletingTheLastVisibleRecord) {
  std::vector<Person> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back({i, "P" + std::to_string(i), 0});
  MakePeople(ten);
  TableDataSet ds;
  Point(ds);
  ds.Open();
  for (int id : {2, 5, 10}) {
    ASSERT_TRUE(ds.Locate("ID", std::to_string(id)));
    ds.Delete();
  }
  // Deleting marks a record and leaves it in the file, so the plain count stays at 10. The exact
  // count below leaves out the three marked ones.
  EXPECT_EQ(ds.RecordCount(), 10u);
  ds.SetExactCount(true);
  ds.GoTo(4);
  EXPECT_EQ(ds.RecordCount(), 7u);
  EXPECT_EQ(ds.RecNo(), 4u);  // the count walks and comes back

  // Record 9 is now the last visible one; deleting it leaves the cursor on 8 with EOF.
  ds.Last();
  // Record 10 is deleted, so Last stops one earlier.
  EXPECT_EQ(ds.RecNo(), 9u);
  ds.Delete();
  EXPECT_EQ(ds.RecNo(), 8u);
  EXPECT_TRUE(ds.Eof());
  // Deleting a middle record moves to the next visible one.
  ds.GoTo(3);
  ds.Delete();
  EXPECT_EQ(ds.RecNo(), 4u);
  EXPECT_FALSE(ds.Eof());
  // Records 2, 5, 10, 9 and 3 have been deleted by now, and five of ten remain.
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{1, 4, 6, 7, 8}));
  ds.SetUseDeleted(true);
  EXPECT_EQ(Walk(ds).size(), 10u);
}

TEST_F(DatasetTest, TwoIndexFilesSelectedByEitherCase) {
  MakePeople(five_);
  MakeIndexes();
  for (std::string name : {"BYNAME", "byname"}) {
    TableDataSet ds;
    Point(ds);
    // The second file name is in small letters although the file was created in capitals; it has
    // to be found all the same.
    ds.SetIndexFiles({"BYID.NTX", "byname.ntx"});
    ds.SetIndexName(name);
    ds.Open();
    // The key is UPPER(NAME), so jones sorts between Brown and Smith and not after all the
    // capitals.
    EXPECT_EQ(Walk(ds), (std::vector<int64_t>{1, 9, 3, 5, 7}));
    ds.SetIndexName("BYID");
    EXPECT_EQ(Walk(ds), (std::vector<int64_t>{1, 3, 5, 7, 9}));
    ExpectError<EDatabaseError>([&] { ds.SetIndexName("NOPE"); }, "Cannot find index tag NOPE");
  }
  TableDataSet bad;
  Point(bad);
  bad.SetIndexFiles({"BYID.NTX"});
  // On a closed dataset the name is merely kept; it is checked at Open, which then leaves the
  // dataset closed.
  bad.SetIndexName("BYNAME");
  ExpectError<EDatabaseError>([&] { bad.Open(); }, "Cannot find index tag BYNAME");
  EXPECT_FALSE(bad.Active());
}

TEST_F(DatasetTest, SelectingAnOrderKeepsAVisibleRecord) {
  MakePeople(five_);
  MakeIndexes();
  TableDataSet ds;
  Point(ds);
  ds.OpenIndexes("BYID.NTX,BYNAME.NTX", "");
  ds.Open();
  ASSERT_TRUE(ds.Locate("ID", "3"));
  ds.SetIndexName("BYNAME");
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 3);
  // In file order ID 9 follows ID 3, by name ID 5 does, so this step shows that the new order is
  // in force from the kept record.
  ds.Next();
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 5);
}

TEST_F(DatasetTest, OpenIndexesListText) {
  // Commas and semicolons both separate, empty entries vanish, and quotes protect a comma inside a
  // name.
  struct Case {
    std::string text;
    std::vector<std::string> entries;
  } cases[] = {
      {"A.NTX, B.NTX", {"A.NTX", "B.NTX"}},
      {" ;, A.NTX;;B.NTX ,", {"A.NTX", "B.NTX"}},
      {"\"my dir/A,1.NTX\", B", {"my dir/A,1.NTX", "B"}},
      {"", {}},
      {" , ; ", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TableDataSet::ParseIndexList(c.text), c.entries) << c.text;
  }
  MakePeople(five_);
  MakeIndexes();
  TableDataSet ds;
  Point(ds);
  ds.Open();
  ds.OpenIndexes("BYID.NTX, BYNAME.NTX", "BYID");
  EXPECT_EQ(ds.IndexFiles().size(), 2u);
  EXPECT_EQ(ds.Table().IndexCount(), 2u);
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{1, 3, 5, 7, 9}));
  // An empty list closes the open indexes and returns the dataset to file order.
  ds.OpenIndexes("", "");
  EXPECT_EQ(ds.Table().IndexCount(), 0u);
  EXPECT_EQ(ds.IndexName(), "");
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{5, 3, 9, 1, 7}));
  ExpectError<ETableIndexNotFound>([&] { ds.SetIndexFiles({"MISSING.NTX"}); },
                                   "Index file not found: " + dir_ / "MISSING.NTX");
  // Two spellings of one file name count as the same index, so the second is refused.
  ExpectError<EDatabaseError>(
      [&] {
        ds.SetIndexFiles({"BYID.NTX", "byid.ntx"});
      },
      "Index file " + dir_ / "byid.ntx" + " already open");
  // A name without extension gets ".ndx".
  ExpectError<ETableIndexNotFound>([&] { ds.SetIndexFiles({"BYID"}); },
                                   "Index file not found: " + dir_ / "BYID.ndx");
}

TEST_F(DatasetTest, FindKey) {
  MakePeople(five_);
  MakeIndexes();
  TableDataSet ds;
  Point(ds);
  ds.Open();
  ExpectError<EDatabaseError>([&] { ds.FindKey("SMITH"); },
                              "No index is assigned for Find operation");
  ds.OpenIndexes("BYNAME.NTX", "BYNAME");
  // The key must be given as the index expression yields it, here in capitals, though the stored
  // name is jones.
  EXPECT_TRUE(ds.FindKey("JONES"));
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 3);
  EXPECT_FALSE(ds.Eof());
  // MILLER would stand between JONES and SMITH. A failed seek does not stop at the next higher key
  // but goes to the end of the order.
  EXPECT_FALSE(ds.FindKey("MILLER"));
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 7);  // the last record of the order
  // A deleted record is passed over by the seek.
  ASSERT_TRUE(ds.FindKey("BROWN"));
  ds.Delete();
  EXPECT_FALSE(ds.FindKey("BROWN"));
  ds.Close();

  DbfBuilder::Create(dir_ / "EMPTY.DBF", DbfKind::Clipper, {{"K", 'C', 4, 0}});
  TableDataSet empty;
  Point(empty, "EMPTY");
  empty.Open();
  empty.CreateIndex("EMPTYK.NTX", "", false, true, "", "K");
  empty.OpenIndexes("EMPTYK.NTX", "EMPTYK");
  EXPECT_FALSE(empty.FindKey("A"));
  // Without records both ends are reported at once, which a caller must expect after a failed
  // seek.
  EXPECT_TRUE(empty.Eof() && empty.Bof());
}

TEST_F(DatasetTest, CreateIndexReportsProgressAndLeavesNoIndexOpen) {
  MakePeople(five_);
  TableDataSet ds;
  Point(ds);
  ds.Open();
  ds.OpenIndexes("", "");
  std::vector<std::array<int, 3>> calls;
  // The callback runs in the middle of the build, and there a move on the same dataset must be
  // refused. It captures `calls` by reference and stays set for the second build below.
  ds.SetOnStatus([&](int a, int b, int c) {
    calls.push_back({a, b, c});
    ExpectError<EDatabaseError>([&] { ds.First(); }, "Table is busy building an index");
  });
  ds.CreateIndex("BYID.NTX", "", false, true, "", "ID");
  // CreateIndex writes the file without adding it to the open indexes; a caller who wants the
  // order has to open it.
  EXPECT_EQ(ds.Table().IndexCount(), 0u);
  EXPECT_TRUE(ds.IndexFiles().empty());
  EXPECT_EQ(ds.RecNo(), 1u);
  // Presence is checked, not order or number, so the build may report further steps in between.
  auto has = [&](std::array<int, 3> call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  };
  EXPECT_TRUE(has({-1, 1, 5}));
  EXPECT_TRUE(has({1, 5, 0}));
  EXPECT_TRUE(has({-1, 2, 5}));
  EXPECT_TRUE(has({2, 5, 0}));
  EXPECT_TRUE(has({0, 0, 0}));
  // The unique flag is "not duplicates allowed".
  ds.CreateIndex("UNIQ.NTX", "", true, false, "", "NAME");
  // The dataset keeps no index open after the build, so the file is opened directly to read its
  // flags.
  auto index = NtxIndex::Open(ds.Table(), dir_ / "UNIQ.NTX");
  EXPECT_TRUE(index->Unique());
  EXPECT_TRUE(index->Descending());
}

TEST_F(DatasetTest, LocateByIndexAndByScanAgree) {
  MakePeople(five_);
  MakeIndexes();
  // The first option ignores letter case, the second accepts the beginning of a value. Where "smi"
  // fits both Smith and smithson, ID 5 comes first in file order, by ID and by name, so each route
  // has the same answer.
  struct Case {
    std::string value;
    LocateOptions options;
    int64_t id;  // 0: not found
  } cases[] = {
      {"Brown", {}, 9},
      {"brown", {}, 0},
      {"brown", {true, false}, 9},
      {"smi", {true, true}, 5},
      {"SMITHS", {true, true}, 7},
      {"Smith", {false, false}, 5},
      {"jon", {false, true}, 3},
      {"Jon", {false, true}, 0},
  };
  for (bool with_index : {false, true}) {
    TableDataSet ds;
    Point(ds);
    if (with_index) ds.OpenIndexes("BYID.NTX, BYNAME.NTX", "BYID");
    ds.Open();
    for (const Case& c : cases) {
      // Each search starts from record 4, which holds ID 1; a search without result must leave the
      // cursor there.
      ds.GoTo(4);
      // The blanks and small letters in the field name are deliberate: both are tolerated.
      bool found = ds.Locate(" name ", c.value, c.options);
      EXPECT_EQ(found, c.id != 0) << c.value << " index " << with_index;
      EXPECT_EQ(ds.FieldByName("ID").AsInteger(), found ? c.id : 1) << c.value;
    }
    // Two fields, numbers in the field's format.
    EXPECT_TRUE(ds.Locate("ID;QTY", std::vector<std::string>{"1", "4.25"}));
    EXPECT_EQ(ds.RecNo(), 4u);
    // Without the partial option 4.2 is compared as a whole number and does not match 4.25.
    EXPECT_FALSE(ds.Locate("ID;QTY", std::vector<std::string>{"1", "4.2"}));
  }
}

TEST_F(DatasetTest, LocateTakesTheIndexRouteWhenAKeyMatchesTheFields) {
  MakePeople(five_);
  MakeIndexes();
  {
    TableDataSet ds;
    Point(ds);
    ds.Open();
    ds.CreateIndex("PLAIN.NTX", "", false, true, "", "NAME");
  }
  // Renaming record 3 behind the indexes' back leaves them stale: only a scan sees "Zed".
  {
    // The raw table has no index open, so its write changes the record and leaves the keys alone.
    // The record is read first because the write puts back the whole buffer.
    DbfTable raw;
    raw.Open(dir_ / "PEOPLE.DBF", true, true);
    raw.ReadRecord(3);
    raw.SetRaw(raw.FieldOf("NAME"), "Zed");
    raw.WriteRecord(3);
  }
  TableDataSet ds;
  Point(ds);
  ds.OpenIndexes("BYID.NTX,PLAIN.NTX", "BYID");
  ds.Open();
  EXPECT_FALSE(ds.Locate("NAME", "Zed"));  // PLAIN sought: no such key
  // A key that keeps letter case cannot serve a case-insensitive search: scanned.
  EXPECT_TRUE(ds.Locate("NAME", "zed", {true, false}));
  EXPECT_EQ(ds.RecNo(), 3u);
  // This list replaces the open one, so PLAIN no longer takes part in the next search.
  ds.OpenIndexes("BYNAME.NTX", "");
  EXPECT_FALSE(ds.Locate("NAME", "zed", {true, false}));  // UPPER(NAME) serves it
  EXPECT_EQ(ds.RecNo(), 3u);                              // back where it started
  // A key range on the controlling order sends Locate to a scan over the range.
  ds.SetIndexName("BYNAME");
  ds.SetRange("B", "J");
  // The walk follows the stale keys: record 3 still stands under BROWN although it now reads Zed.
  // The end key J takes in JONES.
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{9, 3}));
  // Adams is in the table but lies before B, outside the range.
  EXPECT_FALSE(ds.Locate("NAME", "Adams"));
  EXPECT_TRUE(ds.Locate("NAME", "jones"));
}

TEST_F(DatasetTest, FilterBitmapFollowsOwnWritesButNotOthersUntilRefresh) {
  MakePeople(five_);
  TableDataSet ds;
  Point(ds);
  ds.SetFilter("ID < 6");
  ds.SetFiltered(true);
  ds.Open();
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{5, 3, 1}));

  // Our own append and rewrite update their bits.
  ds.Append();
  ds.FieldByName("ID").SetAsInteger(2);
  ds.Post();
  // Record 1 holds ID 5 and passes the filter; the new value 50 must remove it from the walk.
  ds.GoTo(1);
  ds.Edit();
  ds.FieldByName("ID").SetAsInteger(50);
  ds.Post();
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{3, 1, 2}));

  // Another program appends a matching record: hidden until Refresh.
  TableDataSet other;
  Point(other);
  other.Open();
  other.Append();
  other.FieldByName("ID").SetAsInteger(4);
  other.Post();
  // The matching record is already in the file, but this dataset's bitmap was built before it
  // existed.
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{3, 1, 2}));
  ds.Refresh();
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{3, 1, 2, 4}));

  // Options: case-insensitive comparison and the wildcard.
  ds.SetFilterOptions({true, false});
  ds.SetFilter("NAME = 'SMI*'");
  // Record 1 carries ID 50 since the edit above and is still called Smith.
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{50, 7}));
  ds.SetFilterOptions({false, false});
  // Changing the options alone applies the filter again. No stored name begins with capital SMI,
  // so nothing is left.
  EXPECT_TRUE(Walk(ds).empty());
  EXPECT_TRUE(ds.Eof() && ds.Bof());
  ExpectError<ETableExpression>([&] { ds.SetFilter("ID + 1"); },
                                "Filter expression must return boolean result");
  ds.SetFilter("ID < 6");
  ds.GoTo(2);
  // Record 2 holds ID 3, which passes the filter; the deletion hides it until deleted records are
  // let in below.
  ds.Delete();
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{1, 2, 4}));
  ds.SetUseDeleted(true);
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{3, 1, 2, 4}));
  ds.SetFiltered(false);
  // The five original records and the two appended ones are all visible, the deleted one included.
  EXPECT_EQ(Walk(ds).size(), 7u);
}

TEST_F(DatasetTest, AFilterPassBeyondItsWorkBudgetFailsAndEachPassHasItsOwn) {
  MakePeople(five_);
  TableDataSet ds;
  Point(ds);
  // Five records, each examining about 2,000 bytes: within 20,000, not within 6,000.
  ds.SetFilter("AT(\"x\", SPACE(1000) + NAME) = 0");
  // One pass comes to about 5 times 2,000, or 10,000 bytes. Two passes together would exceed
  // 20,000, so the Refresh below fails if the work adds up across passes.
  ds.SetFilterWorkBudget(20000);
  ds.SetFiltered(true);
  ds.Open();
  EXPECT_EQ(Walk(ds).size(), 5u);
  ds.Refresh();  // a second pass starts its budget again
  EXPECT_EQ(Walk(ds).size(), 5u);
  ds.Close();
  ds.SetFilterWorkBudget(6000);
  // The filter is evaluated while the table is opened, so the exceeded budget surfaces as a
  // failure of Open.
  ExpectError<ETableExpression>(
      [&] { ds.Open(); },
      "Filter examines more text than one pass over a table may (4294967296 characters)");
}

TEST_F(DatasetTest, EditLocksTheRecordAndServerLockGivesUp) {
  MakePeople(five_);
  TableDataSet ds, terminal;
  Point(ds);
  Point(terminal);
  // Both sides must use the same protocol, or they would not see each other's locks.
  ds.SetLockProtocol(LockProtocol::ClipLock);
  terminal.SetLockProtocol(LockProtocol::ClipLock);
  ds.Open();
  terminal.Open();
  terminal.GoTo(2);
  ASSERT_TRUE(terminal.LockRecord());

  ds.GoTo(2);
  ExpectError<EDatabaseError>([&] { ds.Edit(); }, "Record is locked by another user");
  // A refused Edit must leave the dataset browsing, or the next move would try to post.
  EXPECT_EQ(ds.State(), DataSetState::kBrowse);
  auto start = std::chrono::steady_clock::now();
  ExpectError<EKVSServer>([&] { ServerLock(ds); }, "Server Lock Failed in PEOPLE.DBF");
  // ServerLock keeps trying before it gives up, so at least a tenth of a second has to pass.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  ExpectError<EDatabaseError>([&] { ds.Delete(); }, "Cannot delete the record");
  EXPECT_EQ(Walk(ds).size(), 5u);

  terminal.UnlockTable();
  // The walk above left the cursor at the end, so the record has to be found again.
  ds.GoTo(2);
  // The record is locked here and once more by Edit. Post alone need not free it; UnlockTable
  // afterwards must release what is left, or the terminal's attempt below would fail.
  ServerLock(ds);
  ds.Edit();
  ds.FieldByName("NAME").SetAsString("Changed");
  ds.Post();
  ds.UnlockTable();
  EXPECT_EQ(ds.Table().LockCount(), 0);
  EXPECT_TRUE(terminal.LockRecord());  // every level was released
  terminal.UnlockTable();

  // A move during an edit posts it; an unchanged edit is cancelled and releases its lock.
  ds.Edit();
  ds.FieldByName("QTY").SetAsFloat(9);
  // Moving off a changed record writes it, as the 9 read back below shows.
  ds.Next();
  EXPECT_EQ(ds.State(), DataSetState::kBrowse);
  ds.GoTo(2);
  EXPECT_EQ(ds.FieldByName("QTY").AsFloat(), 9);
  ds.Edit();
  ds.First();
  EXPECT_EQ(ds.Table().LockCount(), 0);
  ds.Edit();
  // First has moved to record 1, whose quantity is 1.5; Cancel must bring that value back and drop
  // the lock.
  ds.FieldByName("QTY").SetAsFloat(1);
  ds.Cancel();
  EXPECT_EQ(ds.Table().LockCount(), 0);
  EXPECT_EQ(ds.FieldByName("QTY").AsFloat(), 1.5);
}

TEST_F(DatasetTest, SafePackLeavesOneBlankRecordAndRefusesAnOpenTable) {
  MakePeople(five_);
  // The messages pile up over the calls, so the expected size grows with each refusal and a
  // success must add none.
  struct Reporter : SafePackReporter {
    std::vector<std::string> texts;
    void SafePackFailed(const std::string& title, const std::string& text) override {
      texts.push_back(title + "|" + text);
    }
  } reporter;
  TableDataSet ds;
  Point(ds);
  ds.Open();
  EXPECT_FALSE(SafePack(ds, &reporter));
  ASSERT_EQ(reporter.texts.size(), 1u);
  EXPECT_EQ(reporter.texts[0], "Safe Pack Failed|Open table can not be packed - Table PEOPLE.DBF");
  // IsEmpty goes by visible records. RecordCount would not do here, since deleted records still
  // count until the pack.
  while (!ds.IsEmpty()) {
    ds.First();
    ds.Delete();
  }
  ds.Close();

  // A terminal holding the table open makes the exclusive open fail.
  {
    // The inner scope matters: leaving it closes the terminal's table, which lets the last
    // SafePack get exclusive access.
    TableDataSet terminal;
    Point(terminal);
    terminal.Open();
    EXPECT_FALSE(SafePack(ds, &reporter));
    ASSERT_EQ(reporter.texts.size(), 2u);
    EXPECT_EQ(reporter.texts[1], "Safe Pack Failed|Could not get exclusive access to PEOPLE.DBF");
    EXPECT_FALSE(ds.Active());
    // SafePack needs the table exclusively for its work, but even after a failure the dataset's
    // own setting must be back at shared.
    EXPECT_FALSE(ds.Exclusive());
  }

  EXPECT_TRUE(SafePack(ds, &reporter));
  EXPECT_FALSE(ds.Active());
  EXPECT_FALSE(ds.Exclusive());
  ds.Open();
  // All five records were deleted, and the packed table still holds one blank record. Its numeric
  // field contains a zero, not blanks.
  EXPECT_EQ(ds.RecordCount(), 1u);
  EXPECT_EQ(ds.StringGet("NAME"), std::string(12, ' '));
  EXPECT_EQ(ds.StringGet("ID"), "    0");
  EXPECT_FALSE(ds.Table().Deleted());
}

TEST_F(DatasetTest, PackTableWithIndexesAndMemo) {
  MakePeople(five_);
  MakeIndexes();
  TableDataSet ds;
  Point(ds);
  // Exclusive access must be chosen before Open, because PackTable and ZapTable refuse a shared
  // table.
  ds.SetExclusive(true);
  ds.OpenIndexes("BYID.NTX;BYNAME.NTX", "BYNAME");
  ds.Open();
  ASSERT_TRUE(ds.Locate("ID", "7"));
  {
    ds.Edit();
    MemoStream out(ds, "NOTE", MemoStream::Mode::kWrite);
    std::string text = "Caf\xE9 note";
    out.Write(text.data(), text.size());
    // Closing the stream hands the text to the field, so it has to come before the Post.
    out.Close();
    ds.Post();
  }
  ASSERT_TRUE(ds.Locate("ID", "3"));
  ds.Delete();
  ASSERT_TRUE(ds.Locate("ID", "9"));
  ds.Delete();

  std::vector<std::array<int, 3>> kind6;
  // The callback is set after the edits and deletions, so it records the pack alone.
  ds.SetOnStatus([&](int a, int b, int c) {
    if (b == 6 || a == 6) kind6.push_back({a, b, c});
  });
  ds.PackTable();
  EXPECT_EQ(ds.RecordCount(), 3u);
  EXPECT_EQ(ds.IndexName(), "BYNAME");
  // File order after the pack is 5, 1, 7. Both indexes giving 1, 5, 7 shows that they were rebuilt
  // for the new record numbers.
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{1, 5, 7}));
  ds.SetIndexName("BYID");
  EXPECT_EQ(Walk(ds), (std::vector<int64_t>{1, 5, 7}));
  // The key of an N(5) field is text five characters wide and right-aligned, so the blanks are
  // part of it.
  ASSERT_TRUE(ds.FindKey("    7"));
  EXPECT_EQ(ds.FieldByName("NOTE").AsString(), "Caf\xE9 note");
  EXPECT_EQ(ds.MemoSize("NOTE"), 9u);
  char buf[4];
  size_t size = sizeof buf;
  // `size` goes in as the room in the buffer and comes back as the bytes copied, 4 of 9 here.
  // MemoLoad gives the stored bytes, with 0x82 for the accent, while the stream below translates
  // them.
  ds.MemoLoad("NOTE", buf, size);
  EXPECT_EQ(std::string(buf, size), "Caf\x82");
  MemoStream in(ds, "NOTE", MemoStream::Mode::kRead);
  EXPECT_EQ(in.Text(), "Caf\xE9 note");
  ExpectError<EDatabaseError>([&] { ds.MemoSave("NOTE", "x", 1); },
                              "Dataset not in edit or insert mode");
  EXPECT_EQ(kind6.front(), (std::array<int, 3>{-1, 6, 5}));
  EXPECT_EQ(kind6.back(), (std::array<int, 3>{6, 5, 0}));

  ds.ZapTable();
  EXPECT_EQ(ds.RecordCount(), 0u);
  EXPECT_TRUE(ds.Eof() && ds.Bof());
}

TEST_F(DatasetTest, MemoStreamReadSeekAndEmptyWrite) {
  MakePeople({{1, "A", 0}});
  TableDataSet ds;
  Point(ds);
  ds.Open();
  // The constructor itself checks the edit state and the field type, so a wrong stream fails
  // before anything is written.
  ExpectError<EDatabaseError>([&] { MemoStream(ds, "NOTE", MemoStream::Mode::kWrite); },
                              "Dataset not in edit or insert mode");
  ExpectError<EDatabaseError>([&] { MemoStream(ds, "NAME", MemoStream::Mode::kRead); },
                              "Field NAME is the incorrect type");
  ds.Edit();
  {
    MemoStream out(ds, "NOTE", MemoStream::Mode::kWrite);
    out.Write("hello world", 11);
    // Five back from the end of 11 is position 6, so the next write replaces "world" and keeps the
    // length.
    out.Seek(-5, MemoStream::Origin::kEnd);
    out.Write("there", 5);
  }  // closing stores it
  ds.Post();
  EXPECT_EQ(ds.FieldByName("NOTE").AsString(), "hello there");
  MemoStream in(ds, "NOTE", MemoStream::Mode::kRead);
  char buf[8];
  EXPECT_EQ(in.Seek(6, MemoStream::Origin::kBeginning), 6u);
  // Five bytes remain from position 6. A short count is no error, and the next read at the end
  // returns 0.
  EXPECT_EQ(in.Read(buf, sizeof buf), 5u);
  EXPECT_EQ(std::string(buf, 5), "there");
  EXPECT_EQ(in.Read(buf, sizeof buf), 0u);
  // A target before the beginning is held at 0.
  EXPECT_EQ(in.Seek(-100, MemoStream::Origin::kCurrent), 0u);

  ds.Edit();
  // A write stream starts empty, not with the old text, so closing it at once clears the memo.
  MemoStream(ds, "NOTE", MemoStream::Mode::kWrite).Close();
  ds.Post();
  EXPECT_TRUE(ds.FieldByName("NOTE").IsNull());
  EXPECT_EQ(ds.MemoSize("NOTE"), 0u);
}

TEST_F(DatasetTest, PackAndZapNeedAnExclusiveTable) {
  MakePeople(five_);
  TableDataSet ds;
  Point(ds);
  ds.Open();
  ExpectError<ETableError>([&] { ds.PackTable(); },
                           "Pack requires full access to file " + dir_ / "PEOPLE.DBF");
  ExpectError<ETableError>([&] { ds.ZapTable(); },
                           "Zap requires full access to file " + dir_ / "PEOPLE.DBF");
  // The refusal must come before any record is touched.
  EXPECT_EQ(ds.RecordCount(), 5u);
}

TEST_F(DatasetTest, TableCreatorFieldLines) {
  // A line gives name, type, width and decimals. A numeric field with decimals needs room for the
  // point and a digit before it or more width than decimals: 2 wide with 2 decimals is refused, 3
  // wide with 2 is accepted.
  struct Case {
    std::vector<std::string> lines;
    bool valid;
  } cases[] = {
      {{"NAME;C;16;0", "QTY;N;8;2"}, true},
      {{"name;c;16;0", "Qty;n;8;2", "D;D;8;0", "M;M;10;0"}, true},
      {{"NAME;CC;16;0"}, false},
      {{"NAME;C;16;0", "name;N;3;0"}, false},
      {{"NAMEC160"}, false},
      {{"NAME;C;x;0"}, false},
      {{"NAME;C;16"}, false},
      {{"NAME;C;16;1234"}, false},
      {{";C;16;0"}, false},
      {{"NAME;Q;16;0"}, false},
      {{}, false},
      // Names are kept to 10 characters: these two would both be DESCRIPTIO.
      {{"NAME;C;16;0", "DESCRIPTION1;C;5;0", "DESCRIPTION2;C;5;0"}, false},
      {{"NAME;C;16;0", "DESCRIPTION1;C;5;0", "DESCRIPT;C;5;0"}, true},
      {{"NAME;C;16;0", "MY NAME;C;5;0"}, false},
      {{"NAME ;C;16;0"}, false},
      {{"NAME;C;16;0", "QTY;N;2;2"}, false},
      {{"NAME;C;16;0", "QTY;N;2;3"}, false},
      {{"NAME;C;16;0", "QTY;N;3;2"}, true},
  };
  for (const Case& c : cases) {
    TableDataSet ds;
    Point(ds, "NEW");
    TableCreator creator;
    creator.DBFTable = &ds;
    creator.CreateFields = c.lines;
    if (c.valid) {
      // Naming the case by its first line is possible in this branch alone, because the empty list
      // is among the invalid ones.
      EXPECT_NO_THROW(EXPECT_TRUE(creator.Create())) << c.lines[0];
      EXPECT_TRUE(ds.Active());
      EXPECT_EQ(ds.FieldCount(), static_cast<int>(c.lines.size()));
      // Names given in small letters are stored in capitals.
      EXPECT_EQ(ds.Table().Field(0).name, "NAME");
      ds.Close();
      // The file must go before the next case, or Create would find it and ask about overwriting.
      DeleteFileCi(dir_ / "NEW.DBF");
      DeleteFileCi(dir_ / "NEW.DBT");
    } else {
      ExpectError<EDatabaseError>([&] { creator.Create(); }, "Field list is invalid");
      // The list is checked before the file is made, so a bad one leaves nothing behind.
      EXPECT_FALSE(FileExistsCi(dir_ / "NEW.DBF"));
    }
  }
}

TEST_F(DatasetTest, TableCreatorAsksBeforeOverwriting) {
  TableDataSet ds;
  Point(ds, "NEW");
  TableCreator creator;
  ExpectError<EDatabaseError>([&] { creator.Create(); }, "A table is not assigned to this object");
  creator.DBFTable = &ds;
  creator.CreateFields = {"NAME;C;16;0", "QTY;N;8;2"};
  // No file exists yet, so no question is asked. Create leaves the table open, which is why the
  // next call is refused.
  ASSERT_TRUE(creator.Create());
  EXPECT_EQ(ds.Table().Version(), 0x03);
  ExpectError<EDatabaseError>([&] { creator.Create(); },
                              "Cannot perform this operation on an open table");
  ds.Close();

  // Nobody at the console: the answer is Cancel and the table stays as it is.
  creator.CreateFields = {"OTHER;C;2;0"};
  EXPECT_FALSE(creator.Create());
  struct Yes : OperatorQuestion {
    std::string asked;
    QuestionAnswer Ask(const std::string& text, QuestionButtons) override {
      asked = text;
      return QuestionAnswer::kOk;
    }
  } yes;
  // The list keeps a pointer to the local `yes`; it has to be withdrawn below before the object
  // goes out of scope.
  SetOperatorQuestion(&yes);
  creator.DBFType = DbfKind::DBaseIV;
  creator.CreateFields = {"OTHER;C;2;0", "M;M;10;0"};
  EXPECT_TRUE(creator.Create());
  SetOperatorQuestion(nullptr);
  EXPECT_EQ(yes.asked, "Table exists.  Do you want to overwrite?");
  EXPECT_EQ(ds.Table().Version(), 0x8B);
  // The field name comes from the second list, so the old table was really replaced.
  EXPECT_EQ(ds.Table().Field(0).name, "OTHER");
}

TEST_F(DatasetTest, ClosedDatasetAndOpenFailures) {
  TableDataSet ds;
  ExpectError<EDatabaseError>([&] { ds.Open(); }, "Table name missing");
  ExpectError<EDatabaseError>([&] { ds.First(); },
                              "Cannot perform this operation on a closed dataset");
  MakePeople(five_);
  Point(ds);
  ds.SetIndexFiles({"GONE.NTX"});
  ExpectError<EDatabaseError>([&] { ds.Open(); }, "Cannot find file " + dir_ / "GONE.NTX");
  EXPECT_FALSE(ds.Active());
  // The temporary stream closes at the end of this statement, so Open sees the finished text. A
  // file that exists but is no index gives a different message from a missing one.
  std::ofstream(dir_ / "BAD.NTX") << "not an index";
  ds.SetIndexFiles({"BAD.NTX"});
  ExpectError<EDatabaseError>([&] { ds.Open(); }, "Error getting " + dir_ / "BAD.NTX");
  // Changing TableName empties IndexFiles.
  ds.SetTableName("PEOPLE");
  EXPECT_TRUE(ds.IndexFiles().empty());
  ds.Open();
  ExpectError<EDatabaseError>([&] { ds.GotoBookmark("99"); },
                              "Bookmark is invalid for table PEOPLE.DBF");
  // A bookmark is the record number as text; 99 lies beyond the five records and is refused.
  ds.GotoBookmark("3");
  EXPECT_EQ(ds.Bookmark(), "3");
}

}  // namespace
}  // namespace kelvane
