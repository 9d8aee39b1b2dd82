// The restaurant's tables before the day, and the checks of the files against the ledger:
// every table's VALUE against its suspended lines, the summary counters against what was
// acknowledged, the transaction numbers, the dockets, every index (DbCheck) and the
// independent readers.

#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "data/catalogue.h"
#include "dbf/dbcheck.h"
#include "dbf/dbfbuilder.h"
#include "dbf/tabledataset.h"
#include "platform/filenames.h"
#include "platform/strutil.h"
#include "shop.h"
#include "store/store_names.h"

namespace kelvane::shopday {

namespace {

// The required fields come first and the creation fields after them, copied into strings so that a
// caller can append definitions of its own, as the summary table below does. The key has to be one
// the catalogue knows, because the entry found is used at once.
std::vector<std::string> Defs(std::string_view key) {
  std::vector<std::string> defs;
  for (std::string_view d : FindCatalogueEntry(key)->required) defs.emplace_back(d);
  for (std::string_view d : CreationFields(key)) defs.emplace_back(d);
  return defs;
}

using Row = std::map<std::string, std::string>;

// Creates the file from the parsed definitions, then reopens it as a data set and posts one record
// per row. A row needs to name only the fields it sets; the others stay as Append leaves them.
// Each definition must parse, since the result is dereferenced directly.
void MakeTable(const std::string& path, const std::vector<std::string>& defs,
               const std::vector<Row>& rows) {
  std::vector<DbfFieldDef> fields;
  for (const std::string& d : defs) fields.push_back(*ParseFieldDef(d));
  DbfBuilder::Create(path, DbfKind::Clipper, fields);
  TableDataSet ds;
  ds.SetDatabaseName(DirName(path));
  ds.SetTableName(BaseName(path));
  ds.Open();
  for (const Row& row : rows) {
    ds.Append();
    for (const auto& [name, value] : row) ds.FieldByName(name).SetAsString(value);
    ds.Post();
  }
  ds.Close();
}

// Right-aligns a number in five characters, "7" becoming four blanks and the 7. The text must not
// be longer than five: the subtraction is unsigned and would wrap to a huge count.
std::string Pad5(const std::string& n) { return std::string(5 - n.size(), ' ') + n; }

// Strips blanks at both ends, and blanks only; a text of nothing but blanks comes back empty,
// which the suspended-line check uses to recognise a line without a table name.
std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  size_t i = s.find_first_not_of(' ');
  return i == std::string::npos ? "" : s.substr(i);
}

// Money counts ten-thousandths, so 12.34 becomes 123400. Rounding instead of truncating keeps a
// product that lands just below a whole unit from losing that unit.
Money ToMoney(double v) { return static_cast<Money>(std::llround(v * 10000)); }

// Opens a table of the folder for reading beside the server (shared, the terminals' locks).
void OpenShared(TableDataSet& ds, const std::string& folder, const std::string& table) {
  ds.SetDatabaseName(folder);
  ds.SetTableName(table);
  ds.SetLockProtocol(LockProtocol::ClipLock);
  ds.SetTranslateASCII(false);
  ds.SetReadOnly(true);
  ds.Open();
}

}  // namespace

// Has to run before CheckInvariants: besides filling the tables it records what the checks start
// from, namely the ledger's table entries and the first transaction number. PRNTPORT.DBF and
// NEXTRANS.DBF are opened here, not created, so they must already be in the folder.
void PrepareFolder(Shop& shop) {
  const std::string& d = shop.data;
  // The summary as the terminals make it: the catalogue's fields, ACTIVE and the counters.
  std::vector<std::string> defs = Defs("tTrSum");
  defs.push_back("ACTIVE;L;1;0");
  for (const char* family : kFamilyPrefix) {
    for (const char* period : {"YTD", "MTD", "WTD", "YES"}) {
      // CheckInvariants builds the same names from family prefix and period when it reads the
      // counters, so a change here must be made there too. Four decimals match the unit of Money.
      defs.push_back(std::string(family) + period + ";N;16;4");
    }
  }
  std::vector<Row> sections;
  for (int t = 0; t < shop.opt.terminals; ++t) {
    sections.push_back({{"CATEG", "5"},
                        {"NUMBR", Pad5(ClerkNumber(t))},
                        {"DESCRIP", "CLERK " + ClerkNumber(t)},
                        {"ACTIVE", "T"}});
  }
  for (int dept = 1; dept <= 6; ++dept) {
    sections.push_back(
        {{"CATEG", "1"}, {"NUMBR", Pad5(std::to_string(dept))}, {"DESCRIP", "DEPT"}});
  }
  sections.push_back({{"CATEG", "2"}, {"NUMBR", Pad5("1")}, {"DESCRIP", "CASH"}});
  MakeTable(d + "/Trsum100.dbf", defs, sections);

  std::vector<Row> tables;
  auto table = [&](const std::string& name, int id) {
    tables.push_back({{"ID", std::to_string(id)},
                      {"NAME", name},
                      {"POSX", std::to_string(id % 100 * 10)},
                      {"SIZEX", "40"},
                      {"SIZEY", "40"}});
  };
  for (int t = 0; t < shop.opt.terminals; ++t) {
    table(TableA(t), TableAId(t));
    table(TableB(t), TableBId(t));
  }
  table(kWriterTable, kWriterTableId);
  MakeTable(d + "/TABLE100.DBF", Defs("tTable"), tables);
  for (int t = 0; t < shop.opt.terminals; ++t) {
    // Indexing the map creates the entry, so the check also visits a table that never gets an
    // acknowledged order. The writer's table is not entered, because its expected state comes from
    // WriterExpectations.
    shop.ledger.tables[TableA(t)];
    shop.ledger.tables[TableB(t)];
  }

  TableDataSet printers;
  printers.SetDatabaseName(d);
  printers.SetTableName("PRNTPORT.DBF");
  printers.Open();
  for (int p = 0; p < kPrinters; ++p) {
    printers.Append();
    printers.FieldByName("FILENAME").SetAsString(PrinterName(p));
    printers.FieldByName("PORTDESC").SetAsString("Kitchen " + std::to_string(p + 1));
    // The first printer gets "100001", the second "100002".
    printers.FieldByName("PORTID").SetAsString("100" + std::string(2, '0') + std::to_string(p + 1));
    printers.Post();
  }
  printers.Close();

  // The shop's store is loaded at every start, before the server goes online: its tables are
  // checked (indexes cut short by a kill rebuilt) before any terminal or check reads them.
  {
    std::ofstream preload(d + "/PreLoad.txt", std::ios::binary | std::ios::trunc);
    preload << kStore << "\r\n";
  }

  TableDataSet next;
  next.SetDatabaseName(d);
  next.SetTableName("NEXTRANS.DBF");
  next.Open();
  next.First();
  // The baseline for the counter check, which compares how far NUMBER has moved since this point
  // with the numbers acknowledged.
  shop.start_number = next.FieldByName("NUMBER").AsInteger();
  next.Close();
}

// Gathers faults without stopping at the first, prints them, copies them to the ledger and returns
// how many there were. `when` labels the report; `final` adds the docket checks, which hold only
// once the day is over.
int CheckInvariants(Shop& shop, const std::string& when, bool final) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  auto fault = [&](const std::string& text) { found.push_back(when + ": " + text); };
  const std::string& d = shop.data;

  // An update file the server had claimed ("~kv-" before its name) when it was killed is merged
  // again by the restarted server: the checks look at the tables once that merge is over
  // (bounded; a claim still there then is reported below as a table in use).
  const auto claims_left = [&d] {
    for (const auto& entry : fs::directory_iterator(d)) {
      if (entry.path().filename().string().rfind("~kv-", 0) == 0) return true;
    }
    return false;
  };
  // At most 300 rounds of 100 ms, 30 seconds in all. The wait comes before the ledger lock is
  // taken, so threads that need the ledger are not held up by it.
  for (int waited_ms = 0; claims_left() && waited_ms < 30000; waited_ms += 100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // The writer's effects, which count like the terminals'.
  std::vector<int64_t> writer_numbers;
  int writer_lost = 0;
  std::map<std::string, SectionSums> writer_sections;
  TableState writer_table;
  std::set<std::string> writer_lines;
  std::string writer_summary;
  if (g_writer != nullptr) {
    WriterExpectations(g_writer, shop, &writer_numbers, &writer_lost, &writer_sections,
                       &writer_table, &writer_lines, &writer_summary);
  }

  // Held until the function returns, so what is compared with the files cannot change under
  // another holder of this lock.
  std::lock_guard lock(shop.ledger.mu);
  Ledger& L = shop.ledger;
  // An exception ends the remaining comparisons in this block and is reported as one fault; the
  // dockets, DbCheck and the readers below still run.
  try {
    // Suspended lines by table, from the file.
    std::map<std::string, std::multiset<std::string>> lines;
    std::map<std::string, Money> sums;
    {
      TableDataSet s;
      OpenShared(s, d, "SUSP_100.DBF");
      for (s.First(); !s.Eof(); s.Next()) {
        std::string name = Trimmed(s.FieldByName("NAME").AsString());
        if (name.empty() || s.FieldByName("ID").AsInteger() >= 9990) continue;
        lines[name].insert(Trimmed(s.FieldByName("DESCR").AsString()));
        // Two at 7.50 with 10 percent discount give 13.50, stored as 135000. Each line is rounded
        // before it is added.
        Money v = ToMoney(s.FieldByName("QTY").AsFloat() * s.FieldByName("PRICE").AsFloat() *
                          (1 - s.FieldByName("DISCOUNT").AsFloat() / 100));
        sums[name] += v;
      }
    }
    TableDataSet t;
    OpenShared(t, d, "TABLE100.DBF");
    std::map<std::string, Money> values;
    for (t.First(); !t.Eof(); t.Next()) {
      values[Trimmed(t.FieldByName("NAME").AsString())] = ToMoney(t.FieldByName("VALUE").AsFloat());
    }
    t.Close();
    auto money = [](Money m) { return std::to_string(static_cast<double>(m) / 10000); };
    // Compares three things: the stored VALUE with the lines in the file, those lines with the
    // acknowledged ones, and their sum with the acknowledged value. A table whose state is not
    // certain is skipped altogether. A name missing from the file reads as value 0 with no lines.
    auto check_table = [&](const std::string& name, const TableState& st) {
      if (!st.certain) return;
      // VALUE has two decimals.
      if (std::llabs(values[name] - sums[name]) >= 50) {
        fault("table " + name + " VALUE " + money(values[name]) + " but its lines sum to " +
              money(sums[name]));
      }
      if (lines[name] != st.lines) {
        std::string want, got;
        for (const std::string& s : st.lines) want += s + " ";
        for (const std::string& s : lines[name]) got += s + " ";
        fault("table " + name + " holds lines [" + got + "], acknowledged [" + want + "]");
      }
      if (std::llabs(sums[name] - st.value) >= 50) {
        fault("table " + name + " lines sum to " + money(sums[name]) + ", acknowledged " +
              money(st.value));
      }
    };
    for (const auto& [name, st] : L.tables) check_table(name, st);
    if (g_writer != nullptr) check_table(kWriterTable, writer_table);

    // Summary counters: acknowledged <= stored <= acknowledged + unanswered, every period alike.
    std::map<std::string, SectionSums> expected = L.sections;
    for (const auto& [key, sums] : writer_sections) {
      for (int f = 0; f < kFamilies; ++f) {
        expected[key].acked[f] += sums.acked[f];
        expected[key].maybe[f] += sums.maybe[f];
      }
    }
    TableDataSet ts;
    OpenShared(ts, d, "Trsum100.dbf");
    std::map<std::string, int> records;
    for (ts.First(); !ts.Eof(); ts.Next()) {
      std::string key = ts.FieldByName("CATEG").AsString() + ts.FieldByName("NUMBR").AsString();
      // Brings the key to exactly six characters, the width PrepareFolder uses, whatever blanks
      // the two field texts carry.
      key.resize(6, ' ');
      // Counted before the lookup and once per record, so that a section stored twice shows up
      // below.
      ++records[key];
      auto it = expected.find(key);
      if (it == expected.end()) continue;
      for (int f = 0; f < kFamilies; ++f) {
        for (const char* period : {"YTD", "MTD", "WTD", "YES"}) {
          std::string field = std::string(kFamilyPrefix[f]) + period;
          Money v = ToMoney(ts.FieldByName(field).AsFloat());
          // With 120.00 acknowledged and 15.00 unanswered, anything from 120.00 to 135.00 passes,
          // because an unanswered request may or may not have been booked.
          if (v < it->second.acked[f] || v > it->second.acked[f] + it->second.maybe[f]) {
            fault("summary " + key + " " + field + " = " + money(v) + ", acknowledged " +
                  money(it->second.acked[f]) + " (+ " + money(it->second.maybe[f]) +
                  " unanswered)");
          }
        }
      }
    }
    ts.Close();
    for (const auto& [key, sums] : expected) {
      bool acked = false;
      for (Money m : sums.acked) acked = acked || m != 0;
      // A section with an acknowledged amount must exist exactly once. One with only unanswered
      // amounts may be missing, but not doubled.
      if (records[key] > 1 || (acked && records[key] != 1)) {
        fault("summary section '" + key + "' has " + std::to_string(records[key]) + " records");
      }
    }

    // Transaction numbers: unique, and the counter moved by exactly the numbers handed out.
    std::vector<int64_t> numbers = L.numbers;
    numbers.insert(numbers.end(), writer_numbers.begin(), writer_numbers.end());
    // Sorting puts equal numbers next to each other for the loop below and leaves the highest at
    // the back for the comparison with the counter.
    std::sort(numbers.begin(), numbers.end());
    for (size_t i = 1; i < numbers.size(); ++i) {
      if (numbers[i] == numbers[i - 1]) {
        fault("transaction number " + std::to_string(numbers[i]) + " handed out twice");
      }
    }
    TableDataSet nt;
    OpenShared(nt, d, "NEXTRANS.DBF");
    nt.First();
    int64_t counter = nt.FieldByName("NUMBER").AsInteger();
    nt.Close();
    const int64_t handed = counter - shop.start_number;
    const int64_t acked = static_cast<int64_t>(numbers.size());
    const int64_t lost = L.lost_numbers + writer_lost;
    // From 1000 to 1012 is 12 handed out; with 10 acknowledged and 3 unanswered, 10 to 13 are
    // accepted.
    if (handed < acked || handed > acked + lost) {
      fault("transaction counter at " + std::to_string(handed) + " after " + std::to_string(acked) +
            " numbers acknowledged and " + std::to_string(lost) + " unanswered");
    }
    if (!numbers.empty() && numbers.back() > counter) {
      fault("number " + std::to_string(numbers.back()) + " above the counter " +
            std::to_string(counter));
    }

    // Sale lines of the second program.
    if (g_writer != nullptr) {
      std::map<std::string, int> seen;
      TableDataSet pl;
      OpenShared(pl, d, "POSLINE.DBF");
      for (pl.First(); !pl.Eof(); pl.Next()) ++seen[Trimmed(pl.FieldByName("CODE").AsString())];
      pl.Close();
      for (const std::string& code : writer_lines) {
        // A code that is not in the file reads as 0, so lost and doubled lines are both reported.
        if (seen[code] != 1) {
          fault("sale line " + code + " found " + std::to_string(seen[code]) + " times");
        }
      }
    }
  } catch (const std::exception& e) {
    fault(std::string("reading the tables failed: ") + e.what());
  }

  // Earlier in the day an acknowledged docket may still be waiting for its printer.
  if (final) {
    for (const auto& [tag, job] : L.jobs) {
      if (job.printed > 1)
        fault("docket " + tag + " printed " + std::to_string(job.printed) + " times");
      if (job.acked && job.printed == 0) fault("docket " + tag + " acknowledged but never printed");
    }
  }

  // Every table whole and every index sound.
  int tables_checked = 0, indexes_checked = 0;
  for (const auto& entry : fs::directory_iterator(d)) {
    std::string name = entry.path().filename().string();
    // The length test must come first: for a shorter name the subtraction would wrap and substr
    // would throw.
    if (name.size() < 4 || UpperCase(name.substr(name.size() - 4)) != ".DBF") continue;
    if (UpperCase(name).find(".OLD.") != std::string::npos) continue;
    std::vector<std::string> indexes;
    for (const IndexDefinition& def : TableIndexDefinitions(name)) {
      // Only index files that are present are passed on, so an absent one is not reported here.
      if (FileExistsCi(d + "/" + def.file)) indexes.push_back(def.file);
    }
    DbCheck::Report r = DbCheck::Check(entry.path().string(), indexes);
    ++tables_checked;
    indexes_checked += static_cast<int>(indexes.size());
    if (!r.Sound()) fault("dbcheck " + name + ":\n" + r.Text());
  }
  std::string readers_line;
  if (!shop.opt.readers.empty()) {
    // The quotes keep a path with blanks in one word, and error output joins the text so that a
    // fault can show it.
    std::string cmd = shop.opt.python + " '" + shop.opt.readers + "' '" + d + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    int rc = p != nullptr ? ::pclose(p) : -1;
    // Exit status 3 counts as readers not installed and is no fault. A pipe that could not be
    // opened leaves -1 and is reported by the next branch.
    if (rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 3) {
      out = "not installed, tables not read by them\n";
    } else if (rc != 0) {
      fault("independent readers: " + out);
    }
    readers_line = out.substr(0, out.find('\n'));
  }
  // Sound tables are those checked less the faults whose text contains "dbcheck": 20 checked with
  // 2 such faults prints 18. The wording of the DbCheck fault above is therefore part of this
  // count.
  std::printf("check %s: %zu violations; %d tables, %d indexes sound%s%s%s\n", when.c_str(),
              found.size(),
              tables_checked - static_cast<int>(std::count_if(found.begin(), found.end(),
                                                              [](const std::string& f) {
                                                                return f.find("dbcheck") !=
                                                                       std::string::npos;
                                                              })),
              indexes_checked, readers_line.empty() ? "" : "; readers: ", readers_line.c_str(),
              writer_summary.empty() ? "" : ("; " + writer_summary).c_str());
  for (const std::string& f : found) {
    std::printf("  VIOLATION %s\n", f.c_str());
    // The ledger's list stops growing here at 200 entries, while the printed lines and the
    // returned count stay complete.
    if (L.violations.size() < 200) L.violations.push_back(f);
  }
  std::fflush(stdout);
  return static_cast<int>(found.size());
}

}  // namespace kelvane::shopday
