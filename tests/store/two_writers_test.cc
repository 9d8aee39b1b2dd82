// Two writers on one store's tables: a second server instance on the same folder (its own data
// modules, its own handles, so only the files' locks stand between the two) makes the same new
// TRSUM sections, logs the same clerks on and makes the same TABLE entries at the same moment.
// Each is on disk once.

#include <functional>
#include <map>
#include <thread>

#include "dbf/dbcheck.h"
#include "trsum_fixture.h"

namespace kelvane {
namespace {

class TwoWritersTest : public TrsumTest {
 protected:
  void SetUp() override {
    TrsumTest::SetUp();
    if (HasFatalFailure()) return;
    dm2_ = std::make_unique<TSrvDM>();
    dm2_->SetDataPath(dir_.path(), dir_.path());
    store2_ = std::make_unique<TDStore>(*dm2_, TDStore::Hooks{});
    store2_->SetDataPath(dir_.path());
    // Each loads the store at its first request, one after the other, as two servers started
    // one after the other do (a load uses some tables alone for a moment).
    ASSERT_EQ(AskOf(*store_, "TRSUM" + S + "100" + S + "READ"), Lines{});
    ASSERT_EQ(AskOf(*store2_, "TRSUM" + S + "100" + S + "READ"), Lines{});
  }
  void TearDown() override {
    store2_.reset();
    dm2_.reset();
    TrsumTest::TearDown();
  }

  // The reply of `store` to one request line.
  static Lines AskOf(TDStore& store, const std::string& line) {
    TRxTx rx("second writer", false);
    rx.SetRequestLines({line});
    rx.BeginRequest();
    const std::string service = UpperCase(line.substr(0, line.find(S)));
    if (service == "TRSUM") store.Net_Trsum(rx);
    if (service == "CLERK") store.Net_Clerk(rx);
    if (service == "TABLE") store.Net_Table(rx);
    return NoTime(rx.ReplyLines());
  }
  // Both writers answer `line` at the same moment; both replies.
  std::pair<Lines, Lines> BothAsk(const std::string& line) {
    Lines first, second;
    std::thread other([&] { second = AskOf(*store2_, line); });
    first = AskOf(*store_, line);
    other.join();
    return {first, second};
  }

  std::unique_ptr<TSrvDM> dm2_;
  std::unique_ptr<TDStore> store2_;
};

TEST_F(TwoWritersTest, NewSectionsAreMadeOnceAndKeepBothAdditions) {
  constexpr int kSections = 100;
  for (int n = 1; n <= kSections; ++n) {
    auto [first, second] = BothAsk("TRSUM" + S + "100" + S + "ONE" + S + "4" + S +
                                   std::to_string(n) + S + "NEW" + S + "1");
    ASSERT_EQ(first, Lines{kOK});
    ASSERT_EQ(second, Lines{kOK});
  }
  std::map<std::string, int> copies;
  for (const Row& r : Rows(TrsumPath())) {
    if (r.at("CATEG") == "4") ++copies[r.at("NUMBR")];
  }
  EXPECT_EQ(copies.size(), static_cast<size_t>(kSections));
  for (int n = 1; n <= kSections; ++n) {
    const std::string numbr = std::to_string(n);
    EXPECT_EQ(copies[numbr], 1) << "section 4/" << numbr;
    EXPECT_EQ(Currency::Parse(Raw("4", numbr, "QYTD")), Currency::FromRaw(2 * Currency::kScale))
        << "section 4/" << numbr;
  }
  DbCheck::Report report = DbCheck::Check(TrsumPath(), {"TRNUM100.NTX"});
  EXPECT_TRUE(report.Sound()) << report.Text();
}

TEST_F(TwoWritersTest, AClerkLoggedOnThroughBothHasOnePeriod) {
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    const std::string clerk = std::to_string(7 + round % 2);
    auto [first, second] = BothAsk("CLERK" + S + "100" + S + "ON" + S + clerk + S + "2");
    ASSERT_EQ(first, Lines{kOK});
    ASSERT_EQ(second, Lines{kOK});
    int open = 0;
    for (const Row& r : Rows(dir_ / "CLERK100.DBF")) {
      if (r.at("CLKID") == clerk && r.at("OFF_DATE").empty()) ++open;
    }
    ASSERT_EQ(open, 1) << "round " << round;
    ASSERT_EQ(AskOf(*store_, "CLERK" + S + "100" + S + "OFF" + S + clerk), Lines{kOK});
  }
  EXPECT_EQ(Rows(dir_ / "CLERK100.DBF").size(), static_cast<size_t>(kRounds));
}

TEST_F(TwoWritersTest, ATableMadeThroughBothIsMadeOnce) {
  MakeTable(dir_ / "TABLE100.DBF", Required("tTable"), {});
  MakeTable(dir_ / "SUSP_100.DBF", Required("tSuspend"), {});
  constexpr int kTables = 30;
  const std::string exists = "STAT" + S + "Table_SetOne - That name (\"";
  for (int n = 1; n <= kTables; ++n) {
    const std::string name = "T" + std::to_string(n);
    auto [first, second] = BothAsk("TABLE" + S + "100" + S + "NEW" + S + name + S + "50" + S + "U" +
                                   S + S + S + S + S + S + S + S + S);
    // One of the two makes it; the other finds it made.
    const int made = (first == Lines{kOK}) + (second == Lines{kOK});
    EXPECT_EQ(made, 1) << name;
    for (const Lines* reply : {&first, &second}) {
      if (*reply != Lines{kOK}) {
        EXPECT_EQ(*reply, Lines{exists + name + "\") already exists."}) << name;
      }
    }
  }
  std::map<std::string, int> copies;
  for (const Row& r : Rows(dir_ / "TABLE100.DBF")) ++copies[r.at("NAME")];
  EXPECT_EQ(copies.size(), static_cast<size_t>(kTables));
  for (const auto& [name, count] : copies) EXPECT_EQ(count, 1) << name;
}

}  // namespace
}  // namespace kelvane
