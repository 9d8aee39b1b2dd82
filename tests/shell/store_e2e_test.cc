// Stores through the running program: a new data folder whose first TABLE request makes the
// store's tables and indexes (read back by independent readers after a REINDEX through the
// wire), and the start-up with its pre-load list and housekeeping.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "data/catalogue.h"
#include "dbf/dbcheck.h"
#include "platform/dbfdate.h"
#include "platform/filenames.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"
#include "store/store_names.h"
#include "support/child.h"
#include "support/files.h"
#include "support/run_command.h"
#include "support/tables.h"
#include "support/temp_dir.h"
#include "support/terminal.h"
#include "support/test_server.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
const std::string S = "\xA6";

// The tests folder of the source tree. A cached compile may name this file relative to the build
// folder, which holds the test program's folder.
std::string TestsFolder() {
  fs::path file(__FILE__);
  if (file.is_relative()) file = fs::canonical("/proc/self/exe").parent_path().parent_path() / file;
  return fs::weakly_canonical(file).parent_path().parent_path().string();
}
const std::string kTests = TestsFolder();

std::vector<std::string> Required(std::string_view key) {
  std::vector<std::string> defs;
  for (std::string_view d : FindCatalogueEntry(key)->required) defs.emplace_back(d);
  for (std::string_view d : CreationFields(key)) defs.emplace_back(d);
  return defs;
}

class StoreProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    Child create = Spawn(
        {KELVANE_SERVER_BIN, "--create", "--data", data_.path(), "--config-dir", config_.path()});
    ReadLines(create.out, 1000);
    ::close(create.out);
    ASSERT_EQ(0, Wait(create.pid));
  }
  // Starts the server; its standard error goes to `err_`.
  void Start() {
    std::string cmd = std::string("exec '") + KELVANE_SERVER_BIN + "' --data '" + data_.path() +
                      "' --config-dir '" + config_.path() + "'" + TestServerOptionsText() + " 2>'" +
                      err_ + "'";
    srv_ = Spawn({"/bin/sh", "-c", cmd});
    std::string banner = ReadLines(srv_.out, 1, 60000);
    port_ = std::atoi(NumberAfter(banner, "request port ").c_str());
    broadcast_port_ = std::atoi(NumberAfter(banner, "broadcast port ").c_str());
    ASSERT_GT(port_, 0) << banner;
  }
  void Stop() {
    if (srv_.pid <= 0) return;
    ::kill(srv_.pid, SIGTERM);
    EXPECT_EQ(0, Wait(srv_.pid));
    ::close(srv_.out);
    srv_.pid = -1;
  }
  void TearDown() override { Stop(); }
  std::string Ask(const std::string& line) {
    Terminal t(port_);
    if (!t.connected()) return {};
    t.Send(line + "\r\n");
    return t.ReadAll(60000ms);
  }
  std::string Log() {
    std::string text;
    for (const std::string& name : FindFiles(data_ / "Debug", "STATUS-*.TXT")) {
      text += ReadFileText(data_ / ("Debug/" + name));
    }
    return text;
  }

  TempDir data_, config_;
  std::string err_ = data_ / "stderr.txt";
  Child srv_;
  int port_ = 0;
  int broadcast_port_ = 0;
};

TEST_F(StoreProgram, FirstRequestMakesANewStoreWhoseFilesOtherReadersOpen) {
  Start();
  EXPECT_EQ(Ask("TABLE" + S + "100" + S + "LOCK"), "STAT" + S + "Unknown Command - \"LOCK\"\r\n");
  for (const char* file : {"TABLE100.DBF", "SUSP_100.DBF", "Trsum100.dbf", "CLERK100.DBF",
                           "PLU__100.DBF", "PLU__100.DBT", "PLUSA100.DBF", "PluSub100.DBF"}) {
    EXPECT_TRUE(FileExistsCi(data_ / file)) << file;
  }

  // Items written by another program, then every index rebuilt on a terminal's REINDEX.
  TableDataSet plu;
  plu.SetDatabaseName(data_.path());
  plu.SetTableName("PLU__100.DBF");
  plu.SetLockProtocol(LockProtocol::ClipLock);
  plu.Open();
  for (auto [num, caption] : {std::pair{"  42", "Latte"}, {"7", "Tea"}, {"100", "Scone"}}) {
    plu.Append();
    plu.FieldByName("PLU_NUM").SetAsString(num);
    plu.FieldByName("CAPTION").SetAsString(caption);
    plu.MemoSave("NOTES", caption, std::strlen(caption));
    plu.Post();
  }
  plu.Close();
  std::string reindex = Ask("REINDEX");
  for (const std::string& line :
       {"PROGRESS" + S + "Reindex Store : 100\r\n", "PROGRESS" + S + "\tTRSUM100.DBF\r\n",
        "PROGRESS" + S + "\tPLU__100.DBF\r\n", "PROGRESS" + S + "\tPLUSA100.DBF\r\n"}) {
    EXPECT_NE(reindex.find(line), std::string::npos) << line << reindex;
  }
  EXPECT_LT(reindex.find("Reindex Store : 100"), reindex.find("\tTRSUM100.DBF"));
  EXPECT_LT(reindex.find("\tTRSUM100.DBF"), reindex.find("\tPLU__100.DBF"));
  EXPECT_LT(reindex.find("\tPLU__100.DBF"), reindex.find("\tPLUSA100.DBF"));
  EXPECT_NE(reindex.find("STAT" + S + "OK" + S), std::string::npos) << reindex;

  // A terminal's DBF APPEND to the store's summary keeps both of its index files current.
  std::string block;
  for (const std::string& l :
       {"DBF" + S + "APPEND" + S + "TRSUM100", std::string("DATA"),
        "CATEG" + S + "NUMBR" + S + "DESCRIP", "1" + S + "   42" + S + "TIPS", S + "DATA"}) {
    block += l + "\r\n";
  }
  std::string appended = Ask("B" + S + std::to_string(block.size()) + S + "C\r\n" + block);
  EXPECT_NE(appended.find("STAT" + S + "OK" + S), std::string::npos) << appended;
  Stop();
  DbCheck::Report summary = DbCheck::Check(data_ / "Trsum100.dbf", {"TRNUM100", "TRNAM100"});
  EXPECT_TRUE(summary.Sound()) << summary.Text();

  const std::string python = "/usr/bin/python3 '" + kTests + "/dbf/compat_check.py' ";
  const std::string perl = "/usr/bin/perl '" + kTests + "/dbf/ntx_walk.pl' ";
  if (RunCommand(python + "probe", nullptr) != 0 || RunCommand(perl + "probe", nullptr) != 0) {
    std::string why;
    RunCommand(python + "probe 2>&1; " + perl + "probe 2>&1", &why);
    GTEST_SKIP() << "the independent readers (python3-dbf, dbfread, XBase::Index) are missing "
                 << why;
  }
  for (const char* table : {"TABLE100.DBF", "SUSP_100.DBF", "Trsum100.dbf", "CLERK100.DBF",
                            "PLU__100.DBF", "PLUSA100.DBF", "PluSub100.DBF"}) {
    std::string out;
    EXPECT_EQ(RunCommand(python + "dump '" + data_ / table + "' 2>&1", &out), 0) << table << out;
    EXPECT_NE(out.find("reader dbf"), std::string::npos) << out;
  }
  // Record 1 is the blank item the first pack left in the empty table.
  struct {
    std::string index, entries;
  } walks[] = {
      {"PLNML100.NTX", "|1\n100|4\n42|2\n7|3\n"},
      {"PLNUL100.NTX", "|1\n" + PadLeft("7", 16) + "|3\n" + PadLeft("42", 16) + "|2\n" +
                           PadLeft("100", 16) + "|4\n"},
      {"CAPTN100.NTX", "|1\nLATTE|2\nSCONE|4\nTEA|3\n"},
  };
  for (const auto& w : walks) {
    std::string out;
    EXPECT_EQ(RunCommand(perl + "C '" + data_ / w.index + "' 2>&1", &out), 0) << out;
    EXPECT_EQ(out, w.entries) << w.index;
  }
  for (const StoreIndexedTable& t : StoreIndexTable()) {
    for (const auto& index : t.indexes) {
      std::string out;
      std::string file = StoreFileName(index.file, "100");
      EXPECT_EQ(RunCommand(perl + "C '" + data_ / file + "' 2>&1", &out), 0) << file << out;
      size_t entries = std::count(out.begin(), out.end(), '\n');
      // PLU: three items and the blank one; TRSUM: its blank section and the appended one.
      size_t expected = t.table == "PLU__100.DBF" ? 4u : t.table == "TRSUM100.DBF" ? 2u : 1u;
      EXPECT_EQ(entries, expected) << file << out;
    }
  }
}

TEST_F(StoreProgram, StartPreLoadsListedStoresAndClearsOldFiles) {
  // storlist.dbf names three stores; two have PLU tables, and one of those is of an old layout
  // without its memo file, so it cannot be loaded.
  MakeTable(data_ / "STORLIST.DBF", {"STORENUM;C;3;0", "DIAL2;C;40;0"},
            {{{"STORENUM", "001"}}, {{"STORENUM", "002"}}, {{"STORENUM", "003"}}});
  Lines old_plu;
  for (const std::string& d : Required("tPLU__")) {
    if (!IsMemoFieldDef(d)) old_plu.push_back(d);
  }
  MakeTable(data_ / "plu__001.dbf", old_plu, {});
  fs::create_directories(data_ / "Table");
  fs::create_directories(data_ / "Print");
  MakeTable(data_ / "PLU__002.DBF", Required("tPLU__"), {});
  std::ofstream(data_ / "Table/SUS_12.DBF") << "x";
  auto touch = [&](const std::string& name, std::chrono::hours age) {
    std::string path = data_ / ("Print/" + name);
    std::ofstream(path) << "x";
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  };
  touch("LPT1.L01", std::chrono::hours(48));
  touch("LPT1.L02", std::chrono::hours(1));
  DateTime now = Now();
  int64_t today = DbfDate::ToJulian(now.year, now.month, now.day);
  const std::string kept = DbfDate::ToDbfText(today - 30) + ".PLG";
  const std::string gone = DbfDate::ToDbfText(today - 31) + ".PLG";
  touch(kept, std::chrono::hours(0));
  touch(gone, std::chrono::hours(0));
  touch("20160101.PLG", std::chrono::hours(0));

  Start();
  // Pre-loaded before the server went online.
  EXPECT_TRUE(FileExistsCi(data_ / "TABLE002.DBF"));
  EXPECT_FALSE(FileExistsCi(data_ / "TABLE003.DBF"));
  EXPECT_FALSE(FileExistsCi(data_ / "Table/SUS_12.DBF"));
  EXPECT_FALSE(FileExistsCi(data_ / "Print/LPT1.L01"));
  EXPECT_TRUE(FileExistsCi(data_ / "Print/LPT1.L02"));
  EXPECT_TRUE(FileExistsCi(data_ / ("Print/" + kept)));
  EXPECT_FALSE(FileExistsCi(data_ / ("Print/" + gone)));
  EXPECT_FALSE(FileExistsCi(data_ / "Print/20160101.PLG"));

  // The server went on without store 001; each request for it tries again.
  const std::string failure = "File \"PLU__001.DBT\" not found!\r\nWill not load store 001";
  EXPECT_EQ(Ask("TABLE" + S + "001" + S + "ALL" + S + "0"), "STAT" + S + failure + "\r\n");
  EXPECT_EQ(Ask("TABLE" + S + "002" + S + "LOCK"), "STAT" + S + "Unknown Command - \"LOCK\"\r\n");
  Stop();

  std::string log = Log();
  EXPECT_NE(log.find("Deleted 1 old suspend file(s).\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Deleted 1 file(s) for printer LPT1..\r\n"), std::string::npos) << log;
  const std::string box =
      "* * E R R O R * *\r\n" + failure + "\r\nPlease fix and restart the server.";
  EXPECT_NE(log.find(box), std::string::npos) << log;
  EXPECT_NE(ReadFileText(err_).find("Sorry: " + box), std::string::npos) << ReadFileText(err_);
}

TEST_F(StoreProgram, PluUpdateDroppedByAnotherProgramReachesTheTerminalsOnce) {
  MakeTable(data_ / "PLU__100.DBF", Required("tPLU__"),
            {{{"PLU_NUM", "A1"}, {"CAPTION", "Alpha"}, {"NOTES", "old A1"}},
             {{"PLU_NUM", "C3"}, {"CAPTION", "Gamma"}},
             {{"PLU_NUM", "D4"}, {"CAPTION", "Delta"}, {"NOTES", "keep me"}}});
  std::ofstream(data_ / "PreLoad.txt") << "100\r\n";
  Start();
  Terminal terminal(broadcast_port_);
  ASSERT_TRUE(terminal.connected());
  // The terminal is registered by the time a request sent after it has been answered.
  std::this_thread::sleep_for(300ms);
  ASSERT_NE(Ask("NOW").find("STAT" + S + "OK"), std::string::npos);

  // The back office writes the update table and its memo file elsewhere and moves them in.
  TempDir staging;
  pid_t writer = ::fork();
  if (writer == 0) {
    MakeTable(staging / "PLUPD100.DBF",
              {"PLU_NUM;C;16;0", "CAPTION;C;50;0", "COST;N;11;4", "NOTES;M;10;0"},
              {{{"PLU_NUM", "A1"}, {"CAPTION", "Alpha 2"}, {"COST", "2.5"}, {"NOTES", "new A1"}},
               {{"PLU_NUM", "C3"}, {"CAPTION", "!OLD"}},
               {{"PLU_NUM", "D4"}, {"CAPTION", "Delta 2"}},
               {{"PLU_NUM", "F6"}, {"CAPTION", "Phi"}, {"COST", "0.25"}, {"NOTES", "six"}}});
    std::error_code ec;
    fs::rename(staging / "PLUPD100.DBT", data_ / "PLUPD100.DBT", ec);
    fs::rename(staging / "PLUPD100.DBF", data_ / "PLUPD100.DBF", ec);
    ::_exit(ec ? 1 : 0);
  }
  ASSERT_EQ(0, Wait(writer));
  // A table that arrives is seen by one turn and taken by the next, once it stayed unchanged
  // for an interval: within three intervals of its arrival.
  const auto moved = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor(
      [&] {
        return !FileExistsCi(data_ / "PLUPD100.DBF") && !FileExistsCi(data_ / "PLUPD100.DBT");
      },
      4000ms));
  std::string line = terminal.ReadBytes(20, 4000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - moved, 4000ms);
  EXPECT_EQ(line, "STORE" + S + "100" + S + "PLU_MANY\r\n");
  // Exactly once: nothing follows in the next turns.
  EXPECT_EQ(terminal.ReadAll(1500ms), "");
  Stop();

  Lines items;
  for (const Row& r : Rows(data_ / "PLU__100.DBF")) {
    items.push_back(r.at("PLU_NUM") + "|" + r.at("CAPTION") + "|" + r.at("COST") + "|" +
                    r.at("NOTES") + "|" + std::to_string(r.at("LASTCHANGE").size()));
  }
  EXPECT_EQ(items,
            (Lines{"A1|Alpha 2|2.5|new A1|13", "D4|Delta 2|0|keep me|13", "F6|Phi|0.25|six|13"}));
  std::vector<std::string> indexes;
  for (const StoreIndexedTable& t : StoreIndexTable()) {
    if (t.table != "PLU__100.DBF") continue;
    for (const auto& index : t.indexes) {
      std::string file = StoreFileName(index.file, "100");
      indexes.push_back(file.substr(0, file.find('.')));
    }
  }
  ASSERT_EQ(indexes.size(), 8u);
  DbCheck::Report report = DbCheck::Check(data_ / "PLU__100.DBF", indexes);
  EXPECT_TRUE(report.Sound()) << report.Text();

  const std::string python = "/usr/bin/python3 '" + kTests + "/dbf/compat_check.py' ";
  if (RunCommand(python + "probe", nullptr) != 0) {
    GTEST_SKIP() << "the independent readers (python3-dbf, dbfread) are missing";
  }
  std::string out;
  ASSERT_EQ(RunCommand(python + "dump '" + data_ / "PLU__100.DBF" + "' 2>&1", &out), 0) << out;
  size_t second = out.find("reader dbf\n");
  ASSERT_EQ(out.rfind("reader dbfread\n", 0), 0u) << out;
  ASSERT_NE(second, std::string::npos) << out;
  // Both readers see the same records: the three live items, then the deleted one.
  EXPECT_EQ(out.substr(std::string("reader dbfread\n").size(),
                       second - std::string("reader dbfread\n").size()),
            out.substr(second + std::string("reader dbf\n").size()));
  // Records in file order (CAPTION is the first field, PLU_NUM further on), the deleted one last.
  for (const char* text : {"L|Alpha 2|", "|A1|", "|new A1\n", "L|Delta 2|", "|D4|", "|keep me\n",
                           "L|Phi|", "|F6|", "|six\n", "D|Gamma|"}) {
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  }
}

}  // namespace
}  // namespace kelvane
