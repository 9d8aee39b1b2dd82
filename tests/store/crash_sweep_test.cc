// Changes of many records cut short by a crash: a child process loads store 100, makes one
// change (SUSPEND of a large sale, TRANSFER, CLEAR, BISTRO ADD, TRSUM MANY) and ends itself
// right after its k-th file write, for k swept over the whole change. The store is then loaded
// again (which takes back what the journal records) and must show exactly the state before the
// change or exactly the state after it: the table records agreeing with their lines, no sale
// mixed with another, no journal left. A child that finished its change must show the state after.
//
// The sweep here takes every write near both ends and a stride in between; KELVANE_CRASH_SWEEP=full
// (scripts/crash-sweep) takes every k.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "platform/osfile.h"
#include "store_fixture.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

std::string Line(std::initializer_list<std::string> fields) {
  std::string line;
  for (const std::string& f : fields) line += (line.empty() ? "" : S) + f;
  return line;
}
std::string Cmd(const std::string& service, std::initializer_list<std::string> fields) {
  std::string line = service + S + "100";
  for (const std::string& f : fields) line += S + f;
  return line;
}

// A sale line of table `name` (the SUSPEND layout: NAME, ID, CLERK, TIME, DATE, MENU, CODE,
// DESCR, QTY, PRICE).
std::string SaleLine(const std::string& name, const std::string& id, const std::string& code,
                     const std::string& price) {
  return Line({name, id, "7", "1200", "18/12/26", "M1", code, "ITEM " + code, "1", price});
}
Row SuspRow(const std::string& name, const std::string& id, const std::string& code,
            const std::string& price) {
  return {{"NAME", name}, {"ID", id},      {"CODE", code}, {"DESCR", "ITEM " + code},
          {"QTY", "1"},   {"PRICE", price}};
}

struct SweepCase {
  std::string name;
  std::function<void(const TempDir&)> make;  // the tables, before the store's first load
  Lines in_child;                            // requests before the change (not counted)
  Lines change;                              // the change: one request of one or more lines
  Lines before_has, after_has;               // texts the two states must hold
};

class CrashSweepTest : public StoreFolderTest {
 protected:
  Lines AskLines(const Lines& lines) {
    TRxTx rx("store test", false);
    rx.SetRequestLines(lines);
    rx.BeginRequest();
    std::string service = UpperCase(lines[0].substr(0, lines[0].find(S)));
    if (service == "TRSUM") store_->Net_Trsum(rx);
    if (service == "TABLE") store_->Net_Table(rx);
    return rx.ReplyLines();
  }
  void Unload() { store_->SetDataPath(dir_.path()); }

  // The folder's files (the status log's folder left alone) copied to or from `other`.
  void CopyFiles(const std::string& from, const std::string& to) {
    for (const auto& e : fs::directory_iterator(to)) {
      if (e.is_regular_file()) fs::remove(e.path());
    }
    for (const auto& e : fs::directory_iterator(from)) {
      if (e.is_regular_file()) fs::copy_file(e.path(), fs::path(to) / e.path().filename());
    }
  }

  // What a terminal and an independent reader see of the store: the table records, the live
  // sale lines (sorted: slots move), the transaction summary through its index and its counters,
  // and any journal left behind.
  Lines State() {
    Lines out;
    EXPECT_EQ(AskLines({Cmd("TABLE", {"INIT"})}).back().substr(0, 8), "STAT" + S + "OK" + S);
    for (const Row& r : Rows(dir_ / "TABLE100.DBF")) {
      out.push_back("table " + r.at("NAME") + "[" + r.at("STAT") + "]" + r.at("TERMINAL") + "=" +
                    r.at("VALUE"));
    }
    Lines lines;
    for (const Row& r : Rows(dir_ / "SUSP_100.DBF")) {
      if (!r.at("NAME").empty()) lines.push_back("line " + r.at("NAME") + ":" + r.at("CODE"));
    }
    std::sort(lines.begin(), lines.end());
    out.insert(out.end(), lines.begin(), lines.end());
    if (fs::exists(dir_ / "Trsum100.dbf")) {
      Lines all = AskLines({Cmd("TRSUM", {"ALL"})});
      all.pop_back();  // the time
      out.insert(out.end(), all.begin(), all.end());
      for (const Row& r : Rows(dir_ / "Trsum100.dbf")) {
        out.push_back("sum " + r.at("CATEG") + r.at("NUMBR") + " Q=" + r.at("QYTD") +
                      " D=" + r.at("DYTD"));
      }
    }
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      std::string ext = UpperCase(e.path().extension().string());
      if (ext == ".UND") out.push_back("journal " + e.path().filename().string());
    }
    Unload();
    return out;
  }

  // Runs the change in a child process that ends after `k` writes (k < 0: never). Returns the
  // child's exit status; `writes` gets the writes of the change when it ran through.
  int RunChild(const SweepCase& c, int64_t k, uint64_t* writes = nullptr) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      for (const std::string& l : c.in_child) AskLines({l});
      uint64_t first = WritesSoFar();
      CrashAfterWrites(k);
      Lines reply = AskLines(c.change);
      CrashAfterWrites(-1);
      uint64_t n = WritesSoFar() - first;
      bool ok = !reply.empty() && reply.back().rfind("STAT" + S + "OK" + S, 0) == 0;
      if (::write(pipefd[1], &n, sizeof n) != sizeof n) ::_exit(3);
      ::_exit(ok ? 0 : 2);
    }
    ::close(pipefd[1]);
    uint64_t n = 0;
    if (::read(pipefd[0], &n, sizeof n) == sizeof n && writes != nullptr) *writes = n;
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void Sweep(const SweepCase& c) {
    SCOPED_TRACE(c.name);
    c.make(dir_);
    // The first load makes the store's other tables and indexes; the folder as it stands then is
    // where every run starts.
    AskLines({Cmd("TABLE", {"INIT"})});
    Unload();
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (UpperCase(e.path().filename().string()) == "SUSP_100.DBF") BlankGone(e.path());
    }
    TempDir pristine;
    CopyFiles(dir_.path(), pristine.path());

    const Lines before = State();
    CopyFiles(pristine.path(), dir_.path());
    uint64_t total = 0;
    ASSERT_EQ(RunChild(c, -1, &total), 0);
    const Lines after = State();
    ASSERT_NE(before, after);
    for (const std::string& t : c.before_has) {
      EXPECT_NE(std::find(before.begin(), before.end(), t), before.end()) << t;
    }
    for (const std::string& t : c.after_has) {
      EXPECT_NE(std::find(after.begin(), after.end(), t), after.end()) << t;
    }
    ASSERT_GT(total, 10u);

    std::set<int64_t> ks;
    const char* mode = std::getenv("KELVANE_CRASH_SWEEP");
    if (mode != nullptr && std::string(mode) == "full") {
      for (int64_t k = 1; k <= static_cast<int64_t>(total); ++k) ks.insert(k);
    } else {
      const int64_t n = static_cast<int64_t>(total);
      for (int64_t k = 1; k <= std::min<int64_t>(n, 6); ++k) ks.insert(k);
      for (int64_t k = std::max<int64_t>(1, n - 5); k <= n; ++k) ks.insert(k);
      const int64_t stride = std::max<int64_t>(1, n / 14);
      for (int64_t k = 7; k < n; k += stride) ks.insert(k);
    }
    int old_seen = 0, new_seen = 0;
    for (int64_t k : ks) {
      CopyFiles(pristine.path(), dir_.path());
      int status = RunChild(c, k);
      ASSERT_TRUE(status == kWriteCrashExitCode || status == 0)
          << "k=" << k << " status " << status;
      Lines now = State();
      if (now == before && status != 0) {
        ++old_seen;
      } else if (now == after) {
        ++new_seen;
      } else {
        ADD_FAILURE() << "k=" << k << " of " << total << ": neither the state before nor after";
        Lines diff_b, diff_a;
        std::set_symmetric_difference(now.begin(), now.end(), before.begin(), before.end(),
                                      std::back_inserter(diff_b));
        for (size_t i = 0; i < std::min<size_t>(diff_b.size(), 8); ++i) {
          ADD_FAILURE() << "  differs from before: " << diff_b[i];
        }
        return;
      }
    }
    // The sweep reached both: crashes early take the change back, the last ones may keep it.
    EXPECT_GT(old_seen, 0);
    RecordProperty(c.name + "_writes", static_cast<int>(total));
  }

  // Lines of table "GONE" become free slots (NAME empty) that the change may reuse.
  static void BlankGone(const fs::path& path) {
    TableDataSet ds;
    ds.SetDatabaseName(path.parent_path().string());
    ds.SetTableName(path.filename().string());
    ds.SetTranslateASCII(false);
    ds.Open();
    for (ds.First(); !ds.Eof(); ds.Next()) {
      if (Trim(ds.FieldByName("NAME").AsString()) != "GONE") continue;
      ds.Edit();
      ds.FieldByName("NAME").SetAsString("");
      ds.Post();
    }
    ds.Close();
  }
};

// BIGT holds sale S1 (S1 lines at 1.25) mixed in the file with T2's lines and free slots; T2 and
// T3 are parked tables.
void SaleTables(const TempDir& dir, int s1, int t2, int t3) {
  std::vector<Row> lines;
  for (int i = 0; i < s1; ++i) {
    lines.push_back(SuspRow("BIGT", "1", "S1-" + std::to_string(i), "1.25"));
    if (i % 12 == 0) lines.push_back(SuspRow("GONE", "9", "G-" + std::to_string(i), "1"));
    if (i % 10 == 0 && i / 10 < t2) {
      lines.push_back(SuspRow("T2", "2", "T2-" + std::to_string(i / 10), "3"));
    }
  }
  for (int i = 0; i < t3; ++i) lines.push_back(SuspRow("T3", "3", "T3-" + std::to_string(i), "2"));
  MakeTable(dir / "SUSP_100.DBF", Required("tSuspend"), lines);
  auto money = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return std::string(text);
  };
  MakeTable(dir / "TABLE100.DBF", Required("tTable"),
            {{{"ID", "1"},
              {"NAME", "BIGT"},
              {"STAT", "B"},
              {"TERMINAL", "T01"},
              {"VALUE", money(s1 * 1.25)}},
             {{"ID", "2"}, {"NAME", "T2"}, {"STAT", "U"}, {"VALUE", money(t2 * 3.0)}},
             {{"ID", "3"}, {"NAME", "T3"}, {"STAT", "U"}, {"VALUE", money(t3 * 2.0)}}});
}

Lines SaleRequest(const std::string& command, const std::string& prefix, int n,
                  const std::string& price) {
  Lines request{command};
  for (int i = 0; i < n; ++i) {
    request.push_back(SaleLine("BIGT", "1", prefix + std::to_string(i), price));
  }
  return request;
}

TEST_F(CrashSweepTest, SuspendOfALargerSaleIsWholeOrNotThere) {
  Sweep({"SUSPEND",
         [](const TempDir& d) { SaleTables(d, 120, 10, 0); },
         {Cmd("TABLE", {"INIT"})},
         SaleRequest(Cmd("TABLE", {"SUSPEND", "BIGT", "2026-12-18 12:00:00", "0"}), "S2-", 200,
                     "2.5"),
         // Released by the load, the acknowledged sale S1 still on the table.
         {"table BIGT[]T01=150", "line BIGT:S1-119", "table T2[U]=30"},
         {"table BIGT[U]=500", "line BIGT:S2-199", "table T2[U]=30"}});
}

TEST_F(CrashSweepTest, TransferMovesEveryLineOrNone) {
  Sweep({"TRANSFER",
         [](const TempDir& d) { SaleTables(d, 150, 0, 20); },
         {Cmd("TABLE", {"INIT"}), Cmd("TABLE", {"HOLD", "BIGT", "T3"})},
         {Cmd("TABLE", {"TRANSFER", "BIGT", "T3"})},
         {"table BIGT[]T01=187.5", "line BIGT:S1-0", "table T3[U]=40"},
         {"table BIGT[]=0", "line T3:S1-0", "line T3:T3-19", "table T3[U]=227.5"}});
}

TEST_F(CrashSweepTest, ClearFreesEveryLineOrNone) {
  Sweep({"CLEAR",
         [](const TempDir& d) { SaleTables(d, 100, 10, 0); },
         {Cmd("TABLE", {"INIT"})},
         {Cmd("TABLE", {"CLEAR", "BIGT", "0"})},
         {"table BIGT[]T01=125", "line BIGT:S1-99"},
         {"table BIGT[]=0", "table T2[U]=30"}});
}

TEST_F(CrashSweepTest, BistroAddIsWholeOrNotThere) {
  Sweep({"BISTRO ADD",
         [](const TempDir& d) { SaleTables(d, 60, 10, 0); },
         {Cmd("TABLE", {"INIT"})},
         SaleRequest(Cmd("TABLE", {"BISTRO", "ADD", "BIGT", "LAST", "1"}), "B-", 90, "2"),
         {"table BIGT[]T01=75", "line BIGT:S1-59"},
         {"table BIGT[K]=255", "line BIGT:S1-59", "line BIGT:B-89"}});
}

TEST_F(CrashSweepTest, TrsumManyIsWholeOrNotThere) {
  Sweep({"MANY",
         [](const TempDir& d) {
           std::vector<std::string> defs = Required("tTrSum");
           defs.push_back("ACTIVE;L;1;0");
           for (const char* family : {"Q", "D", "GST", "DISCD", "SALEQ"}) {
             for (const char* period : {"YTD", "MTD", "WTD", "YES"}) {
               defs.push_back(std::string(family) + period + ";N;16;4");
             }
           }
           std::vector<Row> rows;
           for (int i = 1; i <= 30; ++i) {
             rows.push_back({{"CATEG", "1"},
                             {"NUMBR", PadLeft(std::to_string(i), 5)},
                             {"DESCRIP", "DEPT " + std::to_string(i)},
                             {"QYTD", "1"}});
           }
           MakeTable(d / "Trsum100.dbf", defs, rows);
           SaleTables(d, 1, 0, 0);
         },
         {Cmd("TABLE", {"INIT"})},
         [] {
           Lines request{Cmd("TRSUM", {"MANY"}), "DATA"};
           for (int i = 1; i <= 40; ++i) {
             request.push_back(Line({"1", std::to_string(i), "", "2", "7.50"}));
           }
           request.push_back(S + "DATA");
           return request;
         }(),
         {"sum 130 Q=1 D=0", "1" + S + "   30" + S + "DEPT 30"},
         {"sum 130 Q=3 D=7.5", "sum 140 Q=2 D=7.5", "1" + S + "   40" + S}});
}

}  // namespace
}  // namespace kelvane
