// The PLU update broadcaster on store 100: PLUPD100.DBF with its memo file merged into
// PLU__100.DBF (fields by name, "!" deletions, records marked "#" passed over, empty memos left
// alone, LASTCHANGE stamped), the update table consumed only after a merge that ran through,
// the broadcast per marked store, the console texts, a writer that still holds the table, and
// the idle turn that looks at nothing but the folder's time.

#include <signal.h>

#include <filesystem>
#include <shared_mutex>

#include "dbf/dbcheck.h"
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
    std::shared_lock use(store_->UseLock());
    ASSERT_NE(store_->FindStore("100", nullptr), nullptr);
  }
  void TearDown() override {
    plu_.reset();
    loop_.Quit();
    loop_thread_.join();
    StoreFolderTest::TearDown();
  }
  void Turn() {
    loop_.Call([this] { plu_->Timer1Timer(); });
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
  Turn();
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
  // Nothing left to do: the next turn broadcasts nothing.
  Turn();
  EXPECT_EQ(Broadcasts(), Lines{});
}

TEST_F(PluUpdateTest, UpdatesThatAreNotMergedNow) {
  // Without its memo file the table is left alone.
  WriteUpdate({{{"PLU_NUM", "A1"}, {"CAPTION", "Alpha 2"}}});
  fs::remove(dir_ / "PLUPD100.DBT");
  Turn();
  EXPECT_TRUE(FileExistsCi(dir_ / "PLUPD100.DBF"));
  EXPECT_EQ(Broadcasts(), Lines{});
  fs::remove(dir_ / "PLUPD100.DBF");

  // LocalUpdates: consumed unmerged, the terminals still reload.
  local_updates_ = true;
  const Lines before = Items();
  WriteUpdate({{{"PLU_NUM", "A1"}, {"CAPTION", "Alpha 2"}}});
  Turn();
  EXPECT_EQ(Items(), before);
  EXPECT_FALSE(UpdateFilesThere());
  EXPECT_EQ(Broadcasts(), Lines{"STORE" + S + "100" + S + "PLU_MANY"});
}

TEST_F(PluUpdateTest, ATableItsWriterStillHoldsWaitsAndItsFailureIsReportedOnce) {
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
  const std::string error = "Error updating store 100 - ";
  EXPECT_EQ(plu_->Status().Get().update_label.rfind(error, 0), 0u)
      << plu_->Status().Get().update_label;
  EXPECT_EQ(plu_->Status().Get().panel, plu_->Status().Get().update_label);
  EXPECT_EQ(LogCount(error), 1) << Log();

  ::kill(writer.pid, SIGTERM);
  Wait(writer.pid);
  ::close(writer.out);
  Turn();
  EXPECT_EQ(Items().back(), "G7|Gamma 7|0|||" + kStamp);
  EXPECT_FALSE(UpdateFilesThere());
  EXPECT_EQ(Broadcasts(), Lines{"STORE" + S + "100" + S + "PLU_MANY"});
  ExpectIndexesSound();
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

TEST_F(PluUpdateTest, AnIdleTurnLooksAtTheFolderOnlyAndANewTableWakesATurn) {
  Turn();  // the first turn looks; the folder has not changed for a while after it
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  Turn();
  const int scans = loop_.Call([this] { return plu_->ScanCount(); });
  Turn();
  Turn();
  EXPECT_EQ(loop_.Call([this] { return plu_->ScanCount(); }), scans);

  // Started: a table moved into the folder is merged long before the fallback turn would come.
  loop_.Call([this] { plu_->Start(); });
  TempDir staging;
  WriteUpdate({{{"PLU_NUM", "H8"}, {"CAPTION", "Eta"}}}, staging.path());
  const auto start = std::chrono::steady_clock::now();
  fs::rename(staging / "PLUPD100.DBT", dir_ / "PLUPD100.DBT");
  fs::rename(staging / "PLUPD100.DBF", dir_ / "PLUPD100.DBF");
  ASSERT_TRUE(WaitFor([this] { return !UpdateFilesThere(); }, std::chrono::milliseconds(3000)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(Items().back(), "H8|Eta|0|||" + kStamp);
  EXPECT_TRUE(WaitFor([this] {
    std::lock_guard lock(mutex_);
    return !broadcasts_.empty();
  }));
  EXPECT_EQ(Broadcasts(), Lines{"STORE" + S + "100" + S + "PLU_MANY"});
}

}  // namespace
}  // namespace kelvane
