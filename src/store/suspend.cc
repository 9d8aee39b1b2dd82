// The sale lines parked on a table: SUSPEND, RESUME, PREVIEW, CLEAR, TRANSFER, BISTRO ADD and
// RESUME, NAMES, and the write of a sale into SUSP_<n>.DBF with its check.
//
// One record of SUSP_<n>.DBF per sale line, marked with the table's NAME and ID; a record with an
// empty NAME is a free slot that the next write may take. Terminals and other programs write the
// same file: every record change holds the record's lock (ServerLock) and looks at the record
// again once the lock is held; appends hold the header lock. The store's suspend lock serialises
// this server's own work on the file.

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include "dbf/serverlock.h"
#include "dbf/tabledataset.h"
#include "platform/dbfdate.h"
#include "platform/errors.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"
#include "server/net/rxtx.h"
#include "server/status_log.h"
#include "store/dataset_closer.h"
#include "store/table_service.h"
#include "store/tastore.h"
#include "store/undo_journal.h"

namespace kelvane {
namespace table_service {

namespace {

const std::string kSep = "\xA6";
constexpr int kSuspendAttempts = 3;
// A written sale whose stored lines differ from it by this much is written again.
const Currency kCheckTolerance = Currency::FromRaw(300);   // 0.03
const Currency kResumeTolerance = Currency::FromRaw(100);  // 0.01
const Currency kAddedFloor = Currency::FromRaw(100);       // 0.01

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// A line of more than kMaxLineFields fields raises.
std::vector<std::string> SplitFields(std::string_view line) { return SplitLine(line); }

// The SUSPEND dataset open for the passes of one operation: the first pass of an operation opens
// it and closes it on the way out, the passes inside it use that open (a SUSPEND checks its lines,
// writes them and reads the sale back on one open). Its walks read the file through the table's
// read-ahead window; every walk starts from the file again, and a record is read from the file
// once its lock is taken. A table that does not flush after each write is flushed on close when
// a pass changed records.
class SuspendOpen {
 public:
  explicit SuspendOpen(TAStore& s) : ds_(s.tSuspend) {
    if (current_ != nullptr && &current_->ds_ == &ds_ && ds_.Active()) {
      outer_ = current_;
      return;
    }
    ds_.Open();
    ds_.Table().SetReadAhead(true);
    // A sale's lines are many rewrites in a row: the header tells other programs of them once,
    // when the operation is done with the file.
    ds_.Table().PostponeHeaderStamp(true);
    outer_previous_ = current_;
    current_ = this;
  }
  ~SuspendOpen() {
    if (outer_ != nullptr) return;
    current_ = outer_previous_;
    try {
      if (ds_.Active()) {
        ds_.Table().SetReadAhead(false);
        ds_.Table().PostponeHeaderStamp(false);
      }
      // A table that flushes after every write has had its changes made durable (or queued for
      // the request's shared flush) as they were written.
      if (changed_ && !ds_.AutoFlush() && ds_.Active() && ds_.State() == DataSetState::kBrowse) {
        ds_.FlushTable();
      }
      ds_.Close();
    } catch (const std::exception& e) {
      WriteStatus("???", "Close of " + ds_.TableName() + " failed: " + e.what());
      try {
        ds_.Close();
      } catch (...) {
      }
    }
  }
  SuspendOpen(const SuspendOpen&) = delete;
  SuspendOpen& operator=(const SuspendOpen&) = delete;

  // A pass that changes records says so before its first change.
  void Changing() { (outer_ != nullptr ? outer_ : this)->changed_ = true; }
  // The opening pass, when its work is done: writes the postponed header stamp here, where a
  // failure fails the operation (on the way out it could only be logged).
  void Finish() {
    if (outer_ == nullptr && ds_.Active()) ds_.Table().PostponeHeaderStamp(false);
  }

 private:
  TableDataSet& ds_;
  SuspendOpen* outer_ = nullptr;           // the open this pass uses
  SuspendOpen* outer_previous_ = nullptr;  // for the opening one: the open it hides, if any
  bool changed_ = false;
  static thread_local SuspendOpen* current_;  // the innermost open of this thread
};

thread_local SuspendOpen* SuspendOpen::current_ = nullptr;

// The fields of a record that name its table and carry its value.
struct LineFields {
  explicit LineFields(TableDataSet& ds)
      : table(ds.Table()),
        name(ds.FieldByName("NAME")),
        id(ds.FieldByName("ID")),
        qty(ds.FieldByName("QTY")),
        price(ds.FieldByName("PRICE")),
        discount(ds.FieldByName("DISCOUNT")) {}
  DbfTable& table;
  TableField &name, &id, &qty, &price, &discount;
};

bool PlainText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Whether the record's NAME, blanks at both ends left out, is `name`. Walks ask this of every
// record in the file: where both are plain ASCII text (which reads the same in every code page)
// the stored bytes are compared as they stand, without making the field's text.
bool NameIs(LineFields& f, std::string_view name) {
  std::string_view raw = f.table.GetRaw(f.name.Def());
  if (PlainText(raw) && PlainText(name)) return Trim(raw) == name;
  return Trim(f.name.AsString()) == name;
}

bool Belongs(LineFields& f, std::string_view name, std::string_view selector) {
  return NameIs(f, name) && Selects(selector, f.id.AsInteger());
}

// Whether record bytes `rec`, as the read-ahead window holds them, are a line of the table (or,
// with `free_too`, a free slot). Only what reads plainly is judged; anything else (a deleted
// record, a name that is not plain ASCII, an ID that is not a whole number) counts as not.
bool LooksLikeLine(const char* rec, LineFields& f, std::string_view name,
                   const std::function<bool(int64_t)>& id_fits, bool free_too) {
  if (rec[0] != ' ') return false;
  const DbfField& n = f.name.Def();
  std::string_view raw_name(rec + n.offset, n.length);
  if (!PlainText(raw_name)) return false;
  std::string_view trimmed = Trim(raw_name);
  if (trimmed.empty()) return free_too;
  if (trimmed != name || !PlainText(name)) return false;
  const DbfField& i = f.id.Def();
  if (i.type != 'N' || i.decimals != 0) return false;
  std::string_view raw_id = Trim(std::string_view(rec + i.offset, i.length));
  int64_t id = 0;
  if (!raw_id.empty()) {
    auto v = TryParseInt(raw_id);
    if (!v) return false;
    id = *v;
  }
  return id_fits(id);
}

bool LooksLikeLine(const char* rec, LineFields& f, std::string_view name, std::string_view selector,
                   bool free_too) {
  return LooksLikeLine(
      rec, f, name, [&](int64_t id) { return Selects(selector, id); }, free_too);
}

// The run of records a pass that changes lines locks with one request: from the record it is
// at, the following records of the read-ahead window that look like records it will change, at
// most `most` of them. Each record is still locked (as part of the run) and read again from the
// file before it is judged and written; a run the system refuses leaves the pass to lock record
// by record.
class LineRun {
 public:
  explicit LineRun(DbfTable& table) : table_(table) {}
  ~LineRun() {
    try {
      Release();
    } catch (...) {
    }
  }
  LineRun(const LineRun&) = delete;
  LineRun& operator=(const LineRun&) = delete;

  template <typename Looks>
  void TryFrom(uint32_t first, size_t most, Looks looks_like_one) {
    if (held_ || most < 2) return;
    uint32_t last = first;
    while (last - first + 1 < most) {
      const char* rec = table_.WindowRecord(last + 1);
      if (rec == nullptr || !looks_like_one(rec)) break;
      ++last;
    }
    if (last == first || !table_.LockRecordRun(first, last)) return;
    held_ = true;
    last_ = last;
  }
  // Let go of the run once the pass has moved past it (or is done).
  void ReleaseBefore(uint32_t record) {
    if (held_ && record > last_) Release();
  }
  void Release() {
    if (!held_) return;
    held_ = false;
    table_.Unlock();
  }

 private:
  DbfTable& table_;
  bool held_ = false;
  uint32_t last_ = 0;
};

// QTY x PRICE x (1 - DISCOUNT / 100), each product rounded to four decimals; an amount out of
// range raises.
Currency LineValue(Currency qty, Currency price, Currency discount) {
  return (qty * price).LessPercent(discount);
}

// The line value of the record as stored.
Currency LineValue(TableDataSet& ds, LineFields& f) {
  return LineValue(AmountOf(ds, f.qty), AmountOf(ds, f.price), AmountOf(ds, f.discount));
}

// The items total of the table as the file holds it now.
Currency ItemsTotal(TAStore& s, std::string_view name, std::string_view selector) {
  TableDataSet& ds = s.tSuspend;
  SuspendOpen open(s);
  LineFields f(ds);
  Currency total;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    if (Belongs(f, name, selector)) total += LineValue(ds, f);
  }
  return total;
}

// --- Sale lines in and out -------------------------------------------------------------------

// The text field `field` stores for number text `value` (its decimals), or nullopt when the text
// is not a number of the field's kind.
std::optional<std::string> StoredNumberText(TableField& field, const std::string& value) {
  bool whole = field.Kind() != FieldKind::kFloat && field.Kind() != FieldKind::kCurrency;
  double number = 0;
  if (whole) {
    auto v = TryParseInt(Trim(value));
    if (!v) return std::nullopt;
    number = static_cast<double>(*v);
  } else {
    auto v = TryParseFloat(Trim(value));
    if (!v) return std::nullopt;
    number = *v;
  }
  char text[400];
  int n = std::snprintf(text, sizeof text, "%.*f", static_cast<int>(field.Def().decimals), number);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return std::string(sizeof text, '9');
  return std::string(text, static_cast<size_t>(n));
}

// Whether `value` fits field `field` as the field would convert it; the reason when not. Text is
// cut at the field's length, as every text field is written.
std::string FitProblem(TableField& field, const std::string& value) {
  const DbfField& def = field.Def();
  switch (field.Kind()) {
    case FieldKind::kSmallInt:
    case FieldKind::kInteger:
    case FieldKind::kLargeInt:
    case FieldKind::kFloat:
    case FieldKind::kCurrency: {
      if (IsBlank(value)) return {};
      std::optional<std::string> text = StoredNumberText(field, value);
      if (!text) {
        return field.Kind() == FieldKind::kFloat || field.Kind() == FieldKind::kCurrency
                   ? "is not a valid floating point value"
                   : "is not a valid integer value";
      }
      if (text->size() > def.length) {
        return "does not fit " + std::to_string(def.length) + " characters";
      }
      return {};
    }
    case FieldKind::kDate:
    case FieldKind::kDateTime:
      if (!value.empty() && !DbfDate::ParseDisplay(value)) return "is not a valid date";
      return {};
    default:
      return {};
  }
}

// The amount a line's field holds once written: 0 when the line leaves it out or blank.
Currency LineAmount(const std::vector<std::string>& line, TableField& field) {
  size_t i = static_cast<size_t>(field.Def().number - 1);
  if (i >= line.size() || IsBlank(line[i])) return Currency();
  std::optional<std::string> text = StoredNumberText(field, line[i]);
  return text ? Currency::Parse(*text) : Currency();
}

// The whole sale checked before anything is written: every value fits its field, every line
// names the table (NAME as the request names it, ID selected), and the table's value fits the
// TABLE record. Returns the value the lines add. A refused sale changes nothing.
Currency CheckSaleLines(TableDataSet& ds, const std::vector<std::vector<std::string>>& lines,
                        std::string_view name, std::string_view selector) {
  LineFields f(ds);
  Currency total;
  for (size_t l = 0; l < lines.size(); ++l) {
    const std::vector<std::string>& line = lines[l];
    size_t n = std::min(line.size(), static_cast<size_t>(ds.FieldCount()));
    for (size_t i = 0; i < n; ++i) {
      TableField& field = ds.Fields(static_cast<int>(i));
      std::string problem = FitProblem(field, line[i]);
      if (!problem.empty()) {
        throw EKVSServer("Sale line " + std::to_string(l + 1) + ", field " + field.FieldName() +
                         ": '" + line[i] + "' " + problem);
      }
    }
    // A line of another table (a name in other letters, a stray control character, another
    // ID) would be written where the table's own check cannot find it.
    auto value_of = [&](TableField& field) {
      size_t i = static_cast<size_t>(field.Def().number - 1);
      return i < line.size() ? line[i] : std::string();
    };
    std::string line_name(Trim(value_of(f.name).substr(0, f.name.Def().length)));
    std::string line_id = value_of(f.id);
    std::optional<int64_t> id =
        IsBlank(line_id) ? std::optional<int64_t>(0) : TryParseInt(Trim(line_id));
    if (line_name != name || !id || !Selects(selector, *id)) {
      throw EKVSServer("Sale line " + std::to_string(l + 1) + " is for table '" + line_name +
                       "' (ID " + line_id + "), not '" + std::string(name) + "' (" +
                       std::string(selector) + ")");
    }
    total +=
        LineValue(LineAmount(line, f.qty), LineAmount(line, f.price), LineAmount(line, f.discount));
  }
  return total;
}

// Writes one sale line into the record being edited or appended: a blank record first (a reused
// slot keeps nothing of the line it held before), then the line's values in field order. A date
// left empty in the line stays empty.
void WriteSaleLine(TableDataSet& ds, const std::vector<std::string>& line) {
  ds.Table().BlankRecord();
  size_t n = std::min(line.size(), static_cast<size_t>(ds.FieldCount()));
  for (size_t i = 0; i < n; ++i) {
    TableField& field = ds.Fields(static_cast<int>(i));
    if ((field.Kind() == FieldKind::kDate || field.Kind() == FieldKind::kDateTime) &&
        line[i].empty()) {
      continue;
    }
    field.SetAsString(line[i]);
  }
  ds.NoteFieldChanged();
}

// A field's value as a data line carries it.
std::string ItemText(TableDataSet& ds, TableField& field) {
  if (IsBlank(ds.Table().GetRaw(field.Def()))) return {};
  switch (field.Kind()) {
    case FieldKind::kSmallInt:
    case FieldKind::kInteger:
    case FieldKind::kLargeInt:
    case FieldKind::kFloat:
    case FieldKind::kCurrency:
      return NumberText(ds, field);
    case FieldKind::kBoolean:
      return field.AsBoolean() ? "True" : "False";
    case FieldKind::kDate:
    case FieldKind::kDateTime:
      if (field.IsNull()) return {};
      return std::to_string(field.AsDate() - DbfDate::k18991230);
    default:
      return field.AsString();
  }
}

// The items section of a table: "DATA", the field definitions, one line per sale line in file
// order, "¦DATA". Returns the items total of the lines listed. Caller holds the suspend lock.
Currency ListTableItems(TAStore& s, TRxTx& rx, std::string_view name, std::string_view selector) {
  std::string wanted = rx.RequestValue("FIELDS");
  std::set<std::string> names;
  for (std::string& n : SplitFields(wanted)) names.insert(std::move(n));
  TableDataSet& ds = s.tSuspend;
  SuspendOpen open(s);
  std::vector<int> listed;
  std::string defs;
  for (int i = 0; i < ds.FieldCount(); ++i) {
    TableField& field = ds.Fields(i);
    if (!wanted.empty() && names.count(UpperCase(field.FieldName())) == 0) continue;
    listed.push_back(i);
    const DbfField& def = field.Def();
    if (!defs.empty()) defs += kSep;
    defs += field.FieldName() + ";" + std::string(1, def.type) + ";" + std::to_string(def.length) +
            ";" + std::to_string(def.decimals);
  }
  rx.AddReply("DATA");
  rx.AddReply(defs);
  LineFields f(ds);
  Currency total;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    if (!Belongs(f, name, selector)) continue;
    std::string line;
    for (size_t k = 0; k < listed.size(); ++k) {
      if (k > 0) line += kSep;
      line += ItemText(ds, ds.Fields(listed[k]));
    }
    rx.AddReply(std::move(line));
    total += LineValue(ds, f);
  }
  rx.AddReply(kSep + "DATA");
  return total;
}

// The journal of a change of a table's sale: its lines and the table records, taken back whole
// unless the change commits.
struct SaleJournal {
  SaleJournal(TAStore& s, const std::string& what)
      : journal(UndoJournalPath(s.tSuspend.FullPath()), what) {
    journal.Watch(s.tSuspend, "NAME");
    journal.Watch(s.tTable);
  }
  UndoJournal journal;
};

// Frees every line of a locked table and makes the table free. Caller holds the suspend lock.
void ClearTableItems(TAStore& s, TRxTx& rx, std::string_view name, std::string_view selector) {
  if (!IntTABLE_IsLocked(s, rx, name, selector)) {
    throw EKVSServer(Quoted(name) + " is not locked.");
  }
  SaleJournal change(s, "CLEAR of table " + std::string(name));
  {
    TableDataSet& ds = s.tSuspend;
    SuspendOpen open(s);
    open.Changing();
    LineFields f(ds);
    LineRun run(ds.Table());
    for (ds.First(); !ds.Eof(); ds.Next()) {
      run.ReleaseBefore(ds.RecNo());
      if (!Belongs(f, name, selector)) continue;
      run.TryFrom(ds.RecNo(), SIZE_MAX,
                  [&](const char* rec) { return LooksLikeLine(rec, f, name, selector, false); });
      EditIf(ds, [&] {
        if (!Belongs(f, name, selector)) return false;
        f.name.SetAsString("");
        return true;
      });
    }
    run.Release();
    open.Finish();
  }
  IntTABLE_Unlock(s, rx, name, "U", Currency(), "", selector);
  change.journal.Commit();
}

enum class SuspendMode { kReplace, kAdd };

// One pass writing the sale: reuse, append and (replace mode) cleaning. Returns the running total
// of the lines written.
Currency WriteSale(TAStore& s, const std::vector<std::vector<std::string>>& lines, SuspendMode mode,
                   std::string_view name, std::string_view selector) {
  TableDataSet& ds = s.tSuspend;
  SuspendOpen open(s);
  open.Changing();
  LineFields f(ds);
  Currency total;
  size_t next = 0;
  auto write = [&] {
    WriteSaleLine(ds, lines[next]);
    ++next;
  };
  auto written = [&] { total += LineValue(ds, f); };

  // Add mode writes after the table's last line (by its ID as written); the lines before stay.
  uint32_t after = 0;
  if (mode == SuspendMode::kAdd) {
    for (ds.First(); !ds.Eof(); ds.Next()) {
      if (NameIs(f, name) && f.id.AsString() == selector) after = ds.RecNo();
    }
  }
  ds.First();
  while (!ds.Eof() && ds.RecNo() <= after) ds.Next();

  // Reuse pass: free slots and the table's own lines.
  auto reusable = [&] { return NameIs(f, "") || Belongs(f, name, selector); };
  // A slot that already holds exactly the line (a table's own line written back in its place,
  // the usual case when a sale is resumed and parked again) is left as it stands: its bytes,
  // read again under the lock, are those that would be written. Memo fields are written apart
  // from the record, so a table with any keeps writing every line.
  DbfTable& table = ds.Table();
  bool has_memo = false;
  for (const DbfField& def : table.Fields()) has_memo = has_memo || IsMemoType(def.type);
  LineRun run(table);
  for (; next < lines.size() && !ds.Eof(); ds.Next()) {
    run.ReleaseBefore(ds.RecNo());
    if (!reusable()) continue;
    run.TryFrom(ds.RecNo(), lines.size() - next,
                [&](const char* rec) { return LooksLikeLine(rec, f, name, selector, true); });
    bool took = false;
    EditIf(ds, [&] {
      if (!reusable()) return false;  // another writer took it meanwhile
      write();
      took = true;
      return has_memo ||
             std::memcmp(table.RecordBuffer(), table.LastReadBuffer(), table.RecordLength()) != 0;
    });
    if (took) written();
  }
  run.Release();
  // Append pass: the reuse pass went through to the end of the file.
  bool appended = next < lines.size();
  while (next < lines.size()) {
    AppendLocked(ds, write);
    written();
  }
  // Cleaning pass, from the record after the last one reused: older lines of the table that
  // were not reused become free slots.
  if (mode == SuspendMode::kReplace && !appended) {
    for (; !ds.Eof(); ds.Next()) {
      run.ReleaseBefore(ds.RecNo());
      if (!Belongs(f, name, selector)) continue;
      run.TryFrom(ds.RecNo(), SIZE_MAX,
                  [&](const char* rec) { return LooksLikeLine(rec, f, name, selector, false); });
      EditIf(ds, [&] {
        if (!Belongs(f, name, selector)) return false;
        f.name.SetAsString("");
        return true;
      });
    }
    run.Release();
  }
  return total;
}

// Writes the request's sale lines for the table; returns the table's new value.
Currency IntTABLE_Suspend(TAStore& s, TRxTx& rx, SuspendMode mode, std::string_view selector,
                          std::string_view name) {
  std::vector<std::vector<std::string>> lines;
  const std::vector<std::string>& request = rx.RequestLines();
  for (size_t i = 1; i < request.size(); ++i) {
    if (request[i].empty()) continue;
    lines.push_back(SplitFields(request[i]));
  }
  SuspendOpen open(s);  // one open for the check, the writes and the read-back
  Currency value = CheckSaleLines(s.tSuspend, lines, name, selector);
  if (mode == SuspendMode::kAdd) value += ItemsTotal(s, name, selector);
  CheckTableValue(s, value);
  for (int attempt = 1;; ++attempt) {
    Currency total = WriteSale(s, lines, mode, name, selector);
    Currency stored = ItemsTotal(s, name, selector);
    if (mode == SuspendMode::kAdd) {
      open.Finish();
      return stored == Currency() ? kAddedFloor : stored;
    }
    Currency diff = stored - total;
    if (diff < Currency()) diff = -diff;
    if (diff < kCheckTolerance) {
      open.Finish();
      return total;
    }
    WriteStatus("???", "IntTABLE_Suspend - Sale not saved correctly.");
    if (attempt >= kSuspendAttempts) throw EKVSServer("Suspend failed.");
  }
}

std::string Money2(Currency c) {
  char text[64];
  std::snprintf(text, sizeof text, "%0.2f", c.ToDouble());
  return text;
}

void BistroAdd(TAStore& s, TRxTx& rx) {
  const std::string where = "STAT" + kSep + "IntTABLE_BistroAdd - ";
  std::string name(Trim(rx.GetParam(5)));
  std::string last_add = UpperCase(Trim(rx.GetParam(6)));
  std::string selector = UpperCase(Trim(rx.GetParam(7)));
  try {
    auto lock = s.Lock(StoreLockKind::kSuspend);
    if (!IntTABLE_IsLocked(s, rx, name, selector)) {
      throw EKVSServer(Quoted(name) + " is not locked.");
    }
    SaleJournal change(s, "BISTRO ADD to table " + name);
    change.journal.WatchAppendsWith(s.tSuspend, "NAME", name);
    Currency value = IntTABLE_Suspend(s, rx, SuspendMode::kAdd, selector, name);
    IntTABLE_Unlock(s, rx, name, "K", value, last_add, selector);
    change.journal.Commit();
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

void BistroResume(TAStore& s, TRxTx& rx) {
  const std::string where = "STAT" + kSep + "IntTABLE_BistroGET - ";
  std::string name(Trim(rx.GetParam(5)));
  try {
    auto lock = s.Lock(StoreLockKind::kSuspend);
    ListTableItems(s, rx, name, kAllTables);
    ClearTableItems(s, rx, name, kAllTables);
    rx.AddReply("RESUME" + kSep);
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

}  // namespace

void TABLE_Suspend(TAStore& s, TRxTx& rx) {
  const std::string where = "STAT" + kSep + "TABLE_Suspend - ";
  if (!rx.RequireParams(5, where)) return;
  std::string name(Trim(rx.GetParam(4)));
  try {
    auto lock = s.Lock(StoreLockKind::kSuspend);
    std::string selector(Trim(rx.GetParam(6)));
    if (!IntTABLE_IsLocked(s, rx, name, selector)) {
      rx.AddReply(where + Quoted(name) + " is not locked.");
      return;
    }
    SaleJournal change(s, "SUSPEND of table " + name);
    change.journal.WatchAppendsWith(s.tSuspend, "NAME", name);
    Currency value = IntTABLE_Suspend(s, rx, SuspendMode::kReplace, selector, name);
    IntTABLE_Unlock(s, rx, name, "U", value, rx.GetParam(5), selector);
    change.journal.Commit();
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

void TABLE_Resume(TAStore& s, TRxTx& rx) {
  const std::string where = "STAT" + kSep + "TABLE_Resume - ";
  if (!rx.RequireParams(4, where)) return;
  std::string sub = rx.GetParam(3);
  std::string name(Trim(rx.GetParam(4)));
  std::string selector(Trim(rx.GetParam(5)));
  try {
    auto lock = s.Lock(StoreLockKind::kSuspend);
    Currency value;
    std::string last_add;
    if (sub == "RESUME") {
      std::string terminal(Trim(rx.GetParam(6)));
      LockResult taken = IntTABLE_Lock(s, rx, name, selector, terminal);
      if (!taken.ok) {
        rx.AddReply(where + Quoted(name) + " locking failed.");
        return;
      }
      value = taken.value;
      last_add = taken.last_add;
    }
    Currency total = ListTableItems(s, rx, name, selector);
    rx.AddReply("RESUME" + kSep + kSep + last_add);
    Currency diff = value - total;
    if (diff < Currency()) diff = -diff;
    if (diff > kResumeTolerance) {
      rx.AddReply("ERROR" + kSep + "Table Value = $" + Money2(value) + ", Resumed Value = $" +
                  Money2(total));
    }
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

void TABLE_Clear(TAStore& s, TRxTx& rx) {
  const std::string where = "STAT" + kSep + "TABLE_Clear - ";
  if (!rx.RequireParams(5, where)) return;
  try {
    auto lock = s.Lock(StoreLockKind::kSuspend);
    std::string name(Trim(rx.GetParam(4)));
    std::string selector(Trim(rx.GetParam(5)));
    ClearTableItems(s, rx, name, selector);
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

void TABLE_Transfer(TAStore& s, TRxTx& rx) {
  const std::string where = "STAT" + kSep + "TABLE_Transfer - ";
  try {
    auto suspend_lock = s.Lock(StoreLockKind::kSuspend);
    auto store_lock = s.Lock(StoreLockKind::kStore);
    std::string from(Trim(rx.GetParam(4)));
    std::string to(Trim(rx.GetParam(5)));
    for (const std::string& name : {from, to}) {
      if (Holder(s, name, kAllTables) != Requester(rx)) {
        throw EKVSServer(Quoted(name) + " is not locked by calling terminal.");
      }
    }
    SaleJournal change(s, "TRANSFER of table " + from + " to " + to);
    // The guests and the symbol text go with the lines.
    int64_t covers = 0;
    std::string disptext;
    {
      TableDataSet& t = s.tTable;
      s.OpenTable();
      CloseOnExit close(t);
      for (t.First(); !t.Eof(); t.Next()) {
        if (Trim(t.FieldByName("NAME").AsString()) != from ||
            !Selects(kAllTables, t.FieldByName("ID").AsInteger())) {
          continue;
        }
        covers = t.FieldByName("COVERS").AsInteger();
        disptext = t.FieldByName("DISPTEXT").AsString();
        break;
      }
    }
    Currency total;
    {
      TableDataSet& ds = s.tSuspend;
      SuspendOpen open(s);
      open.Changing();
      LineFields f(ds);
      // Lines from 9900 up (tables outside the floor plan) stay where they are.
      auto movable = [&] { return f.id.AsInteger() < 9900; };
      LineRun run(ds.Table());
      for (ds.First(); !ds.Eof(); ds.Next()) {
        run.ReleaseBefore(ds.RecNo());
        if (!movable()) continue;
        if (NameIs(f, from)) {
          run.TryFrom(ds.RecNo(), SIZE_MAX, [&](const char* rec) {
            return LooksLikeLine(
                rec, f, from, [](int64_t id) { return id < 9900; }, false);
          });
          EditIf(ds, [&] {
            if (!movable() || !NameIs(f, from)) return false;
            f.name.SetAsString(to);
            return true;
          });
        }
        if (NameIs(f, to)) total += LineValue(ds, f);
      }
      run.Release();
      open.Finish();
    }
    {
      TableDataSet& t = s.tTable;
      s.OpenTable();
      CloseOnExit close(t);
      for (t.First(); !t.Eof(); t.Next()) {
        if (Trim(t.FieldByName("NAME").AsString()) != to ||
            !Selects(kAllTables, t.FieldByName("ID").AsInteger())) {
          continue;
        }
        EditLocked(t, [&] {
          t.FieldByName("COVERS").SetAsInteger(covers);
          t.FieldByName("DISPTEXT").SetAsString(disptext);
        });
        break;
      }
    }
    IntTABLE_Unlock(s, rx, from, " ", Currency(), "", kAllTables);
    IntTABLE_Unlock(s, rx, to, "U", total, FormatTimestamp(Now()), kAllTables);
    change.journal.Commit();
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

void TABLE_Bistro(TAStore& s, TRxTx& rx) {
  std::string op = UpperCase(rx.GetParam(4));
  if (op == "ADD") {
    BistroAdd(s, rx);
  } else if (op == "RESUME") {
    BistroResume(s, rx);
  } else {
    rx.AddReply("STAT" + kSep + "TABLE_Names - Command should be ADD or RESUME, it was " + op);
  }
}

void TABLE_Names(TAStore& s, TRxTx& rx) {
  std::string selector = rx.GetParam(4);
  try {
    auto lock = s.Lock(StoreLockKind::kSuspend);
    TableDataSet& ds = s.tSuspend;
    // The selector goes into a filter text: only a whole number is taken.
    ds.SetFilter(Trim(selector) == kAllTables ? "ID < 9990"
                                              : "ID = " + std::to_string(ParseInt(Trim(selector))));
    ds.SetFiltered(true);
    struct Unfilter {
      TableDataSet& ds;
      ~Unfilter() {
        try {
          ds.Close();
          ds.SetFiltered(false);
          ds.SetFilter("");
        } catch (...) {
        }
      }
    } unfilter{ds};
    ds.Open();
    TableField& name = ds.FieldByName("NAME");
    std::vector<std::string> seen;
    rx.AddReply("DATA");
    for (ds.First(); !ds.Eof(); ds.Next()) {
      std::string n = name.AsString();
      if (IsBlank(n)) continue;
      bool dup = false;
      for (const std::string& m : seen) dup = dup || SameText(m, n);
      if (dup) continue;
      seen.push_back(n);
      rx.AddReply(n);
    }
    rx.AddReply(kSep + "DATA");
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply("STAT" + kSep + "TABLE_Names - " + e.what());
  }
}

}  // namespace table_service
}  // namespace kelvane
