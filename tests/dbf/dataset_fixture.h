#pragma once
// The dataset tests' fixture: a PEOPLE table in a scratch folder, its two indexes, and a walk
// over the records in the dataset's order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbf/dbfbuilder.h"
#include "dbf/tabledataset.h"
#include "dbf/testutil.h"

namespace kelvane::dataset_testing {

using kelvane::testing::TempDir;

// Raises unless `op` throws an exception of type E whose text is `text`.
template <typename E, typename Op>
void ExpectError(Op op, const std::string& text) {
  try {
    op();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), text);
  }
}

struct Person {
  int id;
  std::string name;
  double qty;
};

class DatasetTest : public ::testing::Test {
 protected:
  // PEOPLE.DBF: ID N5, NAME C12, QTY N8.2, DAY D, OK L, NOTE M; records from `people`.
  void MakePeople(const std::vector<Person>& people) {
    DbfBuilder::Create(dir_ / "PEOPLE.DBF", DbfKind::Clipper,
                       {{"ID", 'N', 5, 0},
                        {"NAME", 'C', 12, 0},
                        {"QTY", 'N', 8, 2},
                        {"DAY", 'D', 8, 0},
                        {"OK", 'L', 1, 0},
                        {"NOTE", 'M', 10, 0}});
    TableDataSet ds;
    Point(ds);
    ds.Open();
    for (const Person& p : people) {
      ds.Append();
      ds.FieldByName("ID").SetAsInteger(p.id);
      ds.FieldByName("NAME").SetAsString(p.name);
      ds.FieldByName("QTY").SetAsFloat(p.qty);
      ds.Post();
    }
  }
  void Point(TableDataSet& ds, const std::string& table = "PEOPLE") {
    ds.SetDatabaseName(dir_.path());
    ds.SetTableName(table);
  }
  void MakeIndexes() {
    TableDataSet ds;
    Point(ds);
    ds.Open();
    ds.CreateIndex("BYID.NTX", "", false, true, "", "ID");
    ds.CreateIndex("BYNAME.NTX", "", false, true, "", "UPPER(NAME)");
  }
  // The IDs in the order the dataset walks.
  static std::vector<int64_t> Walk(TableDataSet& ds) {
    std::vector<int64_t> ids;
    for (ds.First(); !ds.Eof(); ds.Next()) ids.push_back(ds.FieldByName("ID").AsInteger());
    return ids;
  }

  TempDir dir_;
  std::vector<Person> five_{
      {5, "Smith", 1.5}, {3, "jones", 2}, {9, "Brown", 0}, {1, "Adams", 4.25}, {7, "smithson", 3}};
};

}  // namespace kelvane::dataset_testing
