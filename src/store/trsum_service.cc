// The TRSUM service: sections and clerks of the store's transaction summary, and the additions
// of the terminals' sales to it.

#include "store/trsum_service.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <set>

#include "dbf/serverlock.h"
#include "dbf/tabledataset.h"
#include "platform/errors.h"
#include "platform/strutil.h"
#include "server/help_texts.h"
#include "server/net/rxtx.h"
#include "server/srvmain.h"
#include "server/status_log.h"
#include "store/dataset_closer.h"
#include "store/tastore.h"
#include "store/undo_journal.h"

namespace kelvane {

namespace {

const std::string kS = "\xA6";  // "¦"
const std::string kStat = "STAT" + kS;
const std::string kDataEnd = kS + "DATA";

// The counter families, each added to its four periods.
constexpr std::array<std::string_view, 4> kPeriods = {"YTD", "MTD", "WTD", "YES"};

// Closes the dataset on every way out; a failure to close is not the operation's error.

// Field n of the parsed line, trimmed and in capitals; empty when the line has fewer fields.
std::string UpperField(TRxTx& rx, int n) {
  if (n > rx.ParamCount()) return {};
  return UpperCase(Trim(rx.GetParam(n)));
}

Currency AmountField(TRxTx& rx, int n) {
  std::string text = UpperField(rx, n);
  if (text.empty()) return Currency();
  return Currency::Parse(text);
}

// The section update of the parsed line, its category in field `first`. False when the category
// is not one character or the number not one to five.
bool ReadSection(TRxTx& rx, int first, SectionUpdate& u) {
  u.categ = UpperField(rx, first);
  u.numbr = UpperField(rx, first + 1);
  if (u.categ.size() != 1 || u.numbr.empty() || u.numbr.size() > trsum::kNumbrWidth) return false;
  u.name = UpperField(rx, first + 2);
  u.quantity = AmountField(rx, first + 3);
  u.dollars = AmountField(rx, first + 4);
  u.gst = AmountField(rx, first + 5);
  u.discount = AmountField(rx, first + 6);
  u.gross = AmountField(rx, first + 7);
  return true;
}

// The text of `value` as a numeric field of `decimals` decimals holds it, rounded half away from
// zero when the field has fewer than four.
std::string FixedText(Currency value, int decimals) {
  int64_t raw = value.raw();
  bool negative = raw < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(raw) : static_cast<uint64_t>(raw);
  uint64_t scale = 1;  // 10^decimals, up to the four that a Currency has
  int kept = decimals < 4 ? decimals : 4;
  for (int i = 0; i < kept; ++i) scale *= 10;
  uint64_t step = static_cast<uint64_t>(Currency::kScale) / scale;
  uint64_t units = (magnitude + step / 2) / step;  // count of 1/scale
  std::string frac = std::to_string(units % scale);
  std::string text = std::to_string(units / scale);
  if (kept > 0) text += "." + std::string(kept - frac.size(), '0') + frac;
  if (decimals > kept) text += std::string(static_cast<size_t>(decimals - kept), '0');
  if (negative && units != 0) text = "-" + text;
  return text;
}

// Releases a section's record lock, dropping an unfinished edit first.
struct SectionLock {
  TableDataSet& ds;
  bool locked = false;
  ~SectionLock() {
    try {
      if (ds.State() == DataSetState::kEdit || ds.State() == DataSetState::kInsert) ds.Cancel();
      if (locked) ds.UnlockTable();
    } catch (...) {
    }
  }
};

void OpenTrsum(TAStore& s) { s.tTrSum.Open(); }

// The end of a TRSUM update under the store lock: the dataset is closed, or left open for the
// next update already waiting (only after an update that went through).
struct TrsumUpdate {
  TAStore& s;
  bool ok = false;
  ~TrsumUpdate() {
    try {
      s.FinishTrsumUpdate(ok);
    } catch (...) {
    }
  }
};

void GetAll(TAStore& s, TRxTx& rx) {
  try {
    rx.AddReply("F" + kS + "CATEG" + kS + "NUMBR" + kS + "DESCRIP");
    rx.AddReply("DATA");
    auto hold = s.Lock(StoreLockKind::kStore);
    TableDataSet& ds = s.tTrSum;
    OpenTrsum(s);
    CloseOnExit close(ds);
    TableField& categ = ds.FieldByName("CATEG");
    TableField& numbr = ds.FieldByName("NUMBR");
    TableField& descrip = ds.FieldByName("DESCRIP");
    for (ds.First(); !ds.Eof(); ds.Next()) {
      // The blank record a pack leaves in an empty table is no section.
      if (IsBlank(categ.AsString()) && IsBlank(numbr.AsString())) continue;
      rx.AddReply(categ.AsString() + kS + numbr.AsString() + kS +
                  std::string(Trim(descrip.AsString())));
    }
    ds.Close();
    rx.AddReply(kDataEnd);
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(kStat + "TRSUM_GetAll - " + e.what());
  }
}

void GetClerks(TAStore& s, TRxTx& rx) {
  bool all = rx.ParamCount() >= 4 && rx.GetParam(4) == "ALL";
  try {
    rx.AddReply("F" + kS + "NUMBR" + kS + "DESCRIP");
    rx.AddReply("DATA");
    std::vector<std::string> lines;
    ClerkList(s, all, lines);
    for (std::string& line : lines) rx.AddReply(std::move(line));
    rx.AddReply(kDataEnd);
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(kStat + "TRSUM_GetClerks - " + e.what());
  }
}

void Section(TAStore& s, TRxTx& rx) {
  const std::string where = kStat + "TRSUM_Section - ";
  try {
    SectionUpdate u;
    if (!ReadSection(rx, 4, u)) {
      rx.AddReply(where + "Invalid Parameters : " + rx.CurrentLine());
      return;
    }
    {
      auto hold = s.LockTrsumUpdate();
      TrsumUpdate update{s};
      UpdateSection(s.tTrSum, u);
      update.ok = true;
    }
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

void Many(TAStore& s, TRxTx& rx) {
  const std::string where = kStat + "TRSUM_Many - ";
  try {
    rx.ParseLine(rx.NextLine());
    if (UpperField(rx, 1) != "DATA") {
      rx.AddReply(where + "Should have DATA section");
      return;
    }
    std::string error;
    try {
      auto hold = s.LockTrsumUpdate();
      TrsumUpdate update{s};
      // The block goes into the summary whole or, cut short by a crash, not at all. A line
      // refused or failing ends it with the lines before it kept, and so does a commit.
      UndoJournal journal(UndoJournalPath(s.tTrSum.FullPath()), "TRSUM MANY");
      journal.Watch(s.tTrSum);
      try {
        for (;;) {
          std::string line = rx.NextLine();
          if (line.empty()) {
            error = "DATA section should end with " + kDataEnd;
            break;
          }
          if (UpperCase(line) == kDataEnd) break;
          rx.ParseLine(line);
          SectionUpdate u;
          if (!ReadSection(rx, 1, u)) {
            error = "Invalid Parameters : " + line;
            break;
          }
          UpdateSection(s.tTrSum, u);
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
      journal.Commit();
      update.ok = error.empty();
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The lines applied before an error stay applied (and are flushed with the request).
    if (!error.empty()) {
      rx.AddReply(where + error);
      return;
    }
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

// The terminals' open test: no reply line when the table opens.
void Read(TAStore& s, TRxTx& rx) {
  try {
    auto hold = s.Lock(StoreLockKind::kStore);
    OpenTrsum(s);
    s.tTrSum.Close();
  } catch (const std::exception& e) {
    rx.AddReply(kStat + "TRSUM_GetAll - " + e.what());
  }
}

}  // namespace

void AddToCounter(TableDataSet& ds, std::string_view field, Currency amount) {
  DbfTable& table = ds.Table();
  const DbfField& f = table.FieldOf(field);
  if (f.type != 'N' && f.type != 'F') {
    throw EKVSServer("Field " + std::string(field) + " is not a number field");
  }
  std::string_view stored = Trim(table.GetRaw(f));
  Currency now;
  if (!stored.empty()) {
    try {
      now = Currency::Parse(stored);
    } catch (const std::exception&) {
      // An unreadable number reads as 0, as everywhere in the tables (Clipper writes asterisks
      // for a value its field cannot hold); said once per table and field.
      static std::mutex logged_mutex;
      static std::set<std::string> logged;
      std::string key = table.Path() + "->" + std::string(field);
      std::lock_guard lock(logged_mutex);
      if (logged.insert(key).second) {
        WriteStatus("???", "Field " + std::string(field) + " of " + table.Path() + " holds '" +
                               std::string(stored) + "', which is no number: read as 0");
      }
    }
  }
  Currency sum = now + amount;
  std::string text = FixedText(sum, f.decimals);
  if (text.size() > f.length) {
    throw EKVSServer("Value " + sum.ToString() + " does not fit field " + std::string(field));
  }
  table.SetRaw(f, text);
}

void UpdateSection(TableDataSet& ds, const SectionUpdate& u) {
  std::string numbr = PadLeft(u.numbr, trsum::kNumbrWidth);
  SectionLock lock{ds};
  // A new section is looked up again under the append's locks: another writer may be adding the
  // same section right now.
  AppendHold hold(ds, [&] { return ds.FindKey(u.categ + numbr, true); });
  if (hold.Found()) {
    ServerLock(ds);
    lock.locked = true;
    ds.Edit();  // reads the record again, now that no other writer can change it
  } else {
    ds.Append();
    ds.FieldByName("CATEG").SetAsString(u.categ);
    ds.FieldByName("NUMBR").SetAsString(numbr);
  }
  if (!u.name.empty()) ds.FieldByName("DESCRIP").SetAsString(u.name);
  const std::pair<std::string_view, Currency> families[] = {{"Q", u.quantity},
                                                            {"D", u.dollars},
                                                            {"GST", u.gst},
                                                            {"DISCD", u.discount},
                                                            {"SALEQ", u.gross}};
  for (const auto& [prefix, amount] : families) {
    if (amount == Currency()) continue;
    for (std::string_view period : kPeriods) {
      AddToCounter(ds, std::string(prefix) + std::string(period), amount);
    }
  }
  ds.Post();
}

void ClerkList(TAStore& s, bool all, std::vector<std::string>& lines) {
  auto hold = s.Lock(StoreLockKind::kStore);
  TableDataSet& ds = s.tTrSum;
  struct FilterOff {
    TableDataSet& ds;
    ~FilterOff() {
      try {
        ds.Close();
        ds.SetFiltered(false);
        ds.SetFilter("");
      } catch (...) {
      }
    }
  } filter_off{ds};
  ds.SetFilter("CATEG=\"" + std::string(trsum::kClerkCategory) + "\"");
  ds.SetFiltered(true);
  OpenTrsum(s);
  TableField& numbr = ds.FieldByName("NUMBR");
  TableField& descrip = ds.FieldByName("DESCRIP");
  TableField* active = all ? nullptr : &ds.FieldByName("ACTIVE");
  for (ds.First(); !ds.Eof(); ds.Next()) {
    std::string number(Trim(numbr.AsString()));
    if (number.empty()) continue;
    if (active != nullptr && !active->AsBoolean()) continue;
    lines.push_back(number + kS + std::string(Trim(descrip.AsString())));
  }
}

void SetClerkGroup(TAStore& s, std::string_view clerk, std::string_view group) {
  if (clerk.size() > trsum::kNumbrWidth) return;  // no section has such a number
  auto hold = s.Lock(StoreLockKind::kStore);
  TableDataSet& ds = s.tTrSum;
  OpenTrsum(s);
  CloseOnExit close(ds);
  if (!ds.FindKey(std::string(trsum::kClerkCategory) + PadLeft(clerk, trsum::kNumbrWidth), true)) {
    return;
  }
  // A terminal may be adding a sale to the clerk's section at this moment.
  SectionLock lock{ds};
  ServerLock(ds);
  lock.locked = true;
  ds.Edit();
  ds.FieldByName("P10").SetAsString(group);
  ds.Post();
}

void TAStore::Net_Trsum(TRxTx& rx) {
  if (!rx.RequireParams(3, kStat)) return;
  std::string sub = rx.GetParam(3);
  if (sub == "ONE") {
    Section(*this, rx);
  } else if (sub == "MANY") {
    Many(*this, rx);
  } else if (sub == "CLERKS") {
    GetClerks(*this, rx);
  } else if (sub == "ALL") {
    GetAll(*this, rx);
  } else if (sub == "HELP") {
    AddHelpScreen(rx, HelpTrsum(StoreNumber()));
  } else if (sub == "READ") {
    Read(*this, rx);
  } else {
    rx.ReplyUnknown(sub);
  }
}

}  // namespace kelvane
