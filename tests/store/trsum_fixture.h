#pragma once
// Store 100 with a transaction summary as the terminals make it (the catalogue's fields, ACTIVE
// and the twenty counters) holding a few sections, and requests of several lines.

#include <string>
#include <vector>

#include "dbf/tabledataset.h"
#include "platform/currency.h"
#include "store_fixture.h"

namespace kelvane {

inline const std::vector<std::string> kFamilies = {"Q", "D", "GST", "DISCD", "SALEQ"};
inline const std::vector<std::string> kPeriods = {"YTD", "MTD", "WTD", "YES"};

// Replaces the time of "STAT¦OK¦<ms>" with "<ms>".
inline Lines NoTime(Lines lines) {
  const std::string ok = "STAT" + S + "OK" + S;
  for (std::string& l : lines) {
    if (l.size() > ok.size() && l.compare(0, ok.size(), ok) == 0 &&
        l.find_first_not_of("0123456789", ok.size()) == std::string::npos) {
      l = ok + "<ms>";
    }
  }
  return lines;
}
inline const std::string kOK = "STAT" + S + "OK" + S + "<ms>";

class TrsumTest : public StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    std::vector<std::string> defs = Required("tTrSum");
    defs.push_back("ACTIVE;L;1;0");
    for (const std::string& family : kFamilies) {
      for (const std::string& period : kPeriods) {
        // DYTD is wide enough for a value a double cannot hold to the last decimal.
        defs.push_back(family + period + (family + period == "DYTD" ? ";N;20;4" : ";N;16;4"));
      }
    }
    MakeTable(dir_ / "Trsum100.dbf", defs,
              {{{"CATEG", "1"}, {"NUMBR", "   23"}, {"DESCRIP", "DRINKS"}, {"GSTYTD", "1.5"}},
               {{"CATEG", "1"}, {"NUMBR", "    5"}, {"DESCRIP", "FOOD"}},
               {{"CATEG", "5"}, {"NUMBR", "    7"}, {"DESCRIP", "ALICE"}, {"ACTIVE", "T"}},
               {{"CATEG", "5"}, {"NUMBR", "    8"}, {"DESCRIP", "BOB"}, {"ACTIVE", "T"}},
               {{"CATEG", "5"}, {"NUMBR", "    9"}, {"DESCRIP", "CAROL"}, {"ACTIVE", "F"}},
               {{"CATEG", "5"}, {"NUMBR", "     "}, {"DESCRIP", "NOBODY"}, {"ACTIVE", "T"}},
               {{"CATEG", "2"}, {"NUMBR", "   10"}, {"DESCRIP", "CASH"}}});
  }

  std::string TrsumPath() { return dir_ / "Trsum100.dbf"; }

  // The reply to a request of several lines (a block from a terminal).
  Lines AskLines(const Lines& lines) {
    TRxTx rx("store test", false);
    rx.SetRequestLines(lines);
    rx.BeginRequest();
    std::string service = UpperCase(lines[0].substr(0, lines[0].find(S)));
    if (service == "TRSUM") store_->Net_Trsum(rx);
    if (service == "CLERK") store_->Net_Clerk(rx);
    return NoTime(rx.ReplyLines());
  }
  Lines AskOne(const std::string& line) { return AskLines({line}); }

  // The live records of the section (texts trimmed, numbers as the dataset reads them).
  std::vector<Row> SectionRows(const std::string& categ, const std::string& numbr) {
    std::vector<Row> found;
    for (const Row& r : Rows(TrsumPath())) {
      if (r.at("CATEG") == categ && r.at("NUMBR") == numbr) found.push_back(r);
    }
    return found;
  }
  Row Section(const std::string& categ, const std::string& numbr) {
    std::vector<Row> rows = SectionRows(categ, numbr);
    EXPECT_EQ(rows.size(), 1u) << categ << "/" << numbr;
    return rows.empty() ? Row{} : rows[0];
  }
  // The stored text of a field of the section's first live record, trimmed.
  std::string Raw(const std::string& categ, const std::string& numbr, const std::string& field) {
    TableDataSet ds;
    ds.SetDatabaseName(dir_.path());
    ds.SetTableName("Trsum100.dbf");
    ds.Open();
    std::string text;
    for (ds.First(); !ds.Eof(); ds.Next()) {
      if (Trim(ds.FieldByName("CATEG").AsString()) != categ ||
          Trim(ds.FieldByName("NUMBR").AsString()) != numbr) {
        continue;
      }
      text = std::string(Trim(ds.Table().GetRaw(ds.Table().FieldOf(field))));
      break;
    }
    ds.Close();
    return text;
  }
  // The four counters of a family, as the dataset reads them.
  Lines Counters(const Row& r, const std::string& family) {
    Lines out;
    for (const std::string& p : kPeriods) out.push_back(r.at(family + p));
    return out;
  }
  static Lines Four(const std::string& v) { return {v, v, v, v}; }
};

}  // namespace kelvane
