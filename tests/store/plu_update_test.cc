// The PLU update broadcaster on store 100: PLUPD100.DBF with its memo file merged into
// PLU__100.DBF (fields by name, "!" deletions, records marked "#" passed over, empty memos left
// alone, LASTCHANGE stamped), the update table consumed only after a merge that ran through,
// the broadcast per marked store, the console texts, a writer that still holds the table, and
// the idle turn that looks at nothing but the folder's time.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <shared_mutex>

#include "data/incoming.h"
#include "dbf/dbcheck.h"
#include "dbf/dbftable.h"
#include "store/ts_plu.h"
#include "store_fixture.h"
#include "support/child.h"
#include "support/terminal.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kPluIndexes = {"CAPTN100", "PSTCD100", "UPDFL100", "PLNUM100",
                                              "PLNML100", "PLNUL100", "RNDID100", "PLCHG100"};
// The layout of the update table: what the PLU table has, and EXTRA, which it has not.
const std::vector<std::string> kUpdateLayout = {"PLU_NUM;C;16;0", "CAPTION;C;50;0", "COST;N;11;4",
                                                "PSTATUS;C;2;0",  "EXTRA;C;10;0",   "NOTES;M;10;0"};

class PluUpdateTest : public StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    MakeTable(dir_ / "PLU__100.DBF", Required("tPLU__"),
              {{{"PLU_NUM", "A1"}, {"CAPTION", "Alpha"}, {"COST", "1"}, {"NOTES", "old A1"}},
               {{"PLU_NUM", "B2"}, {"CAPTION", "Beta held"}, {"PSTATUS", "#"}},
               {{"PLU_NUM", "C3"}, {"CAPTION", "Gamma"}},
               {{"PLU_NUM", "D4"}, {"CAPTION", "Delta"}, {"NOTES", "keep me"}}});
    store_->hooks().clock = [] { return DateTime{2016, 6, 21, 12, 0, 0, 0}; };
    store_->hooks().db_setting = [this](std::string_view key) {
      return key == "LocalUpdates" && local_updates_;
    };
    loop_thread_ = std::thread([this] { loop_.Run(); });
    TS_PLU::Hooks hooks;
    hooks.broadcast = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      broadcasts_.emplace_back(line);
    };
    plu_ = std::make_unique<TS_PLU>(loop_, *store_, hooks);
    // Time as the turns see it: each turn comes one interval after the previous one.
    Incoming().SetClock([this] { return now_.load(); });
    plu_->SetTickClock([this] { return now_.load(); });
    std::shared_lock use(store_->UseLock());
    ASSERT_NE(store_->FindStore("100", nullptr), nullptr);
  }
  void TearDown() override {
    Incoming().SetClock(nullptr);
    plu_.reset();
    loop_.Quit();
    loop_thread_.join();
    StoreFolderTest::TearDown();
  }
  // One timer turn, an interval after the previous one.
  void Turn() {
    now_ = now_.load() + std::chrono::milliseconds(ts_plu::kIntervalMs);
    loop_.Call([this] { plu_->Timer1Timer(); });
  }
  // A file written before is seen by one turn and taken by the next.
  void TurnsTaking() {
    Turn();
    Turn();
  }
  Lines Broadcasts() {
    std::lock_guard lock(mutex_);
    Lines out;
    out.swap(broadcasts_);
    return out;
  }
  void WriteUpdate(const std::vector<Row>& rows, const std::string& folder = "") {
    MakeTable((folder.empty() ? dir_.path() : folder) + "/PLUPD100.DBF", kUpdateLayout, rows);
  }
  bool UpdateFilesThere() {
    return FileExistsCi(dir_ / "PLUPD100.DBF") || FileExistsCi(dir_ / "PLUPD100.DBT");
  }
  // The update table under its own name or claimed by a turn that has not finished with it.
  bool UpdateFilesThereOrClaimed() {
    return UpdateFilesThere() || FileExistsCi(dir_ / "~kv-PLUPD100.DBF") ||
           FileExistsCi(dir_ / "~kv-PLUPD100.DBT");
  }
  // "PLU_NUM|CAPTION|COST|PSTATUS|NOTES|LASTCHANGE" of every live PLU record, in file order.
  Lines Items() {
    Lines out;
    for (const Row& r : Rows(dir_ / "PLU__100.DBF")) {
      out.push_back(r.at("PLU_NUM") + "|" + r.at("CAPTION") + "|" + r.at("COST") + "|" +
                    r.at("PSTATUS") + "|" + r.at("NOTES") + "|" + r.at("LASTCHANGE"));
    }
    return out;
  }
  void ExpectIndexesSound() {
    DbCheck::Report report = DbCheck::Check(dir_ / "PLU__100.DBF", kPluIndexes);
    EXPECT_TRUE(report.Sound()) << report.Text();
  }
  int LogCount(const std::string& text) {
    std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  EventLoop loop_;
  std::thread loop_thread_;
  std::unique_ptr<TS_PLU> plu_;
  bool local_updates_ = false;
  Lines broadcasts_;
  std::atomic<std::chrono::steady_clock::time_point> now_{};
};

const std::string kStamp = "2016062143200";

TEST_F(PluUpdateTest, UpdateTableIsMergedConsumedAndBroadcastOnce) {
  WriteUpdate({{{"PLU_NUM", "A1"}, {"CAPTION", "Alpha 2"}, {"COST", "2.5"}, {"NOTES", "new A1"}},
               {{"PLU_NUM", "  b2"}, {"CAPTION", "Beta"}, {"COST", "3"}},
               {{"PLU_NUM", "C3"}, {"CAPTION", "!OLD"}},
               {{"PLU_NUM", "ZZ"}, {"CAPTION", "!GONE"}},
               {{"PLU_NUM", "D4"}, {"CAPTION", "Delta 2"}, {"EXTRA", "ignored"}},
               {{"PLU_NUM", "E5"}, {"CAPTION", ""}, {"COST", "9"}},
               {{"PLU_NUM", "F6"}, {"CAPTION", "Phi"}, {"COST", "0.25"}, {"NOTES", "six"}}});
  TurnsTaking();
  EXPECT_EQ(Items(), (Lines{"A1|Alpha 2|2.5||new A1|" + kStamp, "B2|Beta held|0|#||",
                            "D4|Delta 2|0||keep me|" + kStamp, "b2|Beta|3|||" + kStamp,
                            "F6|Phi|0.25||six|" + kStamp}));
  ExpectIndexesSound();
  EXPECT_FALSE(UpdateFilesThere());
  EXPECT_EQ(Broadcasts(), Lines{"STORE" + S + "100" + S + "PLU_MANY"});
  TPluStatus::Texts texts = plu_->Status().Get();
  EXPECT_EQ(texts.panel, "PLU have been changed");
  EXPECT_EQ(texts.last_update, "Last update broadcast 12:00:00");
  EXPECT_EQ(texts.update_label, "");
  EXPECT_EQ(LogCount("PLUPD100.DBF, PLUPD100.DBT: 5 records merged into PLU__100.DBF"), 1) << Log();
  // Nothing left to do: the next turn broadcasts nothing.
  Turn();
  EXPECT_EQ(Broadcasts(), Lines{});
}

TEST_F(PluUpdateTest, UpdatesThatAreNotMergedNow) {
  // Without its memo file the table is left alone.
  WriteUpdate({{{"PLU_NUM", "A1"}, {"CAPTION", "Alpha 2"}}});
  fs::remove(dir_ / "PLUPD100.DBT");
  TurnsTaking();
  EXPECT_TRUE(FileExistsCi(dir_ / "PLUPD100.DBF"));
  EXPECT_EQ(Broadcasts(), Lines{});
  fs::remove(dir_ / "PLUPD100.DBF");

  // LocalUpdates: consumed unmerged, the terminals still reload.
  local_updates_ = true;
  const Lines before = Items();
  WriteUpdate({{{"PLU_NUM", "A1"}, {"CAPTION", "Alpha 2"}}});
  TurnsTaking();
  EXPECT_EQ(Items(), before);
  EXPECT_FALSE(UpdateFilesThere());
  EXPECT_EQ(Broadcasts(), Lines{"STORE" + S + "100" + S + "PLU_MANY"});
}

TEST_F(PluUpdateTest, ATableItsWriterStillHoldsWaitsUntilReleased) {
  WriteUpdate({{{"PLU_NUM", "G7"}, {"CAPTION", "Gamma 7"}}});
  // The back office still has the table open (shared), as a Clipper-compatible writer does.
  Child writer = Spawn({"/usr/bin/python3", "-c",
                        "import fcntl, sys\n"
                        "f = open(sys.argv[1], 'rb')\n"
                        "fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)\n"
                        "fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, 0x7FFFFFFF)\n"
                        "print('ready', flush=True)\n"
                        "import time\ntime.sleep(60)\n",
                        dir_ / "PLUPD100.DBF"});
  ASSERT_EQ(ReadLines(writer.out, 1), "ready\n");
  const Lines before = Items();
  for (int turn = 0; turn < 3; ++turn) Turn();
  EXPECT_EQ(Items(), before);
  EXPECT_TRUE(FileExistsCi(dir_ / "PLUPD100.DBF"));
  EXPECT_TRUE(FileExistsCi(dir_ / "PLUPD100.DBT"));
  EXPECT_EQ(Broadcasts(), Lines{});
  // A table its writer holds is no failure: it waits.
  EXPECT_EQ(plu_->Status().Get().update_label, "");
  EXPECT_EQ(LogCount("Error updating store"), 0) << Log();

  ::kill(writer.pid, SIGTERM);
  Wait(writer.pid);
  ::close(writer.out);
  Turn();
  EXPECT_EQ(Items().back(), "G7|Gamma 7|0|||" + kStamp);
  EXPECT_FALSE(UpdateFilesThere());
  EXPECT_EQ(Broadcasts(), Lines{"STORE" + S + "100" + S + "PLU_MANY"});
  ExpectIndexesSound();
}

// A one-item table renamed into place while a large one merges is not deleted with it: the
// merge deletes the table it claimed, and the new one is merged by the turns after.
TEST_F(PluUpdateTest, ATableArrivingDuringAMergeIsMergedByALaterTurn) {
  std::vector<Row> many;
  for (int i = 0; i < 300; ++i) {
    many.push_back(
        {{"PLU_NUM", "M" + std::to_string(i)}, {"CAPTION", "Many " + std::to_string(i)}});
  }
  WriteUpdate(many);
  TempDir staging;
  int arrivals = 0;
  store_->hooks().between_steps = [&](TAStore&, std::string_view job) {
    if (job != "merge" || arrivals++ > 0) return;
    WriteUpdate({{{"PLU_NUM", "399999"}, {"CAPTION", "Arrived late"}}}, staging.path());
    fs::rename(staging / "PLUPD100.DBT", dir_ / "PLUPD100.DBT");
    fs::rename(staging / "PLUPD100.DBF", dir_ / "PLUPD100.DBF");
  };
  TurnsTaking();
  ASSERT_EQ(arrivals > 0, true);
  EXPECT_EQ(Items().size(), 4u + 300u);
  EXPECT_EQ(LogCount("PLUPD100.DBF, PLUPD100.DBT: 300 records merged into PLU__100.DBF"), 1)
      << Log();
  ASSERT_TRUE(FileExistsCi(dir_ / "PLUPD100.DBF"));
  ASSERT_TRUE(FileExistsCi(dir_ / "PLUPD100.DBT"));
  EXPECT_EQ(Broadcasts(), Lines{"STORE" + S + "100" + S + "PLU_MANY"});

  TurnsTaking();
  EXPECT_EQ(Items().back(), "399999|Arrived late|0|||" + kStamp);
  EXPECT_FALSE(UpdateFilesThere());
  EXPECT_EQ(Broadcasts(), Lines{"STORE" + S + "100" + S + "PLU_MANY"});
  ExpectIndexesSound();
}

// A producer writes the update table in place, piece by piece, with no lock: nothing is merged
// or deleted while it writes, and once it stopped every item arrives. A table cut short (its
// header says more records than it holds) waits, and is set aside when it stays so.
TEST_F(PluUpdateTest, ATableWrittenInPlaceIsMergedWholeAndACutOneIsSetAside) {
  TempDir staging;
  std::vector<Row> rows;
  for (int i = 0; i < 400; ++i) {
    rows.push_back(
        {{"PLU_NUM", "W" + std::to_string(i)}, {"CAPTION", "Written " + std::to_string(i)}});
  }
  WriteUpdate(rows, staging.path());
  fs::copy_file(staging / "PLUPD100.DBT", dir_ / "PLUPD100.DBT");
  const std::string bytes = ReadFileText(staging / "PLUPD100.DBF");
  int fd = ::open((dir_ / "PLUPD100.DBF").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const size_t piece = bytes.size() / 8 + 1;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    ASSERT_EQ(::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    Turn();
    ASSERT_TRUE(FileExistsCi(dir_ / "PLUPD100.DBF"));
  }
  ::close(fd);
  EXPECT_EQ(Items().size(), 4u);
  EXPECT_EQ(Broadcasts(), Lines{});
  TurnsTaking();
  EXPECT_EQ(Items().size(), 404u);
  EXPECT_FALSE(UpdateFilesThere());
  EXPECT_EQ(LogCount("PLUPD100.DBF, PLUPD100.DBT: 400 records merged into PLU__100.DBF"), 1)
      << Log();

  // Cut short: 400 records said, 200 and a half there.
  WriteUpdate(rows);
  const std::string head = ReadFileText(dir_ / "PLUPD100.DBF").substr(0, 12);
  const uint64_t header = static_cast<uint8_t>(head[8]) | static_cast<uint8_t>(head[9]) << 8;
  const uint64_t record = static_cast<uint8_t>(head[10]) | static_cast<uint8_t>(head[11]) << 8;
  fs::resize_file(dir_ / "PLUPD100.DBF", header + 200 * record + record / 2);
  for (int turn = 0; turn < 5; ++turn) Turn();
  EXPECT_TRUE(FileExistsCi(dir_ / "PLUPD100.DBF"));
  EXPECT_EQ(Items().size(), 404u);
  now_ = now_.load() + TIncomingFiles::kInconsistentLimit;
  Turn();
  EXPECT_FALSE(UpdateFilesThere());
  EXPECT_EQ(LogCount("the header says 400 records, the file holds 200 and a part and stayed so; "
                     "set aside as PLUPD100.DBF.bad-"),
            1)
      << Log();
  EXPECT_EQ(Broadcasts(), (Lines{"STORE" + S + "100" + S + "PLU_MANY"}));  // the first merge's
}

TEST_F(PluUpdateTest, MarksOfTwoStoresInOneTurnReachBoth) {
  {
    std::shared_lock use(store_->UseLock());
    ASSERT_NE(store_->FindStore("200", nullptr), nullptr);
  }
  loop_.Call([this] {
    // Both marks come before the turn runs.
    plu_->MarkPluChange("100");
    plu_->MarkPluChange("200");
    plu_->MarkPluChange("100");
    plu_->CheckUpdates();
  });
  EXPECT_EQ(Broadcasts(),
            (Lines{"STORE" + S + "100" + S + "PLU_MANY", "STORE" + S + "200" + S + "PLU_MANY"}));
}

// A table whose record cannot be merged (a price too wide for the PLU table) ends its merge:
// what was written before it is broadcast once, the table is set aside with a line naming the
// record and the value, and no later turn tries it again. A number the table holds as something
// else is merged as 0 and said so.
TEST_F(PluUpdateTest, ABadValueSetsTheTableAsideOnceAndWhatWasWrittenIsBroadcast) {
  MakeTable(dir_ / "PLUPD100.DBF",
            {"PLU_NUM;C;16;0", "CAPTION;C;50;0", "PB1;N;15;3", "NOTES;M;10;0"},
            {{{"PLU_NUM", "C3"}, {"CAPTION", "Gamma 2"}},
             {{"PLU_NUM", "A1"}, {"CAPTION", "!A1"}},
             {{"PLU_NUM", "Z9"}, {"CAPTION", "Too dear"}, {"PB1", "1234567.5"}},
             {{"PLU_NUM", "Y8"}, {"CAPTION", "After"}}});
  {
    DbfTable t;
    t.Open(dir_ / "PLUPD100.DBF", false, true);
    t.ReadRecord(1);
    t.SetRaw(*t.FindField("PB1"), "ABC.XYZ");
    t.WriteRecord(1);
    t.Close();
  }
  for (int turn = 0; turn < 20; ++turn) Turn();
  EXPECT_EQ(Items(),
            (Lines{"B2|Beta held|0|#||", "C3|Gamma 2|0|||" + kStamp, "D4|Delta|0||keep me|"}));
  EXPECT_EQ(Broadcasts(), Lines{"STORE" + S + "100" + S + "PLU_MANY"});
  EXPECT_FALSE(UpdateFilesThere());
  EXPECT_EQ(LogCount("PLUPD100.DBF record 1: PB1 \"ABC.XYZ\" is not a number; merged as 0"), 1)
      << Log();
  EXPECT_EQ(LogCount("PLUPD100.DBF, PLUPD100.DBT: record 3: '1234567.5' does not fit field PB1 "
                     "(9,3); 2 records merged before it; set aside as PLUPD100.DBF.bad-"),
            1)
      << Log();
  EXPECT_EQ(LogCount("Error updating store"), 0) << Log();
  ExpectIndexesSound();
}

// A terminal holds the record lock of an item being updated: each try merges the items before
// it, broadcasts them and fails; the store is tried again after one interval, then two, four,
// eight... and the failure is logged once. Once the terminal lets go, the table goes through.
TEST_F(PluUpdateTest, ALockedItemBacksOffAndEachTryBroadcastsWhatItWrote) {
  WriteUpdate({{{"PLU_NUM", "A1"}, {"CAPTION", "Alpha 2"}},
               {{"PLU_NUM", "C3"}, {"CAPTION", "Gamma 2"}},
               {{"PLU_NUM", "D4"}, {"CAPTION", "Delta 2"}}});
  // A terminal's record lock on C3 (record 3) at the Clipper offset.
  Child terminal = Spawn({"/usr/bin/python3", "-c",
                          "import fcntl, sys, time\n"
                          "f = open(sys.argv[1], 'r+b')\n"
                          "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1000000003)\n"
                          "print('ready', flush=True)\n"
                          "time.sleep(60)\n",
                          dir_ / "PLU__100.DBF"});
  ASSERT_EQ(ReadLines(terminal.out, 1), "ready\n");
  TurnsTaking();  // the first try
  for (int turn = 0; turn < 30; ++turn) Turn();
  // Tries 1, 3, 7 and 15 turns after the first.
  EXPECT_EQ(Broadcasts(), Lines(5, "STORE" + S + "100" + S + "PLU_MANY"));
  EXPECT_EQ(LogCount("Error updating store 100 - PLUPD100.DBF record 2: Server Lock Failed in "
                     "PLU__100.DBF"),
            1)
      << Log();
  EXPECT_EQ(Items()[0], "A1|Alpha 2|0||old A1|" + kStamp);
  EXPECT_EQ(Items()[2], "C3|Gamma|0|||");

  ::kill(terminal.pid, SIGTERM);
  Wait(terminal.pid);
  ::close(terminal.out);
  for (int turn = 0; turn < 60 && UpdateFilesThereOrClaimed(); ++turn) Turn();
  EXPECT_FALSE(UpdateFilesThereOrClaimed());
  EXPECT_EQ(Items()[2], "C3|Gamma 2|0|||" + kStamp);
  EXPECT_EQ(Items()[3], "D4|Delta 2|0||keep me|" + kStamp);
  ExpectIndexesSound();
}

// Notices of terminals mark their stores only; the next turn broadcasts each marked store once,
// however many notices came.
TEST_F(PluUpdateTest, NoticesWaitForTheNextTurnAndGoOutOncePerStore) {
  {
    std::shared_lock use(store_->UseLock());
    ASSERT_NE(store_->FindStore("200", nullptr), nullptr);
  }
  plu_->SetInterval(600000);  // the timer does not come during the test
  loop_.Call([this] { plu_->Start(); });
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Ask("STORE" + S + "100" + S + "PLU" + S + "ONE" + S + std::to_string(i))
                  .back()
                  .rfind("STAT" + S + "OK", 0),
              0u);
  }
  Ask("STORE" + S + "200" + S + "PLU" + S + "ONE" + S + "7");
  loop_.Call([] {});  // whatever the notices posted to the loop has run
  EXPECT_EQ(Broadcasts(), Lines{});
  Turn();
  EXPECT_EQ(Broadcasts(),
            (Lines{"STORE" + S + "100" + S + "PLU_MANY", "STORE" + S + "200" + S + "PLU_MANY"}));
  Turn();
  EXPECT_EQ(Broadcasts(), Lines{});
}

TEST_F(PluUpdateTest, AnIdleTurnLooksAtTheFolderOnlyAndAWaitingTableKeepsTheTurnsLooking) {
  Turn();  // the first turn looks; the folder has not changed for a while after it
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  Turn();
  const int scans = loop_.Call([this] { return plu_->ScanCount(); });
  Turn();
  Turn();
  EXPECT_EQ(loop_.Call([this] { return plu_->ScanCount(); }), scans);

  // A table the first look saw is taken by the next turn, although the folder has not changed
  // since (its time is long past).
  WriteUpdate({{{"PLU_NUM", "H8"}, {"CAPTION", "Eta"}}});
  const timespec past[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.path().c_str(), past, 0), 0);
  Turn();
  EXPECT_TRUE(UpdateFilesThere());
  Turn();
  EXPECT_FALSE(UpdateFilesThere());
  EXPECT_EQ(Items().back(), "H8|Eta|0|||" + kStamp);
  EXPECT_EQ(Broadcasts(), Lines{"STORE" + S + "100" + S + "PLU_MANY"});
}

}  // namespace
}  // namespace kelvane
