/*
 * Gives a DBF table a cursor with one current record, begin and end flags, browse, edit and insert
 * states, index orders and a filter. Moves first end an open edit through CheckBrowseMode and then
 * use the Step methods, which skip records that Visible refuses. The table owns the indexes, while
 * orders_ holds plain pointers to them, so the two must be emptied together. An applied filter
 * keeps one bit per record number in bitmap_. Memo texts of an edit wait in pending_memos_ until
 * Post writes them ahead of the record.
 */
#include "dbf/tabledataset.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "dbf/aliaslist.h"
#include "dbf/expr.h"
#include "dbf/ntxindex.h"
#include "dbf/table_record_source.h"
#include "dbf/tableorders.h"
#include "platform/codepage.h"
#include "platform/dbfdate.h"
#include "platform/errors.h"
#include "platform/filenames.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"

namespace kelvane {
namespace {

[[noreturn]] void Fail(std::string_view pattern,
                       std::initializer_list<std::string_view> args = {}) {
  throw EDatabaseError(TableMessage(pattern, args));
}

bool IsEditState(DataSetState s) { return s == DataSetState::kEdit || s == DataSetState::kInsert; }

}  // namespace

// --- Properties ---------------------------------------------------------------------------------

TableDataSet::TableDataSet() {
  // on_status_ is read at each call, so a handler set or replaced later takes effect without
  // registering with the table again.
  table_.SetStatusCallback([this](int a, int b, int c) {
    if (on_status_) on_status_(a, b, c);
  });
}

TableDataSet::~TableDataSet() {
  // An exception leaving a destructor would end the program, so a failing Close is swallowed.
  try {
    Close();
  } catch (...) {
  }
}

void TableDataSet::CheckClosed() const {
  if (Active()) Fail("Cannot perform this operation on an open table");
}

void TableDataSet::SetDatabaseName(std::string_view name) {
  CheckClosed();
  std::string n(name);
  // A folder path is registered as an alias of itself when no such alias exists, so the same name
  // can be resolved later. Trailing slashes go first: "/data/tables/" becomes "/data/tables",
  // while "/" alone stays.
  if (!SameText(n, kDefaultDirectoryAlias)) {
    while (n.size() > 1 && (n.back() == '/' || n.back() == '\\')) n.pop_back();
    if (!n.empty() && !AliasList::Find(n)) AliasList::Set(n, n);
  }
  database_name_ = n;
}

void TableDataSet::SetTableName(std::string_view name) {
  CheckClosed();
  std::string n(Trim(name));
  // Only the file part is searched for a dot, so "/a.b/orders" still becomes "/a.b/orders.DBF".
  if (!n.empty() && BaseName(n).find('.') == std::string::npos) n += ".DBF";
  table_name_ = n;
  // A new table name drops the index list, so index files have to be set after the table name.
  index_files_.clear();
}

void TableDataSet::SetExclusive(bool on) {
  CheckClosed();
  exclusive_ = on;
}

void TableDataSet::SetReadOnly(bool on) {
  CheckClosed();
  read_only_ = on;
}

void TableDataSet::SetLockProtocol(LockProtocol p) {
  protocol_ = p;
  if (Active()) table_.SetLockProtocol(p);
}

void TableDataSet::SetUseDeleted(bool on) {
  if (Active()) CheckBrowseMode();
  use_deleted_ = on;
  if (!Active()) return;
  table_.SetUseDeleted(on);
  // The filter bitmap leaves deleted records out; it is built again for the new setting.
  RebuildBitmap();
}

void TableDataSet::SetAutoFlush(bool on) {
  auto_flush_ = on;
  if (Active()) table_.SetAutoFlush(on);
}

void TableDataSet::SetUserID(uint32_t id) {
  user_id_ = id;
  if (Active()) table_.SetUserID(id);
}

void TableDataSet::SetLargeIntegerAs(LargeIntegerAs as) {
  CheckClosed();
  large_integer_as_ = as;
}

// The filter properties keep their old values when the new filter cannot be applied.
void TableDataSet::SetFilter(std::string_view text) {
  // While the dataset is closed or the filter is off the text is only stored; Open or SetFiltered
  // applies it later.
  if (!Active() || !filtered_) {
    filter_ = std::string(text);
    return;
  }
  CheckBrowseMode();
  std::string old = std::exchange(filter_, std::string(text));
  try {
    ApplyFilter();
  } catch (...) {
    filter_ = std::move(old);
    throw;
  }
}

void TableDataSet::SetFiltered(bool on) {
  if (!Active()) {
    filtered_ = on;
    return;
  }
  CheckBrowseMode();
  if (on) {
    ApplyFilter();
  } else {
    filter_expr_.reset();
    bitmap_.clear();
  }
  // The flag changes only after ApplyFilter has returned, which is what keeps the old value when
  // it throws.
  filtered_ = on;
}

void TableDataSet::SetFilterOptions(const FilterOptions& options) {
  if (!Active() || !filtered_) {
    filter_options_ = options;
    return;
  }
  CheckBrowseMode();
  FilterOptions old = std::exchange(filter_options_, options);
  try {
    ApplyFilter();
  } catch (...) {
    filter_options_ = old;
    throw;
  }
}

std::string TableDataSet::Folder() const { return AliasList::ResolveFolder(database_name_); }

std::string TableDataSet::FullPath() const {
  // An absolute table name bypasses the database folder. Otherwise the two are joined without a
  // separator, so the folder has to bring its own trailing slash.
  if (!table_name_.empty() && table_name_[0] == '/') return table_name_;
  return Folder() + table_name_;
}

// --- Checks -------------------------------------------------------------------------------------

void TableDataSet::CheckNotBusy() const {
  if (busy_) Fail("Table is busy building an index");
}

void TableDataSet::CheckActive() const {
  CheckNotBusy();
  if (!Active()) Fail("Cannot perform this operation on a closed dataset");
}

void TableDataSet::CheckEditing() const {
  CheckNotBusy();
  if (!IsEditState(state_)) Fail("Dataset not in edit or insert mode");
}

// Ends an open edit before another operation: a changed record is posted, which can throw, and an
// untouched one is cancelled, which also gives up its lock.
void TableDataSet::CheckBrowseMode() {
  CheckActive();
  if (!IsEditState(state_)) return;
  if (modified_) {
    Post();
  } else {
    Cancel();
  }
}

// --- Opening and closing ------------------------------------------------------------------------

FieldKind TableDataSet::KindOf(const DbfField& f) const {
  switch (f.type) {
    case 'C':
      return FieldKind::kText;
    case 'D':
      return FieldKind::kDate;
    case 'N':
    case 'F':
      // Decimals decide before width. Without them up to 4 digits (9999) fit 16 bits and up to 9
      // digits fit 32 bits; from length 10 on the value may not fit, so the caller's setting
      // chooses the kind.
      if (f.decimals > 0) return FieldKind::kFloat;
      if (f.length < 5) return FieldKind::kSmallInt;
      if (f.length < 10) return FieldKind::kInteger;
      switch (large_integer_as_) {
        case LargeIntegerAs::asInteger:
          return FieldKind::kInteger;
        case LargeIntegerAs::asLargeInt:
          return FieldKind::kLargeInt;
        case LargeIntegerAs::asFloat:
          return FieldKind::kFloat;
      }
      return FieldKind::kInteger;
    case 'L':
      return FieldKind::kBoolean;
    case 'M':
      return FieldKind::kMemo;
    case 'B':
    case 'G':
      return FieldKind::kBlob;
    case 'I':
      return FieldKind::kInteger;
    case 'T':
      return FieldKind::kDateTime;
    case 'Y':
      return FieldKind::kCurrency;
    default:
      return FieldKind::kText;
  }
}

void TableDataSet::BuildFields() {
  // The fields stand in table order, which lets FindField index them by field number. Pointers it
  // gave out end with the next rebuild or Close.
  fields_.clear();
  fields_.reserve(table_.Fields().size());
  for (const DbfField& f : table_.Fields()) fields_.emplace_back(*this, f.number - 1, KindOf(f));
}

// Opens the table, hands it the settings stored while closed, then adds fields, indexes, order and
// filter. A failure in any of these steps closes everything again before the exception goes on.
void TableDataSet::Open() {
  if (Active()) return;
  CheckNotBusy();
  if (table_name_.empty()) Fail("Table name missing");
  std::string path = FullPath();
  std::string real = ExistingFileCi(path);
  if (real.empty()) Fail("Cannot find file %s", {path});
  try {
    if (real[0] == '/' && BaseName(real).find('.') != std::string::npos) {
      table_.OpenFound(real, !exclusive_, !read_only_);
    } else {
      table_.Open(path, !exclusive_, !read_only_);
    }
    table_.SetAutoFlush(auto_flush_);
    table_.SetUseDeleted(use_deleted_);
    table_.SetLockProtocol(protocol_);
    table_.SetUserID(user_id_);
    BuildFields();
    source_ = std::make_unique<TableRecordSource>(table_);
    state_ = DataSetState::kBrowse;
    OpenIndexFiles(index_files_, true);
    if (!index_name_.empty()) {
      // An index name set while closed must match one of the files just opened, or the whole open
      // fails.
      order_ = FindOrder(index_name_);
      if (order_ == nullptr) Fail("Cannot find index tag %s", {index_name_});
    }
    if (filtered_) {
      ApplyFilter();
    } else {
      First();
    }
  } catch (...) {
    Close();
    throw;
  }
}

void TableDataSet::Close() {
  // A table whose file was lost in a failed reopen (a pack that could not take the new file)
  // still has its indexes and fields to let go of.
  if (!Active() && state_ == DataSetState::kInactive) return;
  // Cancel needs the table still open, because it releases the edit lock and rereads the record.
  // Its failure must not stop the close.
  if (IsEditState(state_)) {
    try {
      Cancel();
    } catch (...) {
    }
  }
  // Everything that refers to the table or its indexes is let go before the table itself closes.
  filter_expr_.reset();
  bitmap_.clear();
  pending_memos_.clear();
  orders_.clear();
  order_ = nullptr;
  fields_.clear();
  state_ = DataSetState::kInactive;
  edit_locked_ = false;
  bof_ = eof_ = true;
  source_.reset();
  table_.Close();
}

// --- Index files --------------------------------------------------------------------------------

std::vector<std::string> TableDataSet::ParseIndexList(std::string_view text) {
  // Quotes protect separators and are themselves dropped: a,"b;c" gives the two entries a and b;c.
  // Entries that are blank after trimming are left out.
  std::vector<std::string> out;
  std::string entry;
  bool quoted = false;
  auto finish = [&] {
    std::string t(Trim(entry));
    if (!t.empty()) out.push_back(t);
    entry.clear();
  };
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ',' || c == ';')) {
      finish();
    } else {
      entry += c;
    }
  }
  finish();
  return out;
}

std::string TableDataSet::IndexPath(std::string_view name) const {
  std::string n(Trim(name));
  if (BaseName(n).find('.') == std::string::npos) n += ".ndx";
  if (n.find('/') == std::string::npos) {
    // With the table open a bare name means a file beside it; while closed it means the database
    // folder. The two differ when the table name is an absolute path.
    n = Active() ? JoinPath(DirName(table_.Path()), n) : Folder() + n;
  }
  return n;
}

// Opening the dataset and changing its index files later share this loop but treat problems
// differently: during Open a repeated file is skipped, afterwards it is an error, and a missing
// file raises a different exception type.
void TableDataSet::OpenIndexFiles(const std::vector<std::string>& files, bool on_open) {
  for (const std::string& name : files) {
    std::string path = IndexPath(name);
    std::string resolved = ExistingFileCi(path);
    if (resolved.empty()) {
      if (on_open) Fail("Cannot find file %s", {path});
      throw ETableIndexNotFound(TableMessage("Index file not found: %s", {path}));
    }
    bool already = std::any_of(orders_.begin(), orders_.end(),
                               [&](NtxIndex* o) { return SameText(o->Path(), resolved); });
    if (already) {
      if (on_open) continue;
      Fail("Index file %s already open", {path});
    }
    // The table keeps at most 63 index files current, as the terminals' runtime does.
    if (orders_.size() >= TableOrders::kMaxIndexFiles) {
      Fail("Too many index files open for %s", {table_.Path()});
    }
    std::unique_ptr<NtxIndex> index;
    try {
      index = NtxIndex::Open(table_, resolved);
    } catch (const ETableError&) {
      Fail("Error getting %s", {path});
    } catch (const ETableExpression&) {
      Fail("Error getting %s", {path});
    }
    // The plain pointer has to be kept before the move, which hands ownership to the table and
    // leaves `index` empty.
    orders_.push_back(index.get());
    table_.AddIndex(std::move(index));
  }
}

void TableDataSet::CloseIndexFiles() {
  // The plain pointers go first, so none is left pointing at an index the table has closed.
  order_ = nullptr;
  orders_.clear();
  table_.CloseIndexes();
}

NtxIndex* TableDataSet::FindOrder(std::string_view name) const {
  // Only base names are compared, ignoring case, so of two index files with equal base names the
  // one opened first is found.
  std::string base = BaseFileName(Trim(name));
  for (NtxIndex* o : orders_) {
    if (SameText(o->Name(), base)) return o;
  }
  return nullptr;
}

void TableDataSet::SetIndexFiles(const std::vector<std::string>& files) {
  if (!Active()) {
    index_files_ = files;
    return;
  }
  CheckBrowseMode();
  // The record number outlives the change of index files, and the same record is read again at the
  // end. The selected order survives only if a file of that name is in the new list.
  uint32_t rec = IsEmpty() ? 0 : RecNo();
  CloseIndexFiles();
  index_files_ = files;
  OpenIndexFiles(files, false);
  if (files.empty() || FindOrder(index_name_) == nullptr) {
    index_name_.clear();
  } else {
    order_ = FindOrder(index_name_);
  }
  if (rec != 0) Reposition(rec);
}

void TableDataSet::SelectOrder(std::string_view name) {
  // A blank name returns to record number order and leaves the current record alone.
  if (Trim(name).empty()) {
    order_ = nullptr;
    index_name_.clear();
    return;
  }
  NtxIndex* order = FindOrder(name);
  if (order == nullptr) Fail("Cannot find index tag %s", {name});
  order_ = order;
  index_name_ = std::string(name);
  if (!IsEmpty()) {
    uint32_t rec = RecNo();
    // The cursor stays where it is only if the record can be read, has an entry in the chosen
    // index and is visible. Otherwise it goes to the first record of the new order.
    if (ReadAt(rec) && order_->PositionOnRecord(rec) && Visible()) {
      bof_ = eof_ = false;
      return;
    }
  }
  First();
}

void TableDataSet::SetIndexName(std::string_view name) {
  if (!Active()) {
    index_name_ = std::string(Trim(name));
    return;
  }
  CheckBrowseMode();
  SelectOrder(Trim(name));
}

void TableDataSet::OpenIndexes(std::string_view list, std::string_view index_name) {
  std::vector<std::string> files = ParseIndexList(list);
  if (!Active()) {
    index_files_ = files;
    index_name_ = std::string(Trim(index_name));
    return;
  }
  SetIndexFiles(files);
  // An empty list leaves no order to select, so the index name passed in is ignored.
  SetIndexName(files.empty() ? std::string_view() : index_name);
}

// --- Navigation ---------------------------------------------------------------------------------

bool TableDataSet::Visible() {
  // Judges the record now in the table's buffer, so the caller must have read it first. A record
  // number past the end of the bitmap counts as hidden.
  if (table_.Eof() || table_.RecNo() == 0) return false;
  if (!use_deleted_ && table_.Deleted()) return false;
  if (filter_expr_) {
    uint32_t r = table_.RecNo();
    return r < bitmap_.size() && bitmap_[r];
  }
  return true;
}

bool TableDataSet::ReadAt(uint32_t record) {
  return MoveTable([&] { table_.ReadRecord(static_cast<int64_t>(record)); });
}

// Runs one table move and answers whether it landed on a record. An EDatabaseError goes on
// unchanged and another ETableError is turned into one with its text kept, so callers have a
// single type to handle.
template <typename Op>
bool TableDataSet::MoveTable(Op op) {
  try {
    op();
  } catch (const EDatabaseError&) {
    throw;
  } catch (const ETableError& e) {
    throw EDatabaseError(std::string("Record request beyond range of table. Original error: ") +
                         e.what());
  }
  return !table_.Eof();
}

// Takes one of three routes to the first visible record: the selected index, the marked bits of
// the filter, or file order. With an index selected, the filter acts through Visible alone.
bool TableDataSet::StepFirst() {
  if (order_ != nullptr) {
    for (uint32_t r = order_->First(); r != 0; r = order_->Next()) {
      if (ReadAt(r) && Visible()) return true;
    }
    return false;
  }
  if (filter_expr_) return NextMarked(0, true);
  auto move = [&](DbfTable::Move m) { return MoveTable([&] { table_.ReadRecord(m); }); };
  for (move(DbfTable::Move::First); !table_.Eof(); move(DbfTable::Move::Next)) {
    if (Visible()) return true;
  }
  return false;
}

// With a filter only records whose bit is set can be visible: the others are passed over
// without being read.
bool TableDataSet::NextMarked(uint32_t from, bool forward) {
  // The counter is signed, so stepping below record 1 ends the loop instead of wrapping round. Bit
  // 0 stands for no record: a start of 0 going forward tests record 1 first.
  int64_t r = from;
  const int64_t size = static_cast<int64_t>(bitmap_.size());
  for (;;) {
    r += forward ? 1 : -1;
    if (forward && r >= size) return false;
    if (!forward && r < 1) return false;
    // A backward walk can start beyond the bitmap. With 5 bits and a start at record 9, numbers 8
    // to 5 are passed over and 4 is the first one tested.
    if (r >= size || !bitmap_[static_cast<size_t>(r)]) continue;
    if (ReadAt(static_cast<uint32_t>(r)) && Visible()) return true;
  }
}

bool TableDataSet::StepLast() {
  if (order_ != nullptr) {
    for (uint32_t r = order_->Last(); r != 0; r = order_->Previous()) {
      if (ReadAt(r) && Visible()) return true;
    }
    return false;
  }
  // The header is read again so that the search starts from the current record count.
  table_.RefreshHeader();
  if (filter_expr_) return NextMarked(static_cast<uint32_t>(bitmap_.size()), false);
  for (uint32_t r = table_.RecordCount(); r >= 1; --r) {
    if (ReadAt(r) && Visible()) return true;
  }
  return false;
}

bool TableDataSet::StepNext() {
  if (order_ != nullptr) {
    for (uint32_t r = order_->Next(); r != 0; r = order_->Next()) {
      if (ReadAt(r) && Visible()) return true;
    }
    return false;
  }
  if (filter_expr_) return NextMarked(table_.RecNo(), true);
  for (;;) {
    if (!MoveTable([&] { table_.ReadRecord(DbfTable::Move::Next); })) return false;
    if (Visible()) return true;
  }
}

bool TableDataSet::StepPrior() {
  if (order_ != nullptr) {
    for (uint32_t r = order_->Previous(); r != 0; r = order_->Previous()) {
      if (ReadAt(r) && Visible()) return true;
    }
    return false;
  }
  if (filter_expr_) return NextMarked(table_.RecNo(), false);
  // Walks back by record number: from record 3 it tries 2 and then 1, and the loop ends before 0.
  for (uint32_t r = table_.RecNo(); r > 1;) {
    --r;
    if (ReadAt(r) && Visible()) return true;
  }
  return false;
}

void TableDataSet::Reposition(uint32_t record) {
  // The index has a position of its own beside the table's. It must follow, or the next step would
  // go on from the old entry.
  if (ReadAt(record) && order_ != nullptr) order_->PositionOnRecord(record);
}

void TableDataSet::SetEmpty() {
  bof_ = eof_ = true;
  table_.RefreshHeader();
  // Asking for one past the last record, 13 in a table of 12, leaves the table at its end with no
  // current record.
  ReadAt(table_.RecordCount() + 1);
}

void TableDataSet::First() {
  CheckBrowseMode();
  if (StepFirst()) {
    // Only the begin flag is set, even when this is the sole visible record. The end flag waits
    // for a Next that finds nothing.
    bof_ = true;
    eof_ = false;
  } else {
    SetEmpty();
  }
}

void TableDataSet::Last() {
  CheckBrowseMode();
  if (StepLast()) {
    eof_ = true;
    bof_ = false;
  } else {
    SetEmpty();
  }
}

void TableDataSet::Next() {
  CheckBrowseMode();
  uint32_t from = IsEmpty() ? 0 : RecNo();
  // With no current record the search starts over, since records may have become visible
  // meanwhile. If none has, both flags stay as they were.
  if (from == 0) {
    if (StepFirst()) bof_ = eof_ = false;
    return;
  }
  if (StepNext()) {
    bof_ = eof_ = false;
  } else {
    // The failed step has moved the table away, so the last visible record is read again and stays
    // current while the end flag is set.
    Reposition(from);
    eof_ = true;
  }
}

void TableDataSet::Prior() {
  CheckBrowseMode();
  if (IsEmpty()) return;
  uint32_t from = RecNo();
  if (StepPrior()) {
    bof_ = eof_ = false;
  } else {
    Reposition(from);
    bof_ = true;
  }
}

void TableDataSet::GoTo(uint32_t record) {
  CheckBrowseMode();
  // Visibility is not checked here, so a deleted or filtered record can be reached by its number.
  // A number past the end sets both flags.
  Reposition(record);
  bof_ = eof_ = table_.Eof();
}

void TableDataSet::GotoBookmark(std::string_view bookmark) {
  CheckActive();
  auto n = TryParseInt(Trim(bookmark));
  // The count already held is tried first. Only a number outside it leads to a header refresh and
  // a second test, so a record appended meanwhile can still be accepted.
  if (!n || *n < 1 || *n > static_cast<int64_t>(table_.RecordCount())) {
    table_.RefreshHeader();
    if (!n || *n < 1 || *n > static_cast<int64_t>(table_.RecordCount())) {
      Fail("Bookmark is invalid for table %s", {table_name_});
    }
  }
  GoTo(static_cast<uint32_t>(*n));
}

uint64_t TableDataSet::RecordCount() {
  CheckActive();
  // The plain count comes from the header and includes deleted and filtered records.
  if (!exact_count_) {
    table_.RefreshHeader();
    return table_.RecordCount();
  }
  CheckBrowseMode();
  // The exact count walks the visible records, so 10 records with 3 hidden give 7. The walk moves
  // the cursor, hence the saved record number and flags.
  uint32_t rec = IsEmpty() ? 0 : RecNo();
  bool bof = bof_, eof = eof_;
  uint64_t count = 0;
  for (bool ok = StepFirst(); ok; ok = StepNext()) ++count;
  if (rec != 0) {
    Reposition(rec);
  } else {
    SetEmpty();
  }
  bof_ = bof;
  eof_ = eof;
  return count;
}

// --- Fields -------------------------------------------------------------------------------------

TableField* TableDataSet::FindField(std::string_view name) {
  const DbfField* f = table_.FindField(Trim(name));
  // The table's lookup can match on a shortened name, so the full name is compared again here.
  if (f == nullptr || !SameText(Trim(name), f->name)) return nullptr;
  return &fields_[static_cast<size_t>(f->number - 1)];
}

TableField& TableDataSet::FieldByName(std::string_view name) {
  CheckActive();
  TableField* f = FindField(name);
  if (f == nullptr) Fail("Field '%s' not found", {name});
  return *f;
}

std::vector<std::string> TableDataSet::FieldNameList(std::string_view names) {
  // Blanks are dropped even inside a name: "last name; city" gives LASTNAME and CITY.
  std::vector<std::string> out;
  std::string current;
  for (char c : names) {
    if (c == ';') {
      if (!current.empty()) out.push_back(UpperCase(current));
      current.clear();
    } else if (static_cast<unsigned char>(c) > ' ') {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(UpperCase(current));
  return out;
}

std::vector<FieldValue> TableDataSet::FieldValues(std::string_view names) {
  std::vector<FieldValue> out;
  for (const std::string& n : FieldNameList(names)) out.push_back(FieldByName(n).Value());
  return out;
}

void TableDataSet::SetFieldValues(std::string_view names, const std::vector<FieldValue>& values) {
  std::vector<std::string> list = FieldNameList(names);
  for (size_t i = 0; i < list.size(); ++i) {
    // A name without a matching value gets an empty FieldValue, and surplus values are ignored.
    FieldByName(list[i]).SetValue(i < values.size() ? values[i] : FieldValue{});
  }
}

// --- Editing ------------------------------------------------------------------------------------

void TableDataSet::Append() {
  CheckBrowseMode();
  // Cancel returns to this record; 0 means there was none, and the set is then shown as empty.
  insert_from_ = IsEmpty() ? 0 : RecNo();
  table_.BlankRecord();
  pending_memos_.clear();
  state_ = DataSetState::kInsert;
  modified_ = false;
}

void TableDataSet::Edit() {
  CheckActive();
  if (IsEditState(state_)) return;
  // With no record to edit this becomes an append, so the caller ends up in the insert state and
  // holds no record lock.
  if (IsEmpty()) {
    Append();
    return;
  }
  uint32_t rec = RecNo();
  // Lock first, then read: a record read before the lock could be changed by a terminal in
  // between, and Post would write the stale copy back over that change.
  if (!table_.LockRecord(rec)) Fail("Record is locked by another user");
  edit_locked_ = true;
  try {
    ReadAt(rec);
  } catch (...) {
    // Without this the lock would outlast an edit that never began.
    ReleaseEditLock();
    throw;
  }
  pending_memos_.clear();
  state_ = DataSetState::kEdit;
  modified_ = false;
}

void TableDataSet::ReleaseEditLock() {
  // Only the lock taken by Edit is given back here. An insert has none, so ending it makes no
  // unlock call at this point.
  if (!edit_locked_) return;
  table_.Unlock();
  edit_locked_ = false;
}

// A record the filter cannot judge (its evaluation fails on it) is hidden, as the scan would
// not show it either.
void TableDataSet::UpdateBit() {
  if (!filter_expr_) return;
  uint32_t r = table_.RecNo();
  // A newly appended record can lie past the bitmap: record 21 with 21 bits, numbered 0 to 20,
  // grows it to 22.
  if (r >= bitmap_.size()) bitmap_.resize(static_cast<size_t>(r) + 1, false);
  bool visible = false;
  try {
    filter_expr_->SetWorkBudget(filter_work_budget_);
    visible = filter_expr_->EvaluateFilter();
  } catch (const ETableExpression&) {
  }
  bitmap_[r] = visible;
}

void TableDataSet::Post() {
  CheckActive();
  if (!IsEditState(state_)) return;
  // Memos go first because the record has to carry their new block numbers. If this or the record
  // write throws, the state is still edit or insert and the caller can cancel.
  WritePendingMemos();
  if (state_ == DataSetState::kInsert) {
    table_.AppendRecord();
  } else {
    table_.WriteRecord(table_.RecNo());
  }
  // The record is written: the edit is over whatever follows, or the next move would post it
  // a second time.
  pending_memos_.clear();
  state_ = DataSetState::kBrowse;
  modified_ = false;
  ReleaseEditLock();
  UpdateBit();
  // Changed key fields may have moved the record within the selected index, so the index is
  // positioned on it again. The record stays current even if the filter now hides it.
  Reposition(table_.RecNo());
  bof_ = eof_ = false;
}

void TableDataSet::Cancel() {
  CheckActive();
  if (!IsEditState(state_)) return;
  DataSetState was = state_;
  // The edit is over before the record is read again, so a failure below cannot leave changes that
  // a later move would post.
  state_ = DataSetState::kBrowse;
  modified_ = false;
  pending_memos_.clear();
  ReleaseEditLock();
  // A cancelled insert goes back to the record that was current before it. A cancelled edit
  // rereads its own record, which discards the changes in the buffer.
  uint32_t rec = was == DataSetState::kInsert ? insert_from_ : RecNo();
  if (rec != 0) {
    Reposition(rec);
  } else {
    SetEmpty();
  }
}

void TableDataSet::Delete() {
  CheckBrowseMode();
  if (IsEmpty()) Fail("Cannot delete the record");
  uint32_t rec = RecNo();
  // The record lock keeps the delete from landing on a record a terminal is editing. Lock
  // first, then read: the deletion writes the record back, and a copy read before the lock
  // could undo a change a terminal made in between.
  if (!table_.LockRecord(rec)) Fail("Cannot delete the record");
  // The destructor unlocks on every way out, exceptions included, and only after the final
  // repositioning.
  struct Unlocker {
    DbfTable& t;
    ~Unlocker() {
      try {
        t.Unlock();
      } catch (...) {
      }
    }
  } unlock{table_};
  ReadAt(rec);
  table_.MarkDeleted();
  UpdateBit();
  Reposition(rec);
  // The cursor moves on to the next visible record. With none, it stays on the deleted one if that
  // is still visible, or else steps back: deleting the last of 5 records normally ends on record 4
  // with the end flag set.
  if (StepNext()) {
    bof_ = eof_ = false;
    return;
  }
  Reposition(rec);
  if (Visible() || StepPrior()) {
    bof_ = false;
    eof_ = true;
  } else {
    SetEmpty();
  }
}

void TableDataSet::Refresh() {
  CheckBrowseMode();
  uint32_t rec = IsEmpty() ? 0 : RecNo();
  RebuildBitmap();
  if (rec != 0) Reposition(rec);
}

// --- Table operations ---------------------------------------------------------------------------

void TableDataSet::CreateIndex(std::string_view file, std::string_view /*order_name*/,
                               bool descending, bool duplicates, std::string_view for_condition,
                               std::string_view key_expression) {
  CheckBrowseMode();
  // The open index files and the selected order are dropped, so First below moves in record number
  // order.
  CloseIndexFiles();
  index_files_.clear();
  index_name_.clear();
  std::string path = IndexPath(file);
  // While this is set, CheckNotBusy rejects calls made into the dataset during the build, for
  // instance from a status handler.
  busy_ = true;
  try {
    NtxIndex::Create(table_, path, key_expression, !duplicates, descending, for_condition);
  } catch (...) {
    busy_ = false;
    throw;
  }
  busy_ = false;
  First();
}

void TableDataSet::PackTable() {
  CheckBrowseMode();
  std::string old_order = order_ != nullptr ? index_name_ : std::string();
  // Packing renumbers the records, so a bitmap indexed by record number would no longer fit. The
  // order is remembered by name and looked up again afterwards instead of trusting the old
  // pointer.
  order_ = nullptr;
  filter_expr_.reset();
  bitmap_.clear();
  std::exception_ptr failure;
  try {
    table_.Pack();
  } catch (...) {
    // The failure is held back until order, filter and position are restored, so the caller gets
    // the exception with the dataset on a record again, if there is one.
    failure = std::current_exception();
  }
  if (!old_order.empty()) order_ = FindOrder(old_order);
  if (filtered_ && !IsBlank(filter_)) {
    ApplyFilter();
  } else {
    First();
  }
  if (failure) std::rethrow_exception(failure);
}

void TableDataSet::ZapTable() {
  CheckBrowseMode();
  table_.Zap();
  // No records are left, so only the unused bit 0 remains. UpdateBit extends the bitmap as records
  // are appended.
  if (filter_expr_) bitmap_.assign(1, false);
  First();
}

void TableDataSet::FlushTable() {
  CheckBrowseMode();
  if (!IsEmpty()) ReadAt(RecNo());
  table_.MarkHeaderDirty();
  // A table that flushes after every write does so for durability alone, so its flush may join
  // a DeferredSync scope like those writes do; any other flush is made at once.
  if (auto_flush_) {
    table_.FlushAfterWrite();
  } else {
    table_.Flush();
  }
}

bool TableDataSet::LockRecord() {
  CheckActive();
  // Answers false instead of throwing when there is no current record or the lock is refused,
  // which lets ServerLock repeat the call.
  if (IsEmpty() || RecNo() == 0) return false;
  return table_.LockRecord(RecNo());
}

void TableDataSet::UnlockTable() {
  CheckActive();
  table_.Unlock();
}

const DbfField& TableDataSet::MemoFieldOf(std::string_view name) {
  CheckActive();
  const DbfField& f = table_.FieldOf(name);
  if (!IsMemoType(f.type)) Fail("Field %s is the incorrect type", {f.name});
  return f;
}

size_t TableDataSet::MemoSize(std::string_view field) {
  const DbfField& f = MemoFieldOf(field);
  // During an edit the pending text counts, since the table still holds the old memo.
  if (const std::string* pending = PendingMemo(f)) return pending->size();
  return table_.GetMemoLength(f);
}

void TableDataSet::MemoLoad(std::string_view field, char* buffer, size_t& size) {
  std::string text = MemoText(MemoFieldOf(field));
  // `size` comes in as the buffer's capacity and goes out as the bytes copied. A capacity of 10
  // and a text of 25 bytes copies 10, and no terminating zero is added.
  size = std::min(size, text.size());
  if (size > 0) std::memcpy(buffer, text.data(), size);
}

void TableDataSet::MemoSave(std::string_view field, const char* buffer, size_t size) {
  SetMemoText(MemoFieldOf(field), std::string(buffer, size));
}

// --- Memo texts of the record being edited -------------------------------------------------------

const std::string* TableDataSet::PendingMemo(const DbfField& f) const {
  auto it = pending_memos_.find(f.number);
  return it == pending_memos_.end() ? nullptr : &it->second;
}

std::string TableDataSet::MemoText(const DbfField& f) {
  if (const std::string* pending = PendingMemo(f)) return *pending;
  return table_.GetMemo(f);
}

void TableDataSet::SetMemoText(const DbfField& f, std::string stored) {
  CheckEditing();
  // The text waits here until Post, and a second save to the same field replaces the first.
  pending_memos_[f.number] = std::move(stored);
  modified_ = true;
}

// Each edited memo goes to new blocks at the end of the memo file and the field takes the new
// block number; the old blocks are left as they were. So until the record itself is written,
// the stored memo (which terminals may be reading) is unchanged, and a Cancel or a failed write
// leaves it so.
void TableDataSet::WritePendingMemos() {
  for (const auto& [number, text] : pending_memos_) {
    // The map is keyed by field numbers from 1 while Field takes indexes from 0, so number 3 is
    // Field(2).
    const DbfField& f = table_.Field(number - 1);
    table_.SetRaw(f, "");  // no old block: SetMemo writes the text to new blocks
    table_.SetMemo(f, text);
  }
}

int64_t TableDataSet::DateGet(std::string_view field) {
  CheckActive();
  return table_.GetJulian(table_.FieldOf(field));
}

std::string TableDataSet::StringGet(std::string_view field) {
  CheckActive();
  return std::string(table_.GetRaw(table_.FieldOf(field)));
}

void TableDataSet::StringPut(std::string_view field, std::string_view text) {
  CheckActive();
  table_.SetRaw(table_.FieldOf(field), text);
  // Without this mark CheckBrowseMode would cancel the edit at the next move and lose the new
  // text.
  modified_ = true;
}

double TableDataSet::FloatGet(std::string_view field) {
  CheckActive();
  return table_.GetNumber(table_.FieldOf(field));
}

void TableDataSet::FloatPut(std::string_view field, double value) {
  CheckActive();
  TableField::StoreNumber(table_, table_.FieldOf(field), value, FormatFloat(value));
  modified_ = true;
}

}  // namespace kelvane
