// The general data module: a new data folder, the start-up check that leaves a sound folder alone,
// reindexes when an index is missing and rebuilds an index that lost an entry, the completions,
// the reindex with its failure text, the progress thinning, and the shop-wide counters.

#include "data/srvdm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/catalogue.h"
#include "dbf/dbftable.h"
#include "dbf/ntxindex.h"
#include "platform/filenames.h"
#include "server/net/rxtx.h"
#include "server/status_log.h"
#include "support/connected_context.h"
#include "support/tables.h"
#include "support/temp_dir.h"
#include "support/terminal.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Collects every progress line shown while it lives.
class ProgressLines {
 public:
  ProgressLines() {
    TRxTx::SetProgressDisplay([this](std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  ~ProgressLines() { TRxTx::SetProgressDisplay(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool Has(const std::string& line) {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Every file of the folder with its time of last change.
std::map<std::string, fs::file_time_type> Stamps(const std::string& dir) {
  std::map<std::string, fs::file_time_type> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().filename().string()] = e.last_write_time();
  }
  return out;
}

// The program-wide status log, written into a folder of its own while it lives.
class StatusLines {
 public:
  StatusLines() { StatusLog::Instance().SetDataPath(dir_.path()); }
  ~StatusLines() {
    StatusLog::Instance().Close();
    StatusLog::Instance().SetDataPath("");
  }
  std::string Text() const {
    std::ifstream in(StatusLog::Instance().FileName(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }

 private:
  TempDir dir_;
};

uint32_t RecordCount(const std::string& path) {
  DbfTable t;
  t.Open(ResolvePath(path), true, false);
  return t.RecordCount();
}

class SrvDMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBackupOfferPending(false);
    TSrvDM maker;
    CreateDataFolder(dir_.path(), maker);
  }
  void TearDown() override { SetBackupOfferPending(true); }

  std::string P(const std::string& name) const { return dir_ / name; }

  // A module pointed at the folder, as a start of the server makes it.
  std::unique_ptr<TSrvDM> Module() {
    auto dm = std::make_unique<TSrvDM>();
    dm->SetDataPath(dir_.path(), dir_.path());
    return dm;
  }

  TempDir dir_;
};

TEST_F(SrvDMTest, NewFolderHasEveryTableIndexAndCounterRecord) {
  for (const GeneralTable& t : GeneralTables()) {
    if (t.key == "tLaybyHed" || FindCatalogueEntry(t.key) != nullptr) {
      EXPECT_TRUE(FileExistsCi(P(std::string(t.file)))) << t.file;
    }
  }
  for (const GeneralTable& t : DebtorsTables()) EXPECT_TRUE(FileExistsCi(P(std::string(t.file))));
  for (std::string_view f : GeneralIndexFiles()) EXPECT_TRUE(FileExistsCi(P(std::string(f)))) << f;
  EXPECT_EQ(1u, RecordCount(P("NEXTRANS.DBF")));
  // A table packed empty by the reindex keeps one blank record.
  EXPECT_EQ(1u, RecordCount(P("SERIALS.DBF")));
}

TEST_F(SrvDMTest, SoundFolderIsLeftAloneAndMissingIndexReindexesAll) {
  auto before = Stamps(dir_.path());
  {
    ProgressLines progress;
    Module()->CheckGeneralTables();
    EXPECT_FALSE(progress.Has("Reindex General Data"));
  }
  EXPECT_EQ(before, Stamps(dir_.path()));

  fs::remove(P("WPOSMENU.NTX"));
  ProgressLines progress;
  Module()->CheckGeneralTables();
  EXPECT_TRUE(progress.Has("Reindex General Data"));
  for (const GeneralIndexedTable& t : GeneralIndexTable()) {
    EXPECT_TRUE(progress.Has(std::string(t.table))) << t.table;
  }
  EXPECT_TRUE(FileExistsCi(P("WPOSMENU.NTX")));
}

TEST_F(SrvDMTest, IndexesOfAnAbsentTableAreNotMissing) {
  for (const char* f : {"LAYBYHED.DBF", "LYBDATE1.NTX", "LYBNUMHD.NTX"}) fs::remove(P(f));
  StatusLines log;
  ProgressLines progress;
  Module()->CheckGeneralTables();
  EXPECT_FALSE(progress.Has("Reindex General Data"));
  EXPECT_TRUE(log.Has("No LAYBYHED.DBF in " + dir_.path() + ": its index files are not looked for"))
      << log.Text();
}

TEST_F(SrvDMTest, IndexLeftBehindByAKilledAppendIsRebuiltAtStart) {
  {  // a writer killed after its record, before its index updates
    DbfTable t;
    t.Open(ResolvePath(P("POSLINE.DBF")), true, true);
    t.BlankRecord();
    t.SetRaw(t.FieldOf("TRSNUM"), "T-42");
    t.AppendRecord();
  }
  const auto menu_index = fs::last_write_time(P("WPOSMENU.NTX"));
  StatusLines log;
  ProgressLines progress;
  Module()->CheckGeneralTables();
  EXPECT_FALSE(progress.Has("Reindex General Data"));  // only what disagrees is rebuilt
  EXPECT_TRUE(
      log.Has("Index POSNUMLN.NTX of POSLINE.DBF does not agree with its table "
              "(record 2 has no entry for its key); it was rebuilt"))
      << log.Text();
  EXPECT_EQ(menu_index, fs::last_write_time(P("WPOSMENU.NTX")));

  DbfTable t;
  t.Open(ResolvePath(P("POSLINE.DBF")), true, false);
  auto index = NtxIndex::Open(t, "POSNUMLN.NTX");
  EXPECT_EQ(2u, index->Seek("T-42"));
}

TEST_F(SrvDMTest, NewFolderKeepsAnInterruptedSetupRebuild) {
  // A rebuild of POSSETUP.DBF cut short in its swap: the old files moved aside, the complete new
  // table not yet under the table's name.
  TempDir fresh;
  MakeTable(fresh / "POSSETUP.old.dbf", {"ROOMCHGPTH;C;30;0"}, {});
  MakeTable(fresh / "POSSETUP.new.dbf", {"ROOMCHGPTH;C;30;0", "EXTRA;C;4;0"},
            {{{"ROOMCHGPTH", "rebuilt"}}});
  TSrvDM maker;
  CreateDataFolder(fresh.path(), maker);
  std::vector<Row> rows = Rows(fresh / "POSSETUP.DBF");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("rebuilt", rows[0].at("ROOMCHGPTH"));
  EXPECT_FALSE(FileExistsCi(fresh / "POSSETUP.new.dbf"));
}

TEST_F(SrvDMTest, ReindexSendsOneHundredPercentLinePerTable) {
  ProgressLines progress;
  EXPECT_EQ("", Module()->ReindexGeneralData(nullptr));
  std::map<std::string, int> full;  // table -> its 100% lines
  const std::string prefix = "+\xA6Processing ";
  for (const std::string& line : progress.lines()) {
    if (line.rfind(prefix, 0) == 0 && line.size() > 5 && line.substr(line.size() - 5) == " 100%") {
      ++full[line.substr(prefix.size(), line.size() - prefix.size() - 5)];
    }
  }
  for (const GeneralIndexedTable& t : GeneralIndexTable()) {
    if (!FileExistsCi(P(std::string(t.table)))) continue;
    EXPECT_EQ(1, full[std::string(t.table)]) << t.table;
  }
  EXPECT_EQ(1, full["TRACKER.DBF"]);
}

// Progress belongs to the job that makes it: while a REINDEX waits for the reindex lock (its
// first line already sent), other jobs borrowing the working dataset report to their own
// terminal, or to none, never to the REINDEX terminal.
TEST_F(SrvDMTest, ProgressOfABorrowedWorkDatasetGoesToItsOwnJobOnly) {
  MakeTable(P("LOADTEST.DBF"), {"CODE;C;8;0"}, {{{"CODE", "A"}}, {{"CODE", "B"}}});
  auto dm = Module();
  ConnectedContext reindexer("reindexer"), loader("loader");
  auto build = [&](TRxTx* requester) {
    TSrvDM::WorkLease work = dm->BorrowWork(requester);
    work->Close();
    work->SetDatabaseName(dir_.path());
    work->SetTableName("LOADTEST.DBF");
    work->Open();
    work->CreateIndex("LOADTEST.NTX", "", false, true, "", "CODE");
    work->Close();
  };
  std::string early;
  std::string error = "not run";
  {
    std::unique_lock reindex_lock(ReindexLock());
    std::thread reindex([&] { error = dm->ReindexGeneralData(&reindexer.rx()); });
    early = reindexer.Received("Reindex General Data\r\n");
    build(&loader.rx());
    build(nullptr);  // a store load: no terminal of its own
    reindex_lock.unlock();
    reindex.join();
  }
  EXPECT_EQ("", error);
  const std::string mine = loader.Received();
  const std::string theirs = early + reindexer.Received();
  EXPECT_NE(std::string::npos, theirs.find("PROGRESS\xA6Reindex General Data\r\n")) << theirs;
  EXPECT_NE(std::string::npos, theirs.find("PROGRESS\xA6+\xA6Processing POSLINE.DBF 100%\r\n"))
      << theirs;
  EXPECT_EQ(std::string::npos, theirs.find("LOADTEST")) << theirs;
  EXPECT_NE(std::string::npos, mine.find("PROGRESS\xA6+\xA6Processing LOADTEST.DBF 100%\r\n"))
      << mine;
  EXPECT_EQ(std::string::npos, mine.find("POSLINE")) << mine;
}

// A stop of the server: a reindex waiting for the reindex lock does not begin, and the running
// one ends at its next table; the tables it did not reach are left as they were.
TEST_F(SrvDMTest, StopEndsWaitingAndRunningReindexesBetweenTables) {
  auto dm = Module();
  ConnectedContext running("running");
  auto before = Stamps(dir_.path());
  std::string running_error, queued_error;
  {
    std::unique_lock path_lock(DataPathLock());  // the running reindex waits at its first table
    auto first = std::async(std::launch::async,
                            [&] { return dm->ReindexGeneralData(&running.rx()); });
    EXPECT_TRUE(WaitFor([] { return DataPathLock().Waiters() == 1; }));
    auto queued =
        std::async(std::launch::async, [&] { return dm->ReindexGeneralData(nullptr); });
    EXPECT_TRUE(WaitFor([] { return ReindexLock().Waiters() == 1; }));
    StopLongJobs();
    // It ends while the running reindex still waits: it never had the lock.
    EXPECT_EQ(std::future_status::ready, queued.wait_for(std::chrono::seconds(10)));
    path_lock.unlock();
    running_error = first.get();
    queued_error = queued.get();
  }
  ResumeLongJobs();
  EXPECT_EQ("The server is shutting down", queued_error);
  EXPECT_EQ("The server is shutting down", running_error);
  // The first table was rebuilt whole; the others were not touched.
  const std::string seen = running.Received();
  EXPECT_NE(std::string::npos, seen.find("PROGRESS\xA6+\xA6Processing POSLINE.DBF 100%")) << seen;
  EXPECT_EQ(std::string::npos, seen.find("POSHEAD")) << seen;
  auto after = Stamps(dir_.path());
  EXPECT_NE(before.at("POSNUMLN.NTX"), after.at("POSNUMLN.NTX"));
  for (const char* later : {"POSHEAD.DBF", "POSNUMHD.NTX", "WPOSMENU.NTX", "TRAKNUM.NTX"}) {
    EXPECT_EQ(before.at(later), after.at(later)) << later;
  }
  EXPECT_EQ("", dm->ReindexGeneralData(nullptr));  // and after the stop is called off, all
}

TEST_F(SrvDMTest, ReportsWithFiveRecordsGainDateToDate) {
  for (auto [count, expected] : {std::pair{4u, 4u}, {5u, 6u}, {6u, 6u}}) {
    fs::remove(P("REPORTS.DBF"));
    std::vector<Row> rows(count, Row{{"RNAME", "Daily"}});
    std::vector<std::string> defs = {"RNAME;C;30;0"};
    for (std::string_view d : FindCatalogueEntry("tReports")->required) defs.emplace_back(d);
    MakeTable(P("REPORTS.DBF"), defs, rows);
    Module()->CheckGeneralTables();
    std::vector<Row> after = Rows(P("REPORTS.DBF"));
    ASSERT_EQ(expected, after.size()) << count;
    EXPECT_EQ(count == 5 ? "Date To Date" : "Daily", after.back().at("RNAME")) << count;
  }
}

TEST_F(SrvDMTest, ReindexRightAlignsLaybyNumbersAndPacks) {
  fs::remove(P("LAYBYHED.DBF"));
  MakeTable(P("LAYBYHED.DBF"), {"NUMBER;C;12;0", "CUSTOMER;C;16;0", "INVDATE;D;8;0"},
            {{{"NUMBER", "12"}}, {{"NUMBER", "       34"}}, {{"NUMBER", "1234567890"}}});
  {
    TableDataSet ds;  // one record marked deleted: gone after the reindex
    ds.SetDatabaseName(dir_.path());
    ds.SetTableName("LAYBYHED.DBF");
    ds.Open();
    ds.Append();
    ds.FieldByName("NUMBER").SetAsString("99");
    ds.Post();
    ds.Delete();
    ds.Close();
  }
  EXPECT_EQ("", Module()->ReindexGeneralData(nullptr));

  DbfTable t;
  t.Open(ResolvePath(P("LAYBYHED.DBF")), true, false);
  ASSERT_EQ(3u, t.RecordCount());
  std::vector<std::string> numbers;
  for (uint32_t r = 1; r <= 3; ++r) {
    t.ReadRecord(r);
    numbers.emplace_back(t.GetRaw(*t.FindField("NUMBER")));
  }
  EXPECT_EQ((std::vector<std::string>{"       12   ", "       34   ", "1234567890  "}), numbers);
}

TEST_F(SrvDMTest, ReindexFailureNamesTheTableAndLeavesLaterOnesAlone) {
  fs::remove(P("DEBTORS.DBF"));
  MakeTable(P("DEBTORS.DBF"), {"SHRTNAME;C;16;0"}, {});  // no ACCOUNTNUM for ACCTNUM.NTX
  auto before = Stamps(dir_.path());
  std::string error = Module()->ReindexGeneralData(nullptr);
  EXPECT_EQ(0u,
            error.rfind("Failed to re-build index of table \"DEBTORS.DBF\". Error message: \"", 0))
      << error;
  EXPECT_EQ('"', error.back());
  auto after = Stamps(dir_.path());
  for (const char* later : {"INVNUMLN.NTX", "INVNUMHD.NTX", "WPOSMENU.NTX", "DbtPrice.NTX"}) {
    EXPECT_EQ(before.at(later), after.at(later)) << later;
  }
}

TEST(WorkProgress, OneLineASecondAndOneHundredPercentPerFile) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  std::vector<std::string> lines;
  WorkProgress progress([&](const std::string& l) { lines.push_back(l); }, [&] { return now; });
  struct Step {
    int ms;            // time of the report
    const char* file;  // "" for Finish
    int code, current, total;
    const char* line;  // expected, or "" for none
  } steps[] = {
      {0, "T.DBF", -1, 6, 256, "+\xA6Processing T.DBF 0%"},  // start of an operation: 0%
      {100, "T.DBF", 6, 64, 0, ""},                          // within the second: dropped
      {1200, "T.DBF", 6, 128, 0, "+\xA6Processing T.DBF 50%"},
      {2400, "T.DBF", 6, 129, 0, ""},  // steps are looked at every 64th
      {2500, "T.DBF", 6, 192, 0, "+\xA6Processing T.DBF 75%"},
      {2600, "T.DBF", 6, 256, 0, ""},  // the last step: 100% once the file is done
      {2601, "T.DBF", 0, 0, 0, ""},    // end of the operation
      {4000, "T.DBF", -1, 1, 10, "+\xA6Processing T.DBF 0%"},  // the next index of the file
      {4001, "T.DBF", 1, 10, 0, ""},
      {4002, "", 0, 0, 0, "+\xA6Processing T.DBF 100%"},  // the file is done
      {4003, "", 0, 0, 0, ""},                            // and only once
      {4004, "U.DBF", -1, 1, 10, ""},                     // the next file, too soon for 0%
      {4005, "U.DBF", 1, 10, 0, ""},
      {4006, "V.DBF", -1, 1, 0, "+\xA6Processing U.DBF 100%"},  // another file: U is done
      {5000, "V.DBF", 1, 0, 0, ""},                             // nothing to count
      {5001, "", 0, 0, 0, ""},
  };
  for (const Step& s : steps) {
    now = steady_clock::time_point(milliseconds(s.ms));
    size_t had = lines.size();
    if (*s.file == 0) {
      progress.Finish();
    } else {
      progress.Report(s.file, s.code, s.current, s.total);
    }
    if (*s.line == 0) {
      EXPECT_EQ(had, lines.size()) << "at " << s.ms;
    } else {
      ASSERT_EQ(had + 1, lines.size()) << "at " << s.ms;
      EXPECT_EQ(s.line, lines.back());
    }
  }
}

std::vector<std::string> Ask(TSrvDM& dm, const std::string& line) {
  TRxTx rx("test", false);
  rx.SetRequestLines({line});
  rx.BeginRequest();
  NetGlobal(rx, dm);
  std::vector<std::string> reply = rx.ReplyLines();
  if (!reply.empty() && reply.back().rfind("STAT\xA6OK\xA6", 0) == 0) reply.back() = "OK";
  return reply;
}

void SetCounters(const std::string& dir, int64_t number, int64_t pizza) {
  TableDataSet ds;
  ds.SetDatabaseName(dir);
  ds.SetTableName("NEXTRANS.DBF");
  ds.Open();
  ds.First();
  ds.Edit();
  ds.FieldByName("NUMBER").SetAsInteger(number);
  ds.FieldByName("PIZZA").SetAsInteger(pizza);
  ds.Post();
  ds.Close();
}

TEST_F(SrvDMTest, GlobalHandsOutNumbersWithWrapAround) {
  auto dm = Module();
  struct Case {
    int64_t number, pizza;
    const char* request;
    std::vector<std::string> reply;
  } cases[] = {
      {41,
       7,
       "GLOBAL\xA6TRANS",
       {"NUMBER\xA6"
        "42",
        "OK"}},
      {41,
       7,
       "GLOBAL\xA6PIZZA",
       {"NUMBER\xA6"
        "8",
        "OK"}},
      {999999999,
       0,
       "GLOBAL\xA6TRANS",
       {"NUMBER\xA6"
        "0",
        "OK"}},
      {0,
       999,
       "GLOBAL\xA6PIZZA",
       {"NUMBER\xA6"
        "0",
        "OK"}},
      {1,
       1,
       "GLOBAL\xA6"
       "FOO",
       {"STAT\xA6"
        "fMain.Net_Global - GLOBAL\xA6"
        "FOO"}},
      {1,
       1,
       "GLOBAL",
       {"STAT\xA6"
        "fMain.Net_Global - Incomplete command : GLOBAL"}},
  };
  for (const Case& c : cases) {
    SetCounters(dir_.path(), c.number, c.pizza);
    EXPECT_EQ(c.reply, Ask(*dm, c.request)) << c.request;
  }
  SetCounters(dir_.path(), 41, 7);
  Ask(*dm, "GLOBAL\xA6TRANS");
  EXPECT_EQ("42", Rows(P("NEXTRANS.DBF")).at(0).at("NUMBER"));

  // A counters table without the field: the error comes back with its prefix.
  fs::remove(P("NEXTRANS.DBF"));
  MakeTable(P("NEXTRANS.DBF"), {"NUMBER;N;9;0"}, {{{"NUMBER", "5"}}});
  std::vector<std::string> reply = Ask(*dm, "GLOBAL\xA6PIZZA");
  ASSERT_EQ(1u, reply.size());
  EXPECT_EQ(0u, reply[0].rfind("STAT\xA6"
                               "fMain.Global_Pizza - ",
                               0))
      << reply[0];
  EXPECT_NE(std::string::npos, reply[0].find("PIZZA")) << reply[0];
  EXPECT_EQ((std::vector<std::string>{"NUMBER\xA6"
                                      "6",
                                      "OK"}),
            Ask(*dm, "GLOBAL\xA6TRANS"));
}

}  // namespace
}  // namespace kelvane
