// The run of one head-office import and the four importers (see hq_importer.h).

#include "data/import/hq_importer.h"

#include "data/incoming.h"
#include "dbf/serverlock.h"
#include "dbf/tabledataset.h"
#include "platform/errors.h"
#include "platform/filenames.h"
#include "platform/osfile.h"
#include "platform/strutil.h"

namespace kelvane {

namespace {

// The target is closed, and shared again, on every way out of a run; a failure to close is not
// the run's error.
struct CloseTarget {
  TableDataSet& ds;
  ~CloseTarget() {
    try {
      ds.Close();
    } catch (...) {
    }
    if (!ds.Active()) ds.SetExclusive(false);
  }
};

// Drops an unfinished edit and releases the record lock taken for it, on every way out of a row.
struct RowLock {
  TableDataSet& ds;
  bool locked = false;
  ~RowLock() {
    try {
      if (ds.State() == DataSetState::kEdit || ds.State() == DataSetState::kInsert) ds.Cancel();
      if (locked) ds.UnlockTable();
    } catch (...) {
    }
  }
};

// The claimed file's text, read while it is held exclusively.
std::string ReadWholeFile(const std::string& path) {
  OsFile file = OsFile::Open(path, false, false);
  const int64_t size = file.Size();
  if (size < 0) throw EKVSServer("Cannot read " + BaseName(path));
  std::string text(static_cast<size_t>(size), '\0');
  if (file.ReadAt(0, text.data(), text.size()) != size) {
    throw EKVSServer("Cannot read " + BaseName(path));
  }
  return text;
}

}  // namespace

THqImporter::THqImporter(TableDataSet& target, const HqImportSetup& setup)
    : target_(target), setup_(setup) {}

DateTime THqImporter::Moment() const { return setup_.clock ? setup_.clock() : Now(); }

int THqImporter::Column(std::string_view name) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (SameText(columns_[i], name)) return static_cast<int>(i);
  }
  return -1;
}

int THqImporter::KeyColumn(std::string_view name) const {
  int column = Column(name);
  if (column < 0) {
    throw EBadIncomingFile("no column " + UpperCase(name));
  }
  return column;
}

void THqImporter::ShortRow(int column) const {
  throw EBadIncomingFile("the row has " + std::to_string(values_.size()) +
                         " items, too few for its column " +
                         columns_.at(static_cast<size_t>(column)));
}

std::string& THqImporter::Item(int column) {
  if (column < 0 || static_cast<size_t>(column) >= values_.size()) ShortRow(column);
  return values_[static_cast<size_t>(column)];
}

bool THqImporter::Run() {
  // Taken only when whole and nobody writes it, and claimed (renamed to a work name) first: a
  // new file arriving under the same name meanwhile waits for the next turn.
  TIncomingFiles::Claim claim = Incoming().Take(setup_.data_folder, {std::string(FileName())});
  if (claim.verdict != TIncomingFiles::Verdict::kClaimed) return false;
  std::unique_lock<FairRecursiveMutex> store_lock;
  if (setup_.store_lock != nullptr) store_lock = std::unique_lock(*setup_.store_lock);

  TableDataSet& t = Target();
  size_t imported = 0;
  try {
    CloseTarget close{t};
    std::vector<std::string> lines = SplitImportLines(ReadWholeFile(claim.paths.front()));
    if (lines.empty()) throw EBadIncomingFile("the file is empty");
    line_ = 1;
    columns_ = SplitImportLine(lines[0]);
    Prepare();

    // The column of each field of the target, in field order (-1: none).
    t.Open();
    std::vector<int> field_columns;
    for (int f = 0; f < t.FieldCount(); ++f)
      field_columns.push_back(Column(t.Fields(f).FieldName()));

    // The whole file is checked before the table changes: every row is put into a record as it
    // would be written, and the record is dropped. A bad row thus leaves the table as it was.
    for (line_ = 2; line_ <= lines.size(); ++line_) {
      values_ = SplitImportLine(lines[line_ - 1]);
      if (values_.empty() || !AcceptRow()) continue;
      RowLock drop{t};
      t.Append();
      FillRow(t, field_columns, false);
    }
    line_ = 0;

    if (ReplaceAll()) {
      // Emptied under an exclusive open: a terminal that has the table open makes this fail, and
      // the file waits for the next turn.
      t.Close();
      t.SetExclusive(true);
      t.Open();
      t.ZapTable();
      t.Close();
      t.SetExclusive(false);
      t.Open();
    }
    for (line_ = 2; line_ <= lines.size(); ++line_) {
      values_ = SplitImportLine(lines[line_ - 1]);
      if (values_.empty()) continue;
      if (!AcceptRow()) continue;
      ImportRow(t, field_columns);
      ++imported;
    }
    line_ = 0;
    t.Close();
  } catch (const std::exception& e) {
    // The operator learns which file, and which row of it, to put right.
    const std::string where = line_ >= 2 ? "line " + std::to_string(line_) + ": " : "";
    const bool bad_content = dynamic_cast<const EConvertError*>(&e) != nullptr ||
                             dynamic_cast<const EBadIncomingFile*>(&e) != nullptr;
    // A record or table held by a terminal: the claimed file is read again next turn.
    if (!bad_content) {
      throw EKVSServer(std::string(FileName()) +
                       (line_ >= 2 ? " line " + std::to_string(line_) : "") + ": " + e.what());
    }
    Incoming().SetAside(claim, where + e.what());
    return true;
  }
  Incoming().Finish(claim, std::to_string(imported) + " rows imported into " + t.TableName());
  return true;
}

void THqImporter::FillRow(TableDataSet& t, const std::vector<int>& field_columns, bool existing) {
  for (int f = 0; f < t.FieldCount(); ++f) {
    TableField& field = t.Fields(f);
    if (existing && !OverwritesField(field.FieldName())) continue;
    int column = field_columns[static_cast<size_t>(f)];
    if (column < 0) continue;
    const std::string& item = Item(column);
    if (item.empty()) {
      field.Clear();
    } else {
      field.SetAsString(item);
    }
  }
}

void THqImporter::ImportRow(TableDataSet& t, const std::vector<int>& field_columns) {
  bool existing = !ReplaceAll() && FindExisting();
  RowLock lock{t};
  if (existing) {
    // Terminals write the same records: the record is taken before it is read for the edit.
    ServerLock(t);
    lock.locked = true;
    t.Edit();
  } else {
    t.Append();
  }
  FillRow(t, field_columns, existing);
  AfterFill();
  t.Post();
}

// --- Transaction summary --------------------------------------------------------------------

void TTrsumImporter::Prepare() {
  categ_ = KeyColumn("categ");
  numbr_ = KeyColumn("numbr");
}

bool TTrsumImporter::AcceptRow() {
  if (IsBlank(Item(categ_) + Item(numbr_))) return false;
  std::string& numbr = Item(numbr_);
  numbr = PadLeft(numbr, hq::kNumbrWidth);
  key_ = Item(categ_) + numbr;
  return true;
}

bool TTrsumImporter::OverwritesField(std::string_view field) const {
  return !SameText(field, "CATEG") && !SameText(field, "NUMBR");
}

bool TTrsumImporter::FindExisting() { return Target().FindKey(key_, true); }

// --- PLU ------------------------------------------------------------------------------------

void TPluImporter::Prepare() {
  plu_num_ = KeyColumn("plu_num");
  Target().SetIndexName("PLNUL" + Store());
}

bool TPluImporter::AcceptRow() {
  std::string& plu_num = Item(plu_num_);
  if (IsBlank(plu_num)) return false;
  plu_num = PadLeft(plu_num, hq::kPluNumWidth);
  key_ = plu_num;
  return true;
}

bool TPluImporter::OverwritesField(std::string_view field) const {
  return !SameText(field, "PLU_NUM");
}

bool TPluImporter::FindExisting() { return Target().FindKey(key_, true); }

void TPluImporter::AfterFill() {
  Target().FieldByName("LASTCHANGE").SetAsString(hq::ChangeStamp(Moment()));
}

// --- Menu -----------------------------------------------------------------------------------

void TMenuImporter::Prepare() {
  menu_no_ = KeyColumn("menu_no");
  item_no_ = KeyColumn("item_no");
}

bool TMenuImporter::AcceptRow() { return !IsBlank(Item(menu_no_)) && !IsBlank(Item(item_no_)); }

// --- Clerk groups ---------------------------------------------------------------------------

void TClkGrpImporter::Prepare() {
  number_ = KeyColumn("number");
  store_ = KeyColumn("store");
}

bool TClkGrpImporter::AcceptRow() { return !IsBlank(Item(number_)) && !IsBlank(Item(store_)); }

bool TClkGrpImporter::OverwritesField(std::string_view field) const {
  return !SameText(field, "NUMBER") && !SameText(field, "STORE");
}

bool TClkGrpImporter::FindExisting() {
  return Target().Locate("number;store", {Item(number_), Item(store_)});
}

// --------------------------------------------------------------------------------------------

void ImportAll(const HqImportSetup& setup, const HqImportTargets& targets) {
  TTrsumImporter(targets.trsum, setup).Run();
  TPluImporter(targets.plu, setup).Run();
  TMenuImporter(targets.menu, setup).Run();
  TClkGrpImporter(targets.clerk_groups, setup).Run();
}

}  // namespace kelvane
