// The TABLE service: sub-command dispatch, the sub-commands on table records and the hold list,
// and the internal lock, lock test and unlock operations the sale-line sub-commands use.

#include "store/table_service.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "dbf/serverlock.h"
#include "dbf/tabledataset.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"
#include "server/help_texts.h"
#include "server/net/rxtx.h"
#include "server/srvmain.h"
#include "server/status_log.h"
#include "store/tastore.h"

namespace kelvane {

namespace table_service {

namespace {

// Each sub-command handler takes the store lock, opens the shared TABLE dataset where it needs
// records, finds one by name and selector, and answers through the TRxTx it is given. Holds are
// kept apart from the records, as in-memory entries joining a table name to a terminal address, so
// checking for one needs no file access. Record changes go through EditLocked, EditIf or
// AppendLocked, which take the file lock, post and unlock. Exceptions caught in a handler become a
// reply line, while the internal operations throw to their caller. Net_Table picks the handler
// from the third request field.
const std::string kSep = "\xA6";

// Puts a name in double quotes for the reply texts, so that an empty name or one with blanks stays
// visible.
std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The TABLE dataset open for one operation (which drops the table cache). Its walks read the
// file through the table's read-ahead window, a walk starting from the file again; a record is
// read from the file once its lock is taken.
class TableOpen {
 public:
  // Opens the store's one shared dataset, so the cursor and fields belong to whoever holds the
  // store lock. The handlers create this object after taking that lock, so it is destroyed, and
  // the table closed, before the lock is released.
  explicit TableOpen(TAStore& s) : s_(s) {
    s_.OpenTable();
    s_.tTable.Table().SetReadAhead(true);
  }
  // Errors are logged and go no further, because an exception leaving a destructor ends the
  // program. This also runs while another exception is unwinding, and that one must still reach
  // the handler that turns it into a reply.
  ~TableOpen() {
    try {
      if (s_.tTable.Active()) s_.tTable.Table().SetReadAhead(false);
      s_.tTable.Close();
    } catch (const std::exception& e) {
      WriteStatus("???", "Close of " + s_.tTable.TableName() + " failed: " + e.what());
    }
  }
  TableOpen(const TableOpen&) = delete;
  TableOpen& operator=(const TableOpen&) = delete;

 private:
  TAStore& s_;
};

// The selector parsed once for a walk over the table.
class Selection {
 public:
  // Parses the selector once, so a walk compares plain integers. Text that is neither kAllTables
  // nor a number fails here, before any record is looked at.
  explicit Selection(std::string_view selector) : all_(Trim(selector) == kAllTables) {
    if (!all_) id_ = ParseInt(Trim(selector));
  }
  // The all-tables selector leaves out ids from kFirstHiddenId up. Such a record can be reached
  // only by naming its exact id.
  bool operator()(int64_t id) const { return all_ ? id < kFirstHiddenId : id == id_; }

 private:
  bool all_;
  int64_t id_ = 0;
};

// A stored name " 12" matches "12" under kTrimmed but not under kAsStored, which keeps the leading
// blank.
enum class NameMatch { kTrimmed, kAsStored };

// Moves to the first selected record, in file order, whose NAME equals `name`: with blanks removed
// at both ends, or (kAsStored) only trailing blanks not counted.
bool FindTable(TableDataSet& ds, std::string_view name, std::string_view selector,
               NameMatch match = NameMatch::kTrimmed) {
  // Only the stored name is trimmed in the comparison below; the wanted name is used as passed, so
  // a caller that accepts blanks around it must trim first. On success the cursor stays on the
  // record, ready for reading or for EditLocked. On failure it is at the end of the file.
  Selection selected(selector);
  TableField& id = ds.FieldByName("ID");
  TableField& nm = ds.FieldByName("NAME");
  for (ds.First(); !ds.Eof(); ds.Next()) {
    if (!selected(id.AsInteger())) continue;
    std::string stored = nm.AsString();
    std::string_view compared = match == NameMatch::kTrimmed ? Trim(stored) : stored;
    if (compared == name) return true;
  }
  return false;
}

std::string Field(TableDataSet& ds, std::string_view name) {
  return ds.FieldByName(name).AsString();
}
std::string Number(TableDataSet& ds, std::string_view name) {
  return NumberText(ds, ds.FieldByName(name));
}

// The first hold-list entry of the table, whatever the selector.
std::vector<std::string>::iterator HoldEntry(TAStore& s, std::string_view name) {
  // The separator belongs to the prefix: without it, a search for table "1" would also match the
  // entry of table "12". The result is the list's end when there is no entry, and any insert or
  // erase makes it stale.
  std::string prefix = std::string(name) + kSep;
  return std::find_if(s.hold_list.begin(), s.hold_list.end(),
                      [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}
// Returns the address part of the first entry for the name, or an empty string when there is none.
// Names are compared exactly, so callers pass a trimmed name, the form in which TABLE_Hold stores
// it.
std::string HolderOf(const TAStore& s, std::string_view name) {
  std::string prefix = std::string(name) + kSep;
  for (const std::string& e : s.hold_list) {
    if (e.rfind(prefix, 0) == 0) return e.substr(prefix.size());
  }
  return std::string();
}

// The STAT a terminal is shown: "B" for a held table.
std::string ShownStat(TableDataSet& ds, bool held) {
  // A hold changes only what is displayed; the STAT in the file stays as it was and shows again
  // once the hold is gone.
  return held ? std::string("B") : Field(ds, "STAT");
}

std::string TrimmedParam(TRxTx& rx, int n) { return std::string(Trim(rx.GetParam(n))); }
// Makes an absent trailing parameter the same as an empty one.
std::string OptionalParam(TRxTx& rx, int n) {
  return n <= rx.ParamCount() ? TrimmedParam(rx, n) : std::string();
}

// --- ALL, GROUP, GET -------------------------------------------------------------------------

void TABLE_GetAll(TAStore& s, TRxTx& rx) {
  std::string selector = rx.GetParam(4);
  try {
    auto lock = s.Lock(StoreLockKind::kStore);
    rx.AddReply("F" + kSep + "ID" + kSep + "NAME" + kSep + "STAT-STATX" + kSep + "RESVD" + kSep +
                "VALUE" + kSep + "TERMINAL");
    rx.AddReply("DATA");
    TableOpen open(s);
    TableDataSet& ds = s.tTable;
    Selection selected(selector);
    bool all = Trim(selector) == kAllTables;
    for (ds.First(); !ds.Eof(); ds.Next()) {
      int64_t id = ds.FieldByName("ID").AsInteger();
      if (!selected(id)) continue;
      std::string name = Field(ds, "NAME");
      // Holds count only for the all-tables selector, the same rule as in Holder. With a single id
      // the stored STAT is shown even if the name is held.
      bool held = all && !HolderOf(s, Trim(name)).empty();
      rx.AddReply(std::to_string(id) + kSep + name + kSep + ShownStat(ds, held) + kSep +
                  Field(ds, "STATX") + kSep + std::string(Trim(Field(ds, "RESVD"))) + kSep +
                  Number(ds, "VALUE") + kSep + Field(ds, "TERMINAL"));
    }
    rx.AddReply(kSep + "DATA");
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply("STAT" + kSep + "TABLE_GetAll - " + e.what());
  }
}

void TABLE_GetGroup(TAStore& s, TRxTx& rx) {
  if (!rx.RequireParams(4, "STAT" + kSep + "TABLE_GetGroup - ")) return;
  try {
    // A group that is not a whole number is the request's error, answered like any other.
    int64_t group = ParseInt(Trim(rx.GetParam(4)));
    auto lock = s.Lock(StoreLockKind::kStore);
    // The range test must come before the cast. Group 4294967297 cut to 32 bits would become 1 and
    // be answered with the cached lines of group 1.
    if (group >= INT32_MIN && group <= INT32_MAX &&
        s.table_cache.IsValid(static_cast<int32_t>(group))) {
      for (const std::string& line : s.table_cache.Lines()) rx.AddReply(line);
      rx.ReplyOK();
      return;
    }
    // The lines are gathered here first, so an error halfway through the walk leaves no partial
    // table in the reply, and the same lines can then go to the cache.
    std::vector<std::string> lines;
    lines.push_back("F" + kSep + "ID" + kSep + "NAME" + kSep + "STAT-STATX" + kSep + "VALUE" +
                    kSep + "DISPTEXT" + kSep + "POSX" + kSep + "POSY" + kSep + "SIZEX" + kSep +
                    "SIZEY" + kSep + "SHAPE" + kSep + "DRAGTO" + kSep + "TERMINAL");
    lines.push_back("DATA");
    {
      // Opening the table drops the cache, so this block has to end before the cache is filled
      // below. It also closes the file before the reply is built.
      TableOpen open(s);
      TableDataSet& ds = s.tTable;
      for (ds.First(); !ds.Eof(); ds.Next()) {
        int64_t id = ds.FieldByName("ID").AsInteger();
        // Whole-number division makes the hundreds of the id its group: 1205 / 100 is 12, so ids
        // 1200 to 1299 form group 12.
        if (id / 100 != group) continue;
        std::string name = Field(ds, "NAME");
        bool held = !HolderOf(s, Trim(name)).empty();
        std::string disp = Field(ds, "DISPTEXT");
        // For a record with STATX "R", the RESVD text stands in when there is no display text; a
        // lone "." counts as none.
        if ((disp.empty() || disp == ".") && Field(ds, "STATX") == "R") disp = Field(ds, "RESVD");
        std::string line = std::to_string(id) + kSep + name + kSep + ShownStat(ds, held) + kSep +
                           Field(ds, "STATX") + kSep + Number(ds, "VALUE") + kSep + disp;
        for (const char* f : {"POSX", "POSY", "SIZEX", "SIZEY", "SHAPE"}) {
          line += kSep + Number(ds, f);
        }
        line += kSep + Field(ds, "LASTADD") + kSep + Field(ds, "DRAGTO") + kSep +
                Field(ds, "TERMINAL") + kSep + Number(ds, "COVERS");
        lines.push_back(std::move(line));
      }
    }
    lines.push_back(kSep + "DATA");
    for (const std::string& line : lines) rx.AddReply(line);
    // A group outside the 32-bit range cannot be a cache key, so its answer is sent but not kept.
    if (group >= INT32_MIN && group <= INT32_MAX) {
      s.table_cache.Fill(lines, static_cast<int32_t>(group));
    }
    rx.ReplyOK();
    std::string joined;
    for (const std::string& line : lines) joined += (joined.empty() ? "" : ",") + line;
    WriteStatus("???", joined);
  } catch (const std::exception& e) {
    rx.AddReply("STAT" + kSep + "TABLE_GetGroup - " + e.what());
  }
}

void TABLE_GetOne(TAStore& s, TRxTx& rx) {
  if (!rx.RequireParams(4, "STAT" + kSep + "TABLE_GetOne - ")) return;
  std::string name = rx.GetParam(4);
  std::string selector = rx.GetParam(5);
  try {
    auto lock = s.Lock(StoreLockKind::kStore);
    TableOpen open(s);
    TableDataSet& ds = s.tTable;
    if (!FindTable(ds, name, selector)) {
      rx.AddReply("STAT" + kSep + "TABLE_GetOne - " + Quoted(name) + " not found.");
      return;
    }
    // The hold test uses the request's selector, so a hold shows as "B" only when all tables were
    // selected.
    bool held = !Holder(s, name, selector).empty();
    std::string line = "STORE" + kSep + s.StoreNumber() + kSep + "TABLE" + kSep + name + kSep +
                       Number(ds, "ID") + kSep + ShownStat(ds, held) + kSep + Field(ds, "STATX") +
                       kSep + std::string(Trim(Field(ds, "RESVD"))) + kSep + Number(ds, "VALUE") +
                       kSep + Field(ds, "DISPTEXT");
    for (const char* f : {"POSX", "POSY", "SIZEX", "SIZEY", "SHAPE"}) line += kSep + Number(ds, f);
    line += kSep + Field(ds, "DRAGTO");
    rx.AddReply(line);
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply("STAT" + kSep + "TABLE_GetOne - " + e.what());
  }
}

// --- SET, NEW, DELETE ------------------------------------------------------------------------

void Table_SetOne(TAStore& s, TRxTx& rx, bool create) {
  const std::string where = "STAT" + kSep + "Table_SetOne - ";
  // Fields 3 to 15 are all read: a shorter request is incomplete.
  if (!rx.RequireParams(15, where)) return;
  // The array index equals the request's parameter number, which is why the first three slots stay
  // empty.
  std::string f[16];
  for (int i = 3; i <= 15; ++i) f[i] = rx.GetParam(i);
  const std::string& name = f[4];
  const std::string& id = f[5];
  try {
    auto lock = s.Lock(StoreLockKind::kStore);
    std::string holder = Holder(s, name, id);
    // The terminal that placed the hold may still change the table; only a hold from another
    // address blocks it.
    if (!holder.empty() && holder != Requester(rx)) {
      rx.AddReply(where + Quoted(name) + " is being held.");
      return;
    }
    // A name the tables' code page cannot hold would be stored as another name, which no
    // look-up finds again.
    if (std::string lost = CodePage::Unstorable(name); !lost.empty()) {
      rx.AddReply(where + Quoted(name) + " holds characters that code page " +
                  std::to_string(CodePage::Oem()) + " cannot store: " + lost);
      return;
    }
    TableOpen open(s);
    TableDataSet& ds = s.tTable;
    // A table being made is looked for again under the append's locks, so two writers making
    // the same table at once cannot both add it.
    const auto find = [&] { return FindTable(ds, name, id); };
    // Declared after `open`, so it is destroyed first, while the table is still open. It lives to
    // the end of the block, which keeps the result of the search valid until the record has been
    // added.
    std::optional<AppendHold> append;
    if (create) append.emplace(ds, find);
    const bool found = create ? append->Found() : find();
    if (found && create) {
      rx.AddReply(where + "That name (" + Quoted(name) + ") already exists.");
      return;
    }
    if (!found && !create) {
      rx.AddReply(where + Quoted(name) + " not found.");
      return;
    }
    // Every value is read once the table is known and before its record is touched: a bad one
    // leaves the table as it was.
    std::optional<double> value;
    if (!f[9].empty()) value = ParseFloat(f[9]);
    int64_t pos[5] = {};
    for (int i = 0; i < 5; ++i) {
      if (!f[11 + i].empty()) pos[i] = ParseInt(f[11 + i]);
    }
    // An empty parameter means "leave this field alone", for SET and NEW alike. The lambda writes
    // only values parsed beforehand, since it runs while the file is locked.
    auto apply = [&] {
      if (!id.empty() && id != "0") ds.FieldByName("ID").SetAsString(id);
      if (!name.empty()) ds.FieldByName("NAME").SetAsString(name);
      if (!f[6].empty()) ds.FieldByName("STAT").SetAsString(f[6]);
      if (!f[7].empty()) ds.FieldByName("STATX").SetAsString(f[7]);
      if (!f[8].empty()) ds.FieldByName("RESVD").SetAsString(f[8]);
      if (value) ds.FieldByName("VALUE").SetAsFloat(*value);
      // Since empty means unchanged, a single "." is the way to clear the display text.
      if (!f[10].empty()) ds.FieldByName("DISPTEXT").SetAsString(f[10] == "." ? "" : f[10]);
      const char* names[5] = {"POSX", "POSY", "SIZEX", "SIZEY", "SHAPE"};
      for (int i = 0; i < 5; ++i) {
        if (!f[11 + i].empty()) ds.FieldByName(names[i]).SetAsInteger(pos[i]);
      }
    };
    if (found) {
      EditLocked(ds, apply);
    } else {
      AppendLocked(ds, apply);
    }
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

void TABLE_Delete(TAStore& s, TRxTx& rx) {
  const std::string where = "STAT" + kSep + "TABLE_Delete - ";
  if (!rx.RequireParams(4, where)) return;
  std::string name = TrimmedParam(rx, 4);
  std::string selector = TrimmedParam(rx, 5);
  try {
    auto lock = s.Lock(StoreLockKind::kStore);
    TableDataSet& ds = s.tTable;
    // Removing a record packs the file, which no other program may have open meanwhile.
    ds.SetExclusive(true);
    // Created before OpenTable, so exclusive mode is switched off even when the open fails. The
    // table is closed first, because the mode should change only once the exclusive handle is
    // gone. Errors from the close are dropped, as a destructor must not throw.
    struct Shared {
      TableDataSet& ds;
      ~Shared() {
        try {
          ds.Close();
        } catch (...) {
        }
        ds.SetExclusive(false);
      }
    } shared{ds};
    s.OpenTable();
    if (!FindTable(ds, name, selector)) {
      rx.AddReply(where + Quoted(name) + " not found.");
    } else if (IsBlank(Field(ds, "STAT")) && IsBlank(Field(ds, "STATX")) &&
               AmountOf(ds, ds.FieldByName("VALUE")) == Currency()) {
      ds.Delete();
      rx.ReplyOK();
    } else {
      rx.AddReply(where + Quoted(name) + " could not be deleted.");
    }
    // Deleting a DBF record only marks it; packing rewrites the file without the marked records.
    // This has to happen before `shared` closes the table and ends exclusive mode.
    ds.PackTable();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

// --- UNLOCK, VALUE, COVERS, DRAG -------------------------------------------------------------

void TABLE_Unlock(TAStore& s, TRxTx& rx) {
  const std::string where = "STAT" + kSep + "TABLE_Unlock - ";
  if (!rx.RequireParams(4, where)) return;
  std::string name = TrimmedParam(rx, 4);
  std::string selector = TrimmedParam(rx, 5);
  try {
    // True as well when another terminal holds the table, so a table that is merely held can be
    // released with this command.
    if (!IntTABLE_IsLocked(s, rx, name, selector)) {
      rx.AddReply(where + Quoted(name) + " is not locked.");
      return;
    }
    {
      auto lock = s.Lock(StoreLockKind::kStore);
      // The entry is looked up by name alone, whichever terminal placed it, unlike TABLE_UnHold,
      // which compares the address. The inner block gives up the store lock before IntTABLE_Unlock
      // takes it for itself.
      auto entry = HoldEntry(s, name);
      if (entry != s.hold_list.end()) {
        s.hold_list.erase(entry);
        s.table_cache.Invalidate();
      }
    }
    IntTABLE_Unlock(s, rx, name, "U", Currency(), "", selector);
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

void TABLE_Value(TAStore& s, TRxTx& rx) {
  const std::string where = "STAT" + kSep + "TABLE_Value - ";
  if (!rx.RequireParams(4, where)) return;
  try {
    auto lock = s.Lock(StoreLockKind::kStore);
    std::string name = TrimmedParam(rx, 4);
    std::string selector = TrimmedParam(rx, 5);
    TableOpen open(s);
    TableDataSet& ds = s.tTable;
    // Uses the stricter match: a stored name with leading blanks is not found here, although
    // TABLE_GetOne finds it.
    if (FindTable(ds, name, selector, NameMatch::kAsStored)) {
      rx.AddReply("VALUE" + kSep + Number(ds, "VALUE"));
      rx.AddReply("COVERS" + kSep + Number(ds, "COVERS"));
    } else {
      rx.AddReply(where + "Could not find this table " + name + "/" + selector);
    }
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

void TABLE_Covers(TAStore& s, TRxTx& rx) {
  const std::string where = "STAT" + kSep + "TABLE_Covers - ";
  if (!rx.RequireParams(5, where)) return;
  std::string op = rx.GetParam(4);
  // Compared exactly as sent, so lower case or surrounding blanks are refused.
  if (op != "GET" && op != "SET") {
    rx.AddReply(where + "Command should be SET or GET, was " + op);
    return;
  }
  std::string name = TrimmedParam(rx, 5);
  if (op == "SET" && !rx.RequireParams(6, where)) return;
  try {
    // Parsed before the lock and the open, so a bad number is reported without touching the table.
    int64_t covers = op == "SET" ? ParseInt(Trim(rx.GetParam(6))) : 0;
    auto lock = s.Lock(StoreLockKind::kStore);
    TableOpen open(s);
    TableDataSet& ds = s.tTable;
    bool found = FindTable(ds, name, kAllTables);
    if (op == "GET") {
      // A table that does not exist reads as 0 covers rather than as an error.
      rx.AddReply("COVERS" + kSep + (found ? Number(ds, "COVERS") : std::string("0")));
    } else if (found) {
      EditLocked(ds, [&] { ds.FieldByName("COVERS").SetAsInteger(covers); });
    }
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

// Marks one table as joined to another. From "12" to "14" stores DRAGTO "14" and DISPTEXT "Joined
// to #14"; from "12" to "12" empties both fields and so undoes the join. Only the first matching
// record is changed, and the target table is not looked up.
void TABLE_Drag(TAStore& s, TRxTx& rx) {
  if (!rx.RequireParams(4, "")) return;
  try {
    auto lock = s.Lock(StoreLockKind::kStore);
    std::string from = rx.GetParam(4);
    std::string to = rx.GetParam(5);
    TableOpen open(s);
    TableDataSet& ds = s.tTable;
    for (ds.First(); !ds.Eof(); ds.Next()) {
      // Tables from 9000 up are never joined.
      if (Trim(Field(ds, "NAME")) != from || ds.FieldByName("ID").AsInteger() >= 9000) continue;
      EditLocked(ds, [&] {
        bool undo = from == to;
        ds.FieldByName("DRAGTO").SetAsString(undo ? "" : to);
        ds.FieldByName("DISPTEXT").SetAsString(undo ? "" : "Joined to #" + to);
      });
      break;
    }
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(e.what());
  }
}

// --- HOLD, UNHOLD ----------------------------------------------------------------------------

// The width of the TABLE file's NAME field, and the hold-list entries (two per HOLD) of a store.
constexpr size_t kMaxHoldName = 16;
// Each HOLD adds two entries, so the test is made for both at once: with 1998 in the list it
// passes (1998 + 2 = 2000), with 1999 it is refused.
constexpr size_t kMaxHoldEntries = 2000;

// Both names are checked before either entry is added, so a refused request leaves the list as it
// was. A hold by the same terminal also counts as already held; holds are not renewed.
void TABLE_Hold(TAStore& s, TRxTx& rx) {
  const std::string where = "STAT" + kSep + "TABLE_Hold - ";
  try {
    std::string name1 = OptionalParam(rx, 4);
    std::string name2 = OptionalParam(rx, 5);
    std::string address = Requester(rx);
    // The list lives in memory and is searched by every GROUP and ALL under the store lock: a
    // name no table can have, or more holds than a shop has tables, is refused.
    for (const std::string& name : {name1, name2}) {
      if (name.size() > kMaxHoldName) {
        rx.AddReply(where + "Table name longer than " + std::to_string(kMaxHoldName) +
                    " characters.");
        return;
      }
    }
    auto lock = s.Lock(StoreLockKind::kStore);
    if (s.hold_list.size() + 2 > kMaxHoldEntries) {
      rx.AddReply(where + "Too many tables held.");
      return;
    }
    WriteStatus("???", "Holding tables " + name1 + ", " + name2 + " < " + address);
    for (const std::string& name : {name1, name2}) {
      if (!HolderOf(s, name).empty()) {
        rx.AddReply(where + Quoted(name) + " is already being held.");
        return;
      }
    }
    s.hold_list.push_back(name1 + kSep + address);
    s.hold_list.push_back(name2 + kSep + address);
    WriteStatus("???", "TC invalidated after hold");
    // Cached GROUP lines contain the shown status, so they would go on showing the old one.
    // Nothing here opens the table, which would otherwise drop the cache.
    s.table_cache.Invalidate();
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

void TABLE_UnHold(TAStore& s, TRxTx& rx) {
  const std::string where = "STAT" + kSep + "TABLE_UnHold - ";
  try {
    std::string name1 = OptionalParam(rx, 4);
    std::string name2 = OptionalParam(rx, 5);
    std::string address = Requester(rx);
    auto lock = s.Lock(StoreLockKind::kStore);
    for (const std::string& name : {name1, name2}) {
      // Looked up anew for each name, because the erase below invalidates earlier iterators.
      auto entry = HoldEntry(s, name);
      // Only the terminal that placed the hold can remove it; other entries are skipped without an
      // error. The + 1 steps over the one-byte separator: for name "12" the address starts at
      // offset 3.
      if (entry != s.hold_list.end() && entry->substr(name.size() + 1) == address) {
        s.hold_list.erase(entry);
      }
    }
    WriteStatus("???", "TC invalidated after unhold");
    s.table_cache.Invalidate();
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

}  // namespace

// --- Shared helpers --------------------------------------------------------------------------

bool Selects(std::string_view selector, int64_t id) { return Selection(selector)(id); }

std::string Requester(const TRxTx& rx) { return std::string(Trim(rx.PeerAddress())); }

// Hold entries carry a name but no id, so they are applied only when all tables are selected. With
// a single id the answer is always empty, meaning not held.
std::string Holder(const TAStore& s, std::string_view name, std::string_view selector) {
  if (Trim(selector) != kAllTables) return std::string();
  return HolderOf(s, name);
}

// Works on the stored text instead of a double, so no digit is rounded. "-0012.500" splits into
// "0012" and "500", which lose their padding and give "-12.5"; ".50" becomes "0.5" and "-0.00"
// becomes "0". A blank field gives an empty string, not "0".
std::string NumberText(TableDataSet& ds, const TableField& f) {
  std::string_view raw = Trim(ds.Table().GetRaw(f.Def()));
  if (raw.empty()) return std::string();
  // The stored digits without padding zeros: exact for every width and scale.
  bool negative = raw[0] == '-';
  std::string_view digits = negative ? raw.substr(1) : raw;
  size_t point = digits.find('.');
  std::string_view whole = digits.substr(0, point);
  std::string_view frac =
      point == std::string_view::npos ? std::string_view() : digits.substr(point + 1);
  auto all_digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Catches text that is not a plain decimal, such as "1.2.3", whose part after the first point
  // still holds a point, or a lone "-" with no digits at all. The field's own conversion is used
  // instead.
  if (!all_digits(whole) || !all_digits(frac) || (whole.empty() && frac.empty())) {
    return f.AsString();
  }
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  std::string text = whole.empty() ? "0" : std::string(whole);
  if (!frac.empty()) text += "." + std::string(frac);
  if (negative && text != "0") text.insert(0, "-");
  return text;
}

// Reads the amount from the stored text, without going through a double. A blank field, or text
// that Currency cannot parse, gives zero and no error.
Currency AmountOf(TableDataSet& ds, const TableField& f) {
  std::string_view raw = Trim(ds.Table().GetRaw(f.Def()));
  if (raw.empty()) return Currency();
  try {
    return Currency::Parse(raw);
  } catch (const std::exception&) {
    return Currency();
  }
}

// Changes the record under the cursor while holding the file lock. The callback returns true to
// post its changes and false to discard them. Any decision that depends on the record must be made
// inside the callback, because values read earlier may be out of date.
void EditIf(TableDataSet& ds, const std::function<bool()>& edit) {
  ServerLock(ds);
  try {
    ds.Edit();  // re-reads the record under the lock
    if (edit()) {
      ds.Post();
    } else {
      ds.Cancel();
    }
  } catch (...) {
    // A second failure during clean-up is swallowed, so that the caller sees the error that
    // started it.
    try {
      ds.Cancel();
      ds.UnlockTable();
    } catch (...) {
    }
    throw;
  }
  ds.UnlockTable();
}

void EditLocked(TableDataSet& ds, const std::function<void()>& edit) {
  EditIf(ds, [&] {
    edit();
    return true;
  });
}

// Adding a record changes the record count in the DBF header, so the header lock is held from
// before Append until after Post. It is tried kServerLockAttempts times with a pause after each
// failure; if it never succeeds, the exception is thrown before anything is appended.
void AppendLocked(TableDataSet& ds, const std::function<void()>& fill) {
  DbfTable& t = ds.Table();
  bool locked = false;
  for (int attempt = 0; attempt < kServerLockAttempts && !locked; ++attempt) {
    locked = t.LockHeader();
    if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(kServerLockPauseMs));
  }
  if (!locked) throw EKVSServer("Server Lock Failed in " + ds.TableName());
  try {
    ds.Append();
    fill();
    ds.Post();
  } catch (...) {
    try {
      ds.Cancel();
      t.Unlock();
    } catch (...) {
    }
    throw;
  }
  t.Unlock();
}

// --- Internal operations ---------------------------------------------------------------------

LockResult IntTABLE_Lock(TAStore& s, TRxTx& rx, std::string_view name, std::string_view selector,
                         std::string_view terminal) {
  // Refusal is reported by `ok` staying false, not by an exception: `stat` then holds the blocking
  // status, or keeps its initial value when another terminal's hold was the reason. Only a missing
  // table throws.
  LockResult result;
  if (name == "OTC") {  // the counter sale is no table
    result.ok = true;
    return result;
  }
  auto lock = s.Lock(StoreLockKind::kStore);
  std::string holder = Holder(s, name, selector);
  if (!holder.empty() && holder != Requester(rx)) return result;
  TableOpen open(s);
  TableDataSet& ds = s.tTable;
  if (!FindTable(ds, name, selector)) {
    throw EKVSServer("STAT" + kSep + "IntTABLE_Lock - " + Quoted(name) + " not found.");
  }
  EditIf(ds, [&] {
    // Read again under the record lock: a terminal may have taken the table meanwhile.
    std::string stat = Field(ds, "STAT");
    // An empty status becomes one blank, so the test below has a single form of "free" to compare.
    result.stat = stat.empty() ? " " : stat;
    // Blank, "K", "P" and "U" may be taken over. With "B", for example, the callback returns
    // false, EditIf discards the edit, and the caller gets `stat` "B" with `ok` false.
    if (result.stat != " " && result.stat != "K" && result.stat != "P" && result.stat != "U") {
      return false;
    }
    ds.FieldByName("STAT").SetAsString("B");
    ds.FieldByName("TERMINAL").SetAsString(terminal);
    result.value = AmountOf(ds, ds.FieldByName("VALUE"));
    result.last_add = Field(ds, "LASTADD");
    result.ok = true;
    return true;
  });
  return result;
}

// A table counts as locked through another terminal's hold, a STAT of "B", or a filled TERMINAL
// field. The requester's own hold does not count, and the record then decides.
bool IntTABLE_IsLocked(TAStore& s, TRxTx& rx, std::string_view name, std::string_view selector) {
  auto lock = s.Lock(StoreLockKind::kStore);
  std::string holder = Holder(s, name, selector);
  if (!holder.empty() && holder != Requester(rx)) return true;
  TableOpen open(s);
  TableDataSet& ds = s.tTable;
  if (!FindTable(ds, name, selector)) {
    throw EKVSServer("STAT" + kSep + "IntTABLE_IsLocked - " + Quoted(name) + " not found.");
  }
  return Field(ds, "STAT") == "B" || !IsBlank(Field(ds, "TERMINAL"));
}

// Formats the amount with the field's decimals and throws if the text is too long; nothing is
// written. Sign and point count too: in a field of length 8 with 2 decimals, 12345.67 fits with 8
// characters and 123456.78 needs 9.
void CheckTableValue(TAStore& s, Currency value) {
  auto lock = s.Lock(StoreLockKind::kStore);
  TableOpen open(s);
  const DbfField& f = s.tTable.Table().FieldOf("VALUE");
  std::string text;
  if (!FormatFixed(value.ToDouble(), f.decimals, text) || text.size() > f.length) {
    throw EConvertError("'" + value.ToString() + "' does not fit field " + f.name + " (" +
                        std::to_string(f.length) + "," + std::to_string(f.decimals) + ")");
  }
}

// The amount decides the outcome. With 12.50 and state "K", STAT becomes "K" and the covers and
// display text stay; with zero, `state` is not used, STAT becomes blank and both of those are
// reset for the next guests.
void IntTABLE_Unlock(TAStore& s, TRxTx& /*rx*/, std::string_view name, std::string_view state,
                     Currency value, std::string_view last_add, std::string_view selector) {
  auto lock = s.Lock(StoreLockKind::kStore);
  TableOpen open(s);
  TableDataSet& ds = s.tTable;
  if (!FindTable(ds, name, selector)) {
    throw EKVSServer("STAT" + kSep + "IntTABLE_Unlock - " + Quoted(name) + " not found.");
  }
  EditLocked(ds, [&] {
    if (value != Currency()) {
      ds.FieldByName("STAT").SetAsString(state);
    } else {
      ds.FieldByName("COVERS").SetAsInteger(0);
      ds.FieldByName("DISPTEXT").SetAsString("");
      ds.FieldByName("STAT").SetAsString(" ");
    }
    // Needed in both cases: IntTABLE_IsLocked takes a filled TERMINAL as locked, whatever STAT
    // says.
    ds.FieldByName("TERMINAL").SetAsString("");
    ds.FieldByName("VALUE").SetAsString(value.ToString());
    ds.FieldByName("LASTADD").SetAsString(last_add);
  });
}

}  // namespace table_service

// The sub-command must match exactly, in upper case. Each handler checks its own further
// parameters and writes its own reply, so nothing is added after the call.
void TAStore::Net_Table(TRxTx& rx) {
  using namespace table_service;
  if (!rx.RequireParams(3, "STAT\xA6")) return;
  const std::string sub = rx.GetParam(3);
  if (sub == "HELP") {
    AddHelpScreen(rx, HelpTable(StoreNumber()));
  } else if (sub == "GROUP") {
    TABLE_GetGroup(*this, rx);
  } else if (sub == "ALL") {
    TABLE_GetAll(*this, rx);
  } else if (sub == "GET") {
    TABLE_GetOne(*this, rx);
  } else if (sub == "SET" || sub == "NEW") {
    Table_SetOne(*this, rx, sub == "NEW");
  } else if (sub == "SUSPEND") {
    TABLE_Suspend(*this, rx);
  } else if (sub == "RESUME" || sub == "PREVIEW") {
    // RESUME and PREVIEW share a handler that is not told which was asked for, so any difference
    // has to come from the request itself.
    TABLE_Resume(*this, rx);
  } else if (sub == "BISTRO") {
    TABLE_Bistro(*this, rx);
  } else if (sub == "COVERS") {
    TABLE_Covers(*this, rx);
  } else if (sub == "TRANSFER") {
    TABLE_Transfer(*this, rx);
  } else if (sub == "HOLD") {
    TABLE_Hold(*this, rx);
  } else if (sub == "UNHOLD") {
    TABLE_UnHold(*this, rx);
  } else if (sub == "CLEAR") {
    TABLE_Clear(*this, rx);
  } else if (sub == "VALUE") {
    TABLE_Value(*this, rx);
  } else if (sub == "UNLOCK") {
    TABLE_Unlock(*this, rx);
  } else if (sub == "NAMES") {
    TABLE_Names(*this, rx);
  } else if (sub == "DELETE") {
    TABLE_Delete(*this, rx);
  } else if (sub == "INIT") {
    // Answered with OK alone; no table is opened and no lock is taken.
    rx.ReplyOK();
  } else if (sub == "DRAG") {
    TABLE_Drag(*this, rx);
  } else {
    rx.ReplyUnknown(sub);
  }
}

}  // namespace kelvane
