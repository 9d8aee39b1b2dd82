// The CLERK service: clerks log on in a group and off again. Each log-on period is a record of
// CLERK<n>.DBF (ID the group, CLKID the clerk, ON_DATE/ON_TIME and, once it ended,
// OFF_DATE/OFF_TIME); an open period has no OFF_DATE. The clerk's current group is also kept in
// P10 of the clerk's transaction-summary section (-1 when logged off), where the terminals read
// it.
//
// ALL lists the logged-on clerks that are active clerks of the summary. Terminals poll it, so its
// reply is cached (the store's clerk cache, key -1) until two minutes pass, a log-on or log-off
// happens, or anything opens CLERK<n>.DBF (another program may have changed it).
//
// Locks: the clerk lock for all of it; the summary is reached under the store lock inside it.

#include <optional>

#include "dbf/serverlock.h"
#include "dbf/tabledataset.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"
#include "server/help_texts.h"
#include "server/net/rxtx.h"
#include "server/srvmain.h"
#include "store/dataset_closer.h"
#include "store/tastore.h"
#include "store/trsum_service.h"

namespace kelvane {

namespace {

const std::string kS = "\xA6";  // "¦"
const std::string kStat = "STAT" + kS;
constexpr int32_t kClerkCacheKey = -1;

std::string QuotedText(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += c;
  }
  return out + "'";
}

// A clerk number as CLKID and the clerk's summary section hold it: one to five characters. A
// longer one would be cut to another clerk's number, an empty one names nobody.
bool ValidClerk(std::string_view clerk) {
  return !clerk.empty() && clerk.size() <= trsum::kNumbrWidth;
}

bool IsOpenPeriod(TableField& off_date) { return off_date.AsDate() <= 0; }

// Walks CLERK<n>.DBF from the last record back and stops on the clerk's open period. False
// when the clerk is not logged on.
bool FindOpenPeriod(TableDataSet& ds, std::string_view clerk) {
  TableField& clkid = ds.FieldByName("CLKID");
  TableField& off_date = ds.FieldByName("OFF_DATE");
  for (ds.Last(); !ds.Bof(); ds.Prior()) {
    if (IsOpenPeriod(off_date) && Trim(clkid.AsString()) == clerk) return true;
  }
  return false;
}

// Changes the record the dataset stands on under its record lock (a terminal may be reading
// the clerk table for its own log-on screen).
template <typename Change>
void ChangeRecord(TableDataSet& ds, Change change) {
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
  ds.Edit();
  change();
  ds.Post();
}

void ClerkAll(TAStore& s, TRxTx& rx) {
  try {
    auto hold = s.Lock(StoreLockKind::kClerk);
    if (s.clerk_cache.IsValid(kClerkCacheKey)) {
      for (const std::string& line : s.clerk_cache.Lines()) rx.AddReply(line);
      rx.ReplyOK();
      return;
    }
    std::vector<std::string> lines = {"F" + kS + "CLKID" + kS + "NAME" + kS + "ID", "DATA"};
    rx.AddReply(lines[0]);
    rx.AddReply(lines[1]);
    TableDataSet& ds = s.tClerk;
    s.OpenClerk();
    CloseOnExit close(ds);
    std::vector<std::string> active;
    ClerkList(s, false, active);
    TableField& id = ds.FieldByName("ID");
    TableField& clkid = ds.FieldByName("CLKID");
    TableField& off_date = ds.FieldByName("OFF_DATE");
    for (ds.First(); !ds.Eof(); ds.Next()) {
      if (!IsOpenPeriod(off_date)) continue;
      std::string prefix = std::string(Trim(clkid.AsString())) + kS;
      for (const std::string& clerk : active) {
        if (clerk.compare(0, prefix.size(), prefix) != 0) continue;
        lines.push_back(clerk + kS + id.AsString());
        rx.AddReply(lines.back());
        break;
      }
    }
    lines.push_back(kS + "DATA");
    rx.AddReply(lines.back());
    ds.Close();
    s.clerk_cache.Fill(lines, kClerkCacheKey);
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(kStat + "CLERK_All - " + e.what());
  }
}

void ClerkOn(TAStore& s, TRxTx& rx) {
  const std::string where = kStat + "CLERK_On - ";
  try {
    std::string clerk(Trim(rx.GetParam(4)));
    if (!ValidClerk(clerk)) {
      rx.AddReply(where + "Invalid Parameters : " + rx.CurrentLine());
      return;
    }
    std::string group_text = rx.GetParam(5);
    std::optional<int64_t> group = TryParseInt(group_text);
    if (!group) {
      rx.AddReply(where + "Expecting integer as group id: " + QuotedText(group_text));
      return;
    }
    auto hold = s.Lock(StoreLockKind::kClerk);
    TableDataSet& ds = s.tClerk;
    s.OpenClerk();
    CloseOnExit close(ds);
    // A new period is looked for again under the append's locks: the clerk may be logging on
    // through another writer right now.
    AppendHold append(ds, [&] { return FindOpenPeriod(ds, clerk); });
    if (append.Found()) {
      // Already logged on: the same period goes on in the new group.
      ChangeRecord(ds, [&] { ds.FieldByName("ID").SetAsInteger(*group); });
    } else {
      DateTime now = Now();
      ds.Append();
      ds.FieldByName("ID").SetAsInteger(*group);
      ds.FieldByName("CLKID").SetAsString(clerk);
      ds.FieldByName("ON_DATE").SetAsString(FormatDate(now));
      ds.FieldByName("ON_TIME").SetAsString(FormatHhnn(now));
      ds.Post();
    }
    SetClerkGroup(s, clerk, std::to_string(*group));
    ds.Close();
    s.clerk_cache.Invalidate();
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

void ClerkOff(TAStore& s, TRxTx& rx) {
  const std::string where = kStat + "CLERK_Off - ";
  try {
    std::string clerk(Trim(rx.GetParam(4)));
    if (!ValidClerk(clerk)) {
      rx.AddReply(where + "Invalid Parameters : " + rx.CurrentLine());
      return;
    }
    auto hold = s.Lock(StoreLockKind::kClerk);
    TableDataSet& ds = s.tClerk;
    s.OpenClerk();
    CloseOnExit close(ds);
    if (FindOpenPeriod(ds, clerk)) {
      DateTime now = Now();
      ChangeRecord(ds, [&] {
        ds.FieldByName("OFF_DATE").SetAsString(FormatDate(now));
        ds.FieldByName("OFF_TIME").SetAsString(FormatHhnn(now));
      });
    }
    SetClerkGroup(s, clerk, "-1");
    ds.Close();
    s.clerk_cache.Invalidate();
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

}  // namespace

void TAStore::Net_Clerk(TRxTx& rx) {
  if (!rx.RequireParams(3, kStat)) return;
  std::string sub = rx.GetParam(3);
  if (sub == "HELP") {
    AddHelpScreen(rx, HelpClerk(StoreNumber()));
  } else if (sub == "ALL") {
    ClerkAll(*this, rx);
  } else if (sub == "ON") {
    ClerkOn(*this, rx);
  } else if (sub == "OFF") {
    ClerkOff(*this, rx);
  } else {
    rx.ReplyUnknown(sub);
  }
}

}  // namespace kelvane
