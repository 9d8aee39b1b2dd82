// The STORE service of store 100 through the real dispatcher: countdown items in PLU__100.DBF
// (the summary, its cache, reductions with and without CountdownContinue, the low-stock notice),
// the happy-hour lookup in HAP_HOUR.DBF at chosen times of a Tuesday, the PLU notices that mark
// the store for the broadcast, and the replies to malformed sub-commands.

#include "dbf/tabledataset.h"
#include "server/help_texts.h"
#include "server/net/requestframe.h"
#include "table_fixture.h"
#include "trsum_fixture.h"

namespace kelvane {
namespace {

std::string Store(std::initializer_list<std::string> fields) {
  std::string line = "STORE" + S + "100";
  for (const std::string& f : fields) line += S + f;
  return line;
}

class StoreCommandsTest : public TableServiceTest {
 protected:
  void SetUp() override {
    TableServiceTest::SetUp();
    // Items as a terminal's table holds them; B2 is written with leading blanks.
    MakeTable(dir_ / "PLU__100.DBF", Required("tPLU__"),
              {{{"PLU_NUM", "A1"},
                {"CAPTION", "Alpha"},
                {"COUNTDOWN", "T"},
                {"PQTYONHAND", "5"},
                {"REORDER", "1"}},
               {{"PLU_NUM", "  B2"},
                {"CAPTION", "Beta"},
                {"COUNTDOWN", "T"},
                {"PQTYONHAND", "1"},
                {"REORDER", "1"},
                {"QSALEP_YES", "4.5"}},
               {{"PLU_NUM", "C3"}, {"CAPTION", "Gamma"}, {"PQTYONHAND", "10"}}});
    store_->hooks().db_setting = [this](std::string_view key) {
      std::lock_guard lock(mutex_);
      return key == "CountdownContinue" && countdown_continue_;
    };
    store_->hooks().message_list = [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      notices_.push_back(text);
    };
    store_->hooks().clock = [this] {
      std::lock_guard lock(mutex_);
      return clock_;
    };
  }
  void At(int hour, int minute) {
    std::lock_guard lock(mutex_);
    clock_ = DateTime{2026, 12, 15, hour, minute, 0, 0};  // a Tuesday
  }
  void CountdownContinue(bool on) {
    std::lock_guard lock(mutex_);
    countdown_continue_ = on;
  }
  Lines Notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  // PQTYONHAND of an item as stored, by its trimmed number.
  std::string OnHand(const std::string& plu) {
    for (const Row& r : Rows(dir_ / "PLU__100.DBF")) {
      if (r.at("PLU_NUM") == plu) return r.at("PQTYONHAND");
    }
    return "missing";
  }
  void SetOnHand(const std::string& plu, const std::string& qty) {
    TableDataSet ds;
    ds.SetDatabaseName(dir_.path());
    ds.SetTableName("PLU__100.DBF");
    ds.SetLockProtocol(LockProtocol::ClipLock);
    ds.Open();
    ASSERT_TRUE(ds.Locate("PLU_NUM", plu));
    ds.Edit();
    ds.FieldByName("PQTYONHAND").SetAsString(qty);
    ds.Post();
    ds.Close();
  }
  static Lines Summary(const Lines& items) {
    Lines out = {"F" + S + "PLU_NUM" + S + "CAPTION" + S + "PQTYONHAND" + S + "REORDER", "DATA"};
    out.insert(out.end(), items.begin(), items.end());
    out.insert(out.end(), {S + "DATA", kOK});
    return out;
  }

  DateTime clock_{2026, 12, 15, 12, 0, 0, 0};
  bool countdown_continue_ = false;
  Lines notices_;
};

TEST_F(StoreCommandsTest, CountdownSummaryIsCachedUntilAReduction) {
  const Lines first = Summary({"A1" + S + "Alpha" + S + "5.000" + S + "1.000",
                               "B2" + S + "Beta" + S + "1.000" + S + "1.000"});
  EXPECT_EQ(NoTime(Ask(Store({"COUNTDOWN", "SUMMARY"}))), first);
  // Another program sells: the cached summary is still given...
  SetOnHand("A1", "4");
  EXPECT_EQ(NoTime(Ask(Store({"COUNTDOWN", "SUMMARY"}))), first);
  // ...until a reduction drops it.
  EXPECT_EQ(NoTime(Ask(Store({"COUNTDOWN", "REDUCEBY", "A1", "2"}))),
            (Lines{"QTY" + S + "2.000", kOK}));
  EXPECT_EQ(NoTime(Ask(Store({"COUNTDOWN", "SUMMARY"}))),
            Summary({"A1" + S + "Alpha" + S + "2.000" + S + "1.000",
                     "B2" + S + "Beta" + S + "1.000" + S + "1.000"}));
}

TEST_F(StoreCommandsTest, CountdownReductions) {
  const std::string low_b2 = "Item Beta low stock\xFFSold today 4.50";
  struct Case {
    bool countdown_continue;
    std::string plu, qty;
    Lines reply;
    std::string b2_after;  // PQTYONHAND of B2 afterwards
    std::string notice;    // the low-stock notice's item and sales rows, or none
  } cases[] = {
      // Not in the table: nothing changes.
      {false, "ZZ", "2", {"QTY" + S + "0.000", kOK}, "1", ""},
      // Would go below 0: the quantity stays, the item is still low (1 is not above 1).
      {false, "B2", "2", {"QTY" + S + "0.000", kOK}, "1", low_b2},
      // Leading blanks in the table do not hide the item; CountdownContinue lets it go below 0.
      {true, " B2 ", "2", {"QTY" + S + "2.000", kOK}, "-1", low_b2},
      {true, "B2", "1.5", {"QTY" + S + "1.500", kOK}, "-2.5", low_b2},
      {false,
       " ",
       "2",
       {StatLine("STORE_CD_ReduceBy - Invalid parameters - " +
                 Store({"COUNTDOWN", "REDUCEBY", " ", "2"}))},
       "-2.5",
       ""},
      {false,
       "B2",
       "two",
       {StatLine("STORE_CD_ReduceBy - 'two' is not a valid floating point value")},
       "-2.5",
       ""},
      // A reduction whose result is out of range is refused and changes nothing.
      {true,
       "A1",
       "-922337203685477.5807",
       {StatLine("STORE_CD_ReduceBy - Amount out of range")},
       "-2.5",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plu + " by " + c.qty);
    CountdownContinue(c.countdown_continue);
    size_t before = Notices().size();
    EXPECT_EQ(NoTime(Ask(Store({"COUNTDOWN", "REDUCEBY", c.plu, c.qty}))), c.reply);
    EXPECT_EQ(OnHand("B2"), c.b2_after);
    Lines notices = Notices();
    if (c.notice.empty()) {
      EXPECT_EQ(notices.size(), before);
    } else {
      ASSERT_EQ(notices.size(), before + 1);
      EXPECT_EQ(notices.back().rfind("Stock control 12:00:00\xFF", 0), 0u) << notices.back();
      EXPECT_EQ(notices.back().substr(notices.back().find('\xFF') + 1), c.notice);
    }
  }
  EXPECT_EQ(OnHand("A1"), "5");
  EXPECT_EQ(NoTime(Ask(Store({"COUNTDOWN", "REDUCEBY", "A1"}))),
            Lines{StatLine("STORE_CD_ReduceBy - Incomplete command : " +
                           Store({"COUNTDOWN", "REDUCEBY", "A1"}))});
}

TEST_F(StoreCommandsTest, HappyHourAppliesInsideItsWindowOnItsDays) {
  std::vector<std::string> defs = Required("tHappyHour");
  auto hh = [](std::string store, std::string active, std::string days, std::string category,
               std::string cont) {
    return Row{{"STORENUM", store}, {"ACTIVE", active},     {"DAYS", days},    {"START", "1700"},
               {"END", "1800"},     {"CATEGORY", category}, {"PRICE", "2"},    {"MAINMENU", "M1"},
               {"DISC_DOL", "1.5"}, {"DISC_NO", "3"},       {"CONTINUE", cont}};
  };
  MakeTable(dir_ / "HAP_HOUR.DBF", defs,
            {hh("200", "T", "1111111", "OTHER STORE", "T"), hh("100", "F", "1111111", "OFF", "T"),
             hh("100", "T", "1000001", "WEEKEND", "T"), hh("100", "T", "0111110", "EARLY", "T"),
             hh("100", "T", "0011110", "LATE", "F")});
  const std::string early = "HAPPY" + S + "EARLY" + S + "2" + S + "M1" + S + "1.5" + S + "3";
  const std::string none = "HAPPY" + S;
  struct Case {
    int hour, minute;
    std::string sale_time, reply;
  } cases[] = {
      {17, 30, "1730", early},  // the weekend record before it does not apply on a Tuesday
      {17, 0, "1700", none},    // both ends are outside
      {18, 0, "1759", early},   // after the end, but the sale began inside and CONTINUE is on
      {18, 0, "1800", none},   {18, 10, "1600", none},
  };
  for (const Case& c : cases) {
    At(c.hour, c.minute);
    EXPECT_EQ(NoTime(Ask(Store({"HAPPYHOUR", c.sale_time}))), (Lines{c.reply, kOK}))
        << c.hour << ":" << c.minute << " sale " << c.sale_time;
  }
  EXPECT_EQ(NoTime(Ask(Store({"HAPPYHOUR"}))),
            Lines{StatLine("STORE_HappyHour - Command Incomplete : " + Store({"HAPPYHOUR"}))});
}

TEST_F(StoreCommandsTest, PluNoticesMarkTheStoreAndMalformedCommandsAreAnswered) {
  MakeTable(dir_ / "HAP_HOUR.DBF", Required("tHappyHour"), {});
  struct Case {
    Lines request;
    Lines reply;
    bool marks;
  } cases[] = {
      {{Store({"PLU", "ONE", "42"})}, {kOK}, true},
      {{Store({"PLU", "MANY"}), "DATA", "42" + S + "Latte", "7" + S + "Tea", S + "DATA"},
       {kOK},
       true},
      {{Store({"PLU", "ONE"})},
       {StatLine("STORE_PLU - Incomplete command : " + Store({"PLU", "ONE"}))},
       false},
      {{Store({"PLU", "SOME"})},
       {StatLine("STORE_PLU - Syntax Error " + Store({"PLU", "SOME"}))},
       false},
      {{Store({"STOCK", "ALL"})},
       {StatLine("STORE_Stock - Syntax Error " + Store({"STOCK", "ALL"}))},
       false},
      {{Store({"STOCK"})},
       {StatLine("STORE_Stock - Incomplete command : " + Store({"STOCK"}))},
       false},
      {{Store({"XYZ"})}, {UnknownReply("XYZ")}, false},
      {{Store({"COUNTDOWN", "LIST"})}, {UnknownReply("LIST")}, false},
      {{Store({"COUNTDOWN"})},
       {StatLine("STORE_CountDown - Incomplete command : " + Store({"COUNTDOWN"}))},
       false},
      {{Store({})}, {StatLine("TAStore.Net_Store - Incomplete command : " + Store({}))}, false},
      {{Store({"SEND"})}, {std::string(kEmptyReplyLine)}, false},
      {{Store({"HAPPYHOUR", "1200"})}, {"HAPPY" + S, kOK}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoTime(AskBlock(c.request)), c.reply) << c.request[0];
    EXPECT_EQ(store_->PluMarks().Take(), c.marks ? Lines{"100"} : Lines{}) << c.request[0];
  }
  TRxTx help("help", false);
  AddHelpScreen(help, HelpStore("100"));
  Lines expected = NoTime(help.ReplyLines());
  EXPECT_EQ(NoTime(Ask(Store({"HELP"}))), expected);
}

}  // namespace
}  // namespace kelvane
