// The long jobs on a store, a REINDEX and the merge of a PLU update table, stopped half-way at a
// step boundary while terminals ask the store, the shop-wide counter and the table list through
// the dispatcher on real loopback ports: every request is answered while the job waits, and the
// job's result is whole afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "data/srvdm.h"
#include "dbf/dbcheck.h"
#include "platform/event_loop.h"
#include "server/debug_config.h"
#include "server/srvmain.h"
#include "shell/reindex_all.h"
#include "store/store_fixture.h"
#include "data/incoming.h"
#include "store/ts_plu.h"
#include "support/terminal.h"

namespace kelvane {
namespace {

const std::vector<std::string> kPluIndexes = {"CAPTN100", "PSTCD100", "UPDFL100", "PLNUM100",
                                              "PLNML100", "PLNUL100", "RNDID100", "PLCHG100"};
const std::vector<std::string> kUpdateLayout = {"PLU_NUM;C;16;0", "CAPTION;C;50;0", "COST;N;11;4",
                                                "NOTES;M;10;0"};
// More update records than one merge step takes, whatever the step's time allows.
constexpr int kNewItems = 3 * ts_plu::kMergeStepItems;

class StoreStepsTest : public StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    MakeTable(dir_ / "NEXTRANS.DBF", Required("tNexTrans"), {{{"NUMBER", "41"}, {"PIZZA", "7"}}});
    store_->hooks().between_steps = [this](TAStore&, std::string_view job) {
      std::unique_lock lock(pause_mutex_);
      if (job != pause_job_ || paused_) return;  // the first boundary of the job only
      paused_ = true;
      pause_cv_.notify_all();
      pause_cv_.wait(lock, [this] { return go_; });
    };
    loop_thread_ = std::thread([this] { loop_.Run(); });
    TfSrvMainSettings settings;
    settings.request_port = 0;
    settings.broadcast_port = 0;
    settings.resolve_client_ip = false;
    main_ = std::make_unique<TfSrvMain>(loop_, config_, settings);
    main_->RegisterStoreServices(*store_);
    main_->RegisterService("GLOBAL", [this](TRxTx& rx) { NetGlobal(rx, *dm_); });
    main_->RegisterService("REINDEX",
                           [this](TRxTx& rx) { NetReindex(rx, *main_, *dm_, store_.get()); });
    TS_PLU::Hooks hooks;
    hooks.broadcast = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      broadcasts_.emplace_back(line);
    };
    plu_ = std::make_unique<TS_PLU>(loop_, *store_, hooks);
    main_->GoOnline();
    ASSERT_EQ(AskLines("TABLE" + S + "100" + S + "X"), Lines{UnknownReply("X")});  // loads it
  }
  void TearDown() override {
    Release();  // a failed test must not leave a job waiting
    main_->BeginShutdown();
    main_->GoOffline();
    plu_.reset();
    loop_.Quit();
    loop_thread_.join();
    main_.reset();
    StoreFolderTest::TearDown();
  }

  // The reply lines of one request, without a block header and with the time of "STAT¦OK¦<ms>"
  // left out. Empty when no reply came in time.
  Lines AskLines(const std::string& line, std::chrono::milliseconds limit = 20000ms) {
    Terminal t(main_->RequestPort());
    if (!t.connected()) return {};
    t.Send(line + "\r\n");
    std::string reply = t.ReadAll(limit);
    Lines out;
    for (size_t at = 0; at < reply.size();) {
      size_t eol = reply.find("\r\n", at);
      if (eol == std::string::npos) eol = reply.size();
      std::string l = reply.substr(at, eol - at);
      at = eol + 2;
      if (l.rfind("B" + S, 0) == 0) continue;
      if (l.rfind("STAT" + S + "OK" + S, 0) == 0) l = "STAT" + S + "OK";
      out.push_back(l);
    }
    return out;
  }
  // Stops the next run of `job` at its first step boundary, until Release.
  void StopAt(std::string_view job) {
    std::lock_guard lock(pause_mutex_);
    pause_job_ = job;
  }
  // True once the job waits there.
  bool WaitPaused() {
    std::unique_lock lock(pause_mutex_);
    return pause_cv_.wait_for(lock, 60s, [this] { return paused_; });
  }
  void Release() {
    std::lock_guard lock(pause_mutex_);
    go_ = true;
    pause_cv_.notify_all();
  }
  // What a terminal in the shop asks while the job waits: the table list and the summary
  // (store lock) and a transaction number (data-path lock).
  void ExpectServedWhilePaused(const Lines& summary) {
    Lines tables = AskLines("TABLE" + S + "100" + S + "ALL" + S + "0");
    EXPECT_EQ(tables.empty() ? "(no answer)" : tables.back(), "STAT" + S + "OK");
    EXPECT_EQ(AskLines("TRSUM" + S + "100" + S + "ALL"), summary);
    EXPECT_EQ(AskLines("GLOBAL" + S + "TRANS"), (Lines{"NUMBER" + S + "42", "STAT" + S + "OK"}));
  }
  static Lines SummaryReply(const Lines& sections) {
    Lines out = {"F" + S + "CATEG" + S + "NUMBR" + S + "DESCRIP", "DATA"};
    out.insert(out.end(), sections.begin(), sections.end());
    out.push_back(S + "DATA");
    out.push_back("STAT" + S + "OK");
    return out;
  }

  tConfig config_{dir_.path() + "/ServerConfig.ini"};
  EventLoop loop_;
  std::thread loop_thread_;
  std::unique_ptr<TfSrvMain> main_;
  std::unique_ptr<TS_PLU> plu_;
  Lines broadcasts_;
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;
  std::string pause_job_;
  bool paused_ = false, go_ = false;
};

TEST_F(StoreStepsTest, RequestsAreAnsweredBetweenTheTablesOfAReindex) {
  // The second record repeats the first section; the reindex deletes it.
  MakeTable(dir_ / "Trsum100.dbf", Required("tTrSum"),
            {{{"CATEG", "2"}, {"NUMBR", "    5"}, {"DESCRIP", "Eftpos"}},
             {{"CATEG", "2"}, {"NUMBR", "5"}, {"DESCRIP", "copy"}},
             {{"CATEG", "1"}, {"NUMBR", "   23"}, {"DESCRIP", "cash"}}});
  MakeTable(dir_ / "PLU__100.DBF", Required("tPLU__"),
            {{{"PLU_NUM", "7"}, {"CAPTION", "Tea"}}, {{"PLU_NUM", "  42"}, {"CAPTION", "Latte"}}});

  StopAt("reindex");
  Lines reindex;
  std::thread terminal([&] { reindex = AskLines("REINDEX", 120000ms); });
  ASSERT_TRUE(WaitPaused());
  // Stopped after the summary table: its sections are those of the rebuilt index, the repeat
  // gone; the PLU table is next.
  ExpectServedWhilePaused(
      SummaryReply({"1" + S + "   23" + S + "cash", "2" + S + "    5" + S + "Eftpos"}));
  Release();
  terminal.join();
  ASSERT_FALSE(reindex.empty());
  EXPECT_EQ(reindex.back(), "STAT" + S + "OK");
  EXPECT_NE(std::find(reindex.begin(), reindex.end(), "PROGRESS" + S + "\tPLU__100.DBF"),
            reindex.end());
  for (const auto& [table, indexes] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"Trsum100.dbf", {"TRNUM100", "TRNAM100"}}, {"PLU__100.DBF", kPluIndexes}}) {
    DbCheck::Report report = DbCheck::Check(dir_ / table, indexes);
    EXPECT_TRUE(report.Sound()) << table << ": " << report.Text();
  }
  EXPECT_EQ(Rows(dir_ / "Trsum100.dbf").size(), 2u);
}

TEST_F(StoreStepsTest, RequestsAreAnsweredBetweenTheStepsOfAPluMerge) {
  MakeTable(dir_ / "PLU__100.DBF", Required("tPLU__"),
            {{{"PLU_NUM", "A1"}, {"CAPTION", "Alpha"}}, {{"PLU_NUM", "C3"}, {"CAPTION", "Gamma"}}});
  std::vector<Row> update = {{{"PLU_NUM", "A1"}, {"CAPTION", "Alpha 2"}, {"COST", "2.5"}},
                             {{"PLU_NUM", "C3"}, {"CAPTION", "!OLD"}}};
  for (int i = 0; i < kNewItems; ++i) {
    update.push_back({{"PLU_NUM", "N" + std::to_string(i)},
                      {"CAPTION", "New " + std::to_string(i)},
                      {"NOTES", "memo " + std::to_string(i)}});
  }
  MakeTable(dir_ / "PLUPD100.DBF", kUpdateLayout, update);
  ASSERT_EQ(store_->ReindexStores(nullptr), "");  // the indexes of the PLU table made here
  const Lines summary = AskLines("TRSUM" + S + "100" + S + "ALL");
  auto new_items = [this] {
    int n = 0;
    for (const Row& r : Rows(dir_ / "PLU__100.DBF")) n += r.at("PLU_NUM")[0] == 'N';
    return n;
  };

  // A new update table is taken by the turn after the one that first saw it unchanged: one turn
  // looks, and the next, an interval later on the turns' clock, merges.
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::now()};
  struct ClockGuard {
    ~ClockGuard() { Incoming().SetClock(nullptr); }
  } clock_guard;
  Incoming().SetClock([&now] { return now.load(); });
  loop_.Call([this] { plu_->Timer1Timer(); });
  EXPECT_EQ(new_items(), 0);
  now = now.load() + std::chrono::milliseconds(ts_plu::kIntervalMs);
  StopAt("merge");
  std::thread turn([this] { loop_.Call([this] { plu_->Timer1Timer(); }); });
  ASSERT_TRUE(WaitPaused());
  ExpectServedWhilePaused(summary);
  const int halfway = new_items();
  EXPECT_GT(halfway, 0);
  EXPECT_LT(halfway, kNewItems);
  Release();
  turn.join();

  std::map<std::string, Row> items;
  for (const Row& r : Rows(dir_ / "PLU__100.DBF")) {
    EXPECT_TRUE(items.emplace(r.at("PLU_NUM"), r).second) << "twice: " << r.at("PLU_NUM");
  }
  EXPECT_EQ(items.size(), 1u + kNewItems);  // C3 deleted
  EXPECT_EQ(items["A1"]["CAPTION"], "Alpha 2");
  EXPECT_EQ(items["A1"]["COST"], "2.5");
  EXPECT_EQ(items["N99"]["NOTES"], "memo 99");
  DbCheck::Report report = DbCheck::Check(dir_ / "PLU__100.DBF", kPluIndexes);
  EXPECT_TRUE(report.Sound()) << report.Text();
  EXPECT_FALSE(FileExistsCi(dir_ / "PLUPD100.DBF"));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(broadcasts_, Lines{"STORE" + S + "100" + S + "PLU_MANY"});
}

}  // namespace
}  // namespace kelvane
