// The STORE service: countdown items (sold from a limited quantity kept in PQTYONHAND of the
// store's PLU table), the happy-hour lookup in the one HAP_HOUR.DBF of all stores, and the
// terminals' notices that PLU items changed (the PLU update turn broadcasts them).
//
// Locks: COUNTDOWN takes the store's countdown lock and, inside it, the store lock, because the
// PLU synchronisation and the store reindex write the same PLU table under the store lock;
// HAPPYHOUR the store's happy-hour lock and, inside it, the lock over the shared happy-hour
// dataset. REDUCEBY also locks the item's record against terminals and other programs.

#include <cstdio>

#include "dbf/serverlock.h"
#include "dbf/tabledataset.h"
#include "platform/currency.h"
#include "platform/dbfdate.h"
#include "platform/errors.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"
#include "server/help_texts.h"
#include "server/net/rxtx.h"
#include "server/srvmain.h"
#include "store/dataset_closer.h"
#include "store/tastore.h"
#include "store/tdstore.h"

namespace kelvane {

namespace {

const std::string kS = "\xA6";  // "¦"
const std::string kStat = "STAT" + kS;
constexpr int32_t kCountdownCacheKey = 0;
constexpr size_t kPluKeyWidth = 16;
const char kMessageRow = '\xFF';  // separates the rows of a message-list entry

// Closes the dataset and drops its filter on every way out.

std::string Fixed(double value, int decimals) {
  std::string out;
  FormatFixed(value, decimals, out);
  return out;
}

// The PLNML<n> key of an item number: blanks removed at both ends, padded to 16.
std::string PluKey(std::string_view plu) { return PadRight(Trim(plu), kPluKeyWidth); }

void CountdownSummary(TAStore& s, TRxTx& rx) {
  try {
    auto countdown = s.Lock(StoreLockKind::kCountdown);
    if (s.countdown_cache.IsValid(kCountdownCacheKey)) {
      for (const std::string& line : s.countdown_cache.Lines()) rx.AddReply(line);
      rx.ReplyOK();
      return;
    }
    auto store = s.Lock(StoreLockKind::kStore);
    TableDataSet& ds = s.tPLU;
    CloseOnExit close(ds, true);
    ds.Open();
    ds.SetFilter("(COUNTDOWN)");
    ds.SetFiltered(true);
    std::vector<std::string> lines = {
        "F" + kS + "PLU_NUM" + kS + "CAPTION" + kS + "PQTYONHAND" + kS + "REORDER", "DATA"};
    TableField& num = ds.FieldByName("PLU_NUM");
    TableField& caption = ds.FieldByName("CAPTION");
    TableField& onhand = ds.FieldByName("PQTYONHAND");
    TableField& reorder = ds.FieldByName("REORDER");
    for (ds.First(); !ds.Eof(); ds.Next()) {
      lines.push_back(std::string(Trim(num.AsString())) + kS +
                      std::string(Trim(caption.AsString())) + kS + Fixed(onhand.AsFloat(), 3) + kS +
                      Fixed(reorder.AsFloat(), 3));
    }
    lines.push_back(kS + "DATA");
    ds.Close();
    ds.SetFiltered(false);
    s.countdown_cache.Fill(lines, kCountdownCacheKey);
    for (const std::string& line : lines) rx.AddReply(line);
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(kStat + "STORE_CD_Summary - " + e.what());
  }
}

void CountdownReduceBy(TAStore& s, TRxTx& rx) {
  const std::string where = kStat + "STORE_CD_ReduceBy - ";
  if (!rx.RequireParams(6, where)) return;
  try {
    auto countdown = s.Lock(StoreLockKind::kCountdown);
    std::string plu = rx.GetParam(5);
    Currency qty = Currency::Parse(rx.GetParam(6));
    if (IsBlank(plu)) throw EKVSServer("Invalid parameters - " + rx.CurrentLine());
    auto store = s.Lock(StoreLockKind::kStore);
    TableDataSet& ds = s.tPLU;
    CloseOnExit close(ds, true);
    ds.Open();
    Currency reduced = qty;
    if (!ds.FindKey(PluKey(plu))) {
      reduced = Currency();
    } else {
      TableField& onhand = ds.FieldByName("PQTYONHAND");
      Currency after;
      Currency reorder;
      {
        ServerLock(ds);
        struct Unlock {
          TableDataSet& ds;
          ~Unlock() {
            try {
              if (ds.State() == DataSetState::kEdit) ds.Cancel();
              ds.UnlockTable();
            } catch (...) {
            }
          }
        } unlock{ds};
        ds.Edit();  // reads the record again: another program may have sold some meanwhile
        const Currency before = Currency::FromDouble(onhand.AsFloat());
        reorder = Currency::FromDouble(ds.FieldByName("REORDER").AsFloat());
        after = before - qty;
        if (!s.Owner().DbSetting("CountdownContinue") && after < Currency()) {
          after = before;
          reduced = Currency();
        }
        onhand.SetAsFloat(after.ToDouble());
        s.countdown_cache.Invalidate();
        ds.Post();
      }
      if (after <= reorder) {
        s.Owner().MessageList("Stock control " + FormatTime(s.Owner().Clock()) + kMessageRow +
                              "Item " + std::string(Trim(ds.FieldByName("CAPTION").AsString())) +
                              " low stock" + kMessageRow + "Sold today " +
                              Fixed(ds.FieldByName("QSALEP_YES").AsFloat(), 2));
      }
    }
    ds.Close();
    rx.AddReply("QTY" + kS + Fixed(reduced.ToDouble(), 3));
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

// 1 = Sunday ... 7 = Saturday.
int Weekday(const DateTime& t) {
  return static_cast<int>((DbfDate::ToJulian(t.year, t.month, t.day) + 1) % 7) + 1;
}

void HappyHour(TAStore& s, TRxTx& rx) {
  try {
    auto happy = s.Lock(StoreLockKind::kHappyHour);
    std::lock_guard table_lock(s.Owner().HappyHourTableLock());
    TableDataSet& ds = s.Owner().tHappyHour;
    CloseOnExit close(ds, true);
    ds.Open();
    const std::string sale_time = rx.GetParam(4);
    const DateTime clock = s.Owner().Clock();
    const std::string now = FormatHhnn(clock);
    const size_t today = static_cast<size_t>(Weekday(clock));
    TableField& storenum = ds.FieldByName("STORENUM");
    TableField& active = ds.FieldByName("ACTIVE");
    TableField& days = ds.FieldByName("DAYS");
    TableField& start = ds.FieldByName("START");
    TableField& end = ds.FieldByName("END");
    TableField& cont = ds.FieldByName("CONTINUE");
    std::string line = "HAPPY" + kS;
    for (ds.First(); !ds.Eof(); ds.Next()) {
      if (Trim(storenum.AsString()) != s.StoreNumber() || !active.AsBoolean()) continue;
      const std::string from = start.AsString(), to = end.AsString();
      bool inside =
          (from < now && now < to) || (cont.AsBoolean() && from < sale_time && sale_time < to);
      if (!inside) continue;
      const std::string marks = days.AsString();
      if (marks.size() < today || marks[today - 1] != '1') continue;
      line += ds.FieldByName("CATEGORY").AsString() + kS + ds.FieldByName("PRICE").AsString() + kS +
              ds.FieldByName("MAINMENU").AsString() + kS + ds.FieldByName("DISC_DOL").AsString() +
              kS + ds.FieldByName("DISC_NO").AsString();
      break;
    }
    ds.Close();
    rx.AddReply(line);
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(kStat + "STORE_HappyHour - " + e.what());
  }
}

void PluNotice(TAStore& s, TRxTx& rx) {
  const std::string where = kStat + "STORE_PLU - ";
  if (!rx.RequireParams(4, where)) return;
  std::string kind = rx.GetParam(4);
  if (kind == "ONE") {
    if (!rx.RequireParams(5, where)) return;
  } else if (kind == "MANY") {
    // The items of the section are not needed: every terminal reloads its PLU data.
    for (std::string line = rx.NextLine(); !line.empty() && line != "DATA";) line = rx.NextLine();
    for (std::string line = rx.NextLine(); !line.empty() && line != kS + "DATA";) {
      line = rx.NextLine();
    }
  } else {
    rx.AddReply(where + "Syntax Error " + rx.CurrentLine());
    return;
  }
  s.Owner().PluMarks().Mark(s.StoreNumber());
  rx.ReplyOK();
}

}  // namespace

void TAStore::Net_Store(TRxTx& rx) {
  if (!rx.RequireParams(3, kStat + "TAStore.Net_Store - ")) return;
  std::string sub = rx.GetParam(3);
  if (sub == "COUNTDOWN") {
    if (!rx.RequireParams(4, kStat + "STORE_CountDown - ")) return;
    std::string what = rx.GetParam(4);
    if (what == "SUMMARY") {
      CountdownSummary(*this, rx);
    } else if (what == "REDUCEBY") {
      CountdownReduceBy(*this, rx);
    } else {
      rx.ReplyUnknown(what);
    }
  } else if (sub == "HAPPYHOUR") {
    HappyHour(*this, rx);
  } else if (sub == "PLU") {
    PluNotice(*this, rx);
  } else if (sub == "STOCK") {
    if (!rx.RequireParams(4, kStat + "STORE_Stock - ")) return;
    rx.AddReply(kStat + "STORE_Stock - Syntax Error " + rx.CurrentLine());
  } else if (sub == "HELP") {
    AddHelpScreen(rx, HelpStore(StoreNumber()));
  } else if (sub == "SEND") {
    // Nothing to say: the terminal gets the empty reply.
  } else {
    rx.ReplyUnknown(sub);
  }
}

}  // namespace kelvane
