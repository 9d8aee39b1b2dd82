// The structure check and the rebuild with its carry-over (see structure_check.h).

#include "data/structure_check.h"

#include <algorithm>
#include <atomic>
#include <fstream>

#include "data/catalogue.h"
#include "dbf/dbftable.h"
#include "dbf/operator_question.h"
#include "dbf/packnote.h"
#include "platform/errors.h"
#include "platform/filenames.h"
#include "platform/osfile.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"
#include "server/status_log.h"

namespace kelvane {

namespace {

std::atomic<bool> backup_offer_pending{true};

constexpr std::string_view kLogSource = "Server";
constexpr std::string_view kNewTableSuffix = ".new.dbf";
constexpr std::string_view kNewMemoSuffix = ".new.dbt";
// A store-number box answered this often with a wrong length (a cancelled box keeps a suggestion
// of the wrong length) stops the offers completion instead of asking without end.
constexpr int kMaxStoreNumberAsks = 10;

// The table's path without its extension ("/data/SUSP_100" for "/data/SUSP_100.DBF").
std::string BasePath(const std::string& table_path) {
  std::string dir = DirName(table_path);
  std::string name = BaseName(table_path);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return JoinPath(dir, name);
}

std::string MatchName(std::string_view def) { return UpperCase(FieldDefName(def)); }

// The name part of a definition (before the first ";") equals `name` without regard to case.
bool DefNamed(std::string_view def, std::string_view name) {
  return SameText(FieldDefName(def), name.substr(0, kFieldNameMatchLength));
}

bool Rename(const std::string& from, const std::string& to) {
  return FileExistsCi(from) && RenameFileCi(from, to);
}

void RemoveIfThere(const std::string& path) {
  if (FileExistsCi(path)) DeleteFileCi(path);
}

[[noreturn]] void InUse(const std::string& table_name) {
  throw ETableError("Table " + table_name + " is in use; its structure was not upgraded");
}

}  // namespace

bool BackupOfferPending() { return backup_offer_pending.load(); }
void SetBackupOfferPending(bool pending) { backup_offer_pending.store(pending); }

void RecoverInterruptedRebuild(const std::string& table_path) {
  std::string base = BasePath(table_path);
  std::string new_dbf = base + std::string(kNewTableSuffix);
  std::string new_dbt = base + std::string(kNewMemoSuffix);
  if (!FileExistsCi(new_dbf)) return;
  if (FileExistsCi(table_path)) {
    // The copy never completed: the old table is still in place and whole.
    WriteStatus(kLogSource, "Removing the incomplete rebuild of " + BaseName(table_path));
    RemoveIfThere(new_dbf);
    RemoveIfThere(new_dbt);
    return;
  }
  // The old files were moved aside and the complete new ones not yet put in place: finish.
  WriteStatus(kLogSource, "Finishing the interrupted rebuild of " + BaseName(table_path));
  std::string memo = MemoPathFor(table_path);
  std::string old_dbt = base + std::string(structure_check::kOldMemoSuffix);
  if (FileExistsCi(new_dbt)) {
    if (FileExistsCi(memo)) {
      RemoveIfThere(old_dbt);
      if (!Rename(memo, old_dbt)) throw ETableError("Cannot rename " + memo);
    }
    if (!Rename(new_dbt, memo)) throw ETableError("Cannot rename " + new_dbt);
  }
  if (!Rename(new_dbf, table_path)) throw ETableError("Cannot rename " + new_dbf);
}

void TableStructureCheck::Show(const std::string& text) {
  if (hooks_.progress) hooks_.progress(text);
}

bool TableStructureCheck::CheckTableStructure(TableDataSet& dataset, std::string_view key) {
  changed_ = false;
  result_ = false;
  Show(std::string(structure_check::kCheckTableText) + dataset.TableName());

  const CatalogueEntry* entry = FindCatalogueEntry(key);
  if (entry == nullptr) {
    LogVerbose(kLogSource, "No structure entry for " + std::string(key) + " (" +
                               dataset.TableName() + "); table left as it is");
    return false;
  }

  names_.clear();
  field_defs_.clear();
  creator_.DBFTable = &dataset;

  std::string path = dataset.FullPath();
  RecoverInterruptedRebuild(path);
  if (std::string done = RecoverInterruptedPack(path); !done.empty()) {
    WriteStatus(kLogSource, done);
  }
  bool existed = FileExistsCi(path);
  if (existed) {
    DbfTable table;
    table.Open(ResolvePath(path), true, false);
    for (const DbfField& f : table.Fields()) {
      field_defs_.push_back(FieldDefText(f.name, f.type, f.length, f.decimals));
      names_.push_back(UpperCase(std::string_view(f.name).substr(0, kFieldNameMatchLength)));
    }
    table.Close();
  }

  for (std::string_view def : entry->required) {
    std::string name = MatchName(def);
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
      field_defs_.emplace_back(def);
      names_.push_back(name);
      continue;
    }
    bool equal = std::any_of(field_defs_.begin(), field_defs_.end(),
                             [&](const std::string& d) { return SameText(d, def); });
    if (equal) continue;
    for (std::string& d : field_defs_) {
      if (DefNamed(d, name)) {
        d = std::string(def);
        changed_ = true;
        break;
      }
    }
  }

  if (!existed) {
    // A table made new also gets the fields its indexes are built on.
    for (std::string_view def : CreationFields(key)) {
      std::string name = MatchName(def);
      if (std::find(names_.begin(), names_.end(), name) != names_.end()) continue;
      field_defs_.emplace_back(def);
      names_.push_back(name);
    }
  }

  // Fields the services use: added where missing, left as they are where present.
  for (std::string_view def : ServiceFields(key)) {
    std::string name = MatchName(def);
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) continue;
    field_defs_.emplace_back(def);
    names_.push_back(name);
  }

  for (std::string_view dropped : entry->dropped) {
    std::erase_if(field_defs_, [&](const std::string& d) { return DefNamed(d, dropped); });
  }

  result_ = RestructureTable(dataset, true);
  if (result_ && key == structure_check::kOffersKey) CompleteOffers(dataset.Folder());
  return result_;
}

void TableStructureCheck::OfferBackup() {
  // Cleared whatever the answer and whatever the thread: asked at most once per run.
  if (!backup_offer_pending.exchange(false)) return;
  if (!MainThread()) return;
  bool yes = hooks_.backup_before_upgrade;
  if (!yes) {
    yes = CurrentOperatorQuestion().Ask(std::string(structure_check::kBackupQuestion),
                                        QuestionButtons::kYesNo) == QuestionAnswer::kYes;
  }
  if (yes && hooks_.run_backup) hooks_.run_backup();
}

bool TableStructureCheck::RestructureTable(TableDataSet& dataset, bool carry_data) {
  std::string saved_order = dataset.IndexName();
  dataset.Close();
  dataset.SetIndexName("");
  std::string path = dataset.FullPath();
  creator_.DBFTable = &dataset;
  creator_.CreateFields = field_defs_;
  creator_.AutoOverwrite = false;

  if (!FileExistsCi(path)) {
    creator_.Create();
    dataset.Close();
    return true;
  }
  path = ResolvePath(path);

  // The old table, opened exclusively and table-locked for the whole rebuild: no terminal or
  // other handle may have it open, and none can open it while its records are carried across.
  TableDataSet old;
  old.SetDatabaseName(dataset.DatabaseName());
  old.SetTableName(dataset.TableName());
  old.SetTranslateASCII(false);  // bytes carried as stored
  old.SetLargeIntegerAs(LargeIntegerAs::asLargeInt);
  old.SetLockProtocol(LockProtocol::ClipLock);

  bool rebuild = changed_;
  {
    DbfTable& t = (old.Open(), old.Table());
    if (static_cast<size_t>(t.FieldCount()) != field_defs_.size()) rebuild = true;
    for (const std::string& def : field_defs_) {
      if (t.FindField(FieldDefName(def)) == nullptr) rebuild = true;
    }
    old.Close();
  }
  if (!rebuild) {
    dataset.SetIndexName(saved_order);
    return false;
  }

  old.SetExclusive(true);
  try {
    old.Open();
  } catch (const ESharingViolation&) {
    InUse(dataset.TableName());
  } catch (const std::system_error&) {
    InUse(dataset.TableName());
  }
  if (!old.Table().LockTable()) {
    old.Close();
    InUse(dataset.TableName());
  }
  // Only a table that can really be rebuilt uses up the backup offer.
  std::string label = std::string(structure_check::kUpdatingTableText) + dataset.TableName();
  Show(label);
  try {
    OfferBackup();
  } catch (...) {
    old.Close();
    throw;
  }

  std::string base = BasePath(path);
  std::string new_dbf = base + std::string(kNewTableSuffix);
  std::string new_dbt = base + std::string(kNewMemoSuffix);
  std::string old_dbf = base + std::string(structure_check::kOldTableSuffix);
  std::string old_dbt = base + std::string(structure_check::kOldMemoSuffix);
  std::string memo = FileExistsCi(MemoPathFor(path)) ? ResolvePath(MemoPathFor(path)) : "";

  TableDataSet fresh;
  fresh.SetDatabaseName(DirName(path));
  fresh.SetTableName(BaseName(new_dbf));
  fresh.SetExclusive(true);
  fresh.SetTranslateASCII(false);
  fresh.SetLargeIntegerAs(LargeIntegerAs::asLargeInt);
  try {
    RemoveIfThere(new_dbf);
    RemoveIfThere(new_dbt);
    TableCreator creator;
    creator.DBFTable = &fresh;
    creator.CreateFields = field_defs_;
    creator.AutoOverwrite = true;
    if (!creator.Create()) throw ETableError("Cannot create " + new_dbf);
    if (carry_data) CarryOver(old, fresh, label);
    fresh.FlushTable();
    fresh.Close();
  } catch (...) {
    fresh.Close();
    old.Close();
    RemoveIfThere(new_dbf);
    RemoveIfThere(new_dbt);
    throw;
  }

  // Right before the swap, with the old table's locks held: no terminal on a Samba share may
  // have the table or its memo file open.
  try {
    old.Table().RequireNoForeignOpens();
  } catch (const ESharingViolation&) {
    old.Close();
    RemoveIfThere(new_dbf);
    RemoveIfThere(new_dbt);
    InUse(dataset.TableName());
  }
  // Swap: the old files become the backup, the complete new ones take the table's name. Each
  // failed step puts back what was moved, so the old table stays usable.
  RemoveIfThere(old_dbf);
  RemoveIfThere(old_dbt);
  std::string error;
  std::string target_memo = memo.empty() ? MemoPathFor(path) : memo;
  if (!RenameFileCi(path, old_dbf)) {
    error = "Cannot rename " + path + " to " + old_dbf;
  } else {
    bool moved_memo = false, placed_memo = false;
    if (!memo.empty()) {
      moved_memo = RenameFileCi(memo, old_dbt);
      if (!moved_memo) error = "Cannot rename " + memo + " to " + old_dbt;
    }
    if (error.empty() && FileExistsCi(new_dbt)) {
      placed_memo = RenameFileCi(new_dbt, target_memo);
      if (!placed_memo) error = "Cannot rename " + new_dbt + " to " + target_memo;
    }
    if (error.empty() && !RenameFileCi(new_dbf, path)) {
      error = "Cannot rename " + new_dbf + " to " + path;
    }
    if (!error.empty()) {
      if (placed_memo) RenameFileCi(target_memo, new_dbt);
      if (moved_memo) RenameFileCi(old_dbt, memo);
      RenameFileCi(old_dbf, path);
    }
  }
  old.Close();
  if (!error.empty()) {
    RemoveIfThere(new_dbf);
    RemoveIfThere(new_dbt);
    throw ETableError(error);
  }
  SyncPath(DirName(path));  // the renames reach the disk with the folder
  dataset.SetIndexName(saved_order);
  return true;
}

void TableStructureCheck::CarryOver(TableDataSet& source, TableDataSet& target,
                                    const std::string& label) {
  conversion_failures_ = 0;
  DbfTable& from = source.Table();
  DbfTable& to = target.Table();

  // For each field of the new table, how it takes its value.
  enum class Copy { kNone, kRaw, kMemo, kConvert };
  struct Plan {
    Copy copy = Copy::kNone;
    const DbfField* src = nullptr;
    int src_index = -1;
  };
  std::vector<Plan> plans(static_cast<size_t>(to.FieldCount()));
  for (int i = 0; i < to.FieldCount(); ++i) {
    const DbfField& f = to.Field(i);
    const DbfField* s = from.FindField(f.name);
    Plan& p = plans[static_cast<size_t>(i)];
    if (s == nullptr) continue;
    p.src = s;
    p.src_index = s->number - 1;
    if (IsMemoType(f.type)) {
      p.copy = IsMemoType(s->type) ? Copy::kMemo : Copy::kConvert;
    } else if (s->type == f.type && s->length == f.length && s->decimals == f.decimals) {
      p.copy = Copy::kRaw;
    } else {
      p.copy = Copy::kConvert;
    }
  }

  uint64_t total = from.RecordCount();
  uint64_t done = 0;
  std::vector<std::string> failed_fields;
  for (source.First(); !source.Eof(); source.Next()) {
    target.Append();
    for (size_t i = 0; i < plans.size(); ++i) {
      const Plan& p = plans[i];
      const DbfField& f = to.Field(static_cast<int>(i));
      switch (p.copy) {
        case Copy::kNone:
          break;
        case Copy::kRaw:
          std::copy_n(from.RecordBuffer() + p.src->offset, f.length,
                      to.MutableRecordBuffer() + f.offset);
          break;
        case Copy::kMemo:
          if (from.MemoBlock(*p.src) != 0) to.SetMemo(f, from.GetMemo(*p.src));
          break;
        case Copy::kConvert:
          try {
            FieldValue value = source.Fields(p.src_index).Value();
            if (f.type == 'N' || f.type == 'F') {
              // A number that does not fit the new width would otherwise be dropped quietly.
              std::optional<double> number;
              if (const auto* v = std::get_if<int64_t>(&value)) number = static_cast<double>(*v);
              if (const auto* v = std::get_if<double>(&value)) number = *v;
              if (const auto* v = std::get_if<std::string>(&value)) number = ParseFloat(Trim(*v));
              if (number && !to.SetNumber(f, *number)) throw EConvertError("too wide");
              if (number) continue;
            }
            target.Fields(static_cast<int>(i)).SetValue(value);
          } catch (const EConvertError&) {
            ++conversion_failures_;
            if (std::find(failed_fields.begin(), failed_fields.end(), f.name) ==
                failed_fields.end()) {
              failed_fields.push_back(f.name);
            }
          }
          break;
      }
    }
    to.MarkRecordChanged();
    target.NoteFieldChanged();
    target.Post();
    ++done;
    if (done % structure_check::kProgressEveryRecords == 0 && total > 0) {
      Show("+" + label + std::string(structure_check::kProgressSeparator) +
           std::to_string(done * 100 / total) + "%");
    }
  }
  Show("+" + label + std::string(structure_check::kProgressSeparator) + "100%");
  for (const std::string& name : failed_fields) {
    WriteStatus(kLogSource, "Rebuild of " + source.TableName() + ": values of field " + name +
                                " could not be converted and were left empty (kept in the backup)");
  }
}

bool TableStructureCheck::CompleteOffers(const std::string& folder) {
  TableDataSet offers;
  offers.SetDatabaseName(folder);
  offers.SetTableName("OFFERS.DBF");
  offers.Open();
  offers.First();
  if (offers.Eof()) {
    offers.Close();
    return true;
  }
  TableDataSet names;
  names.SetDatabaseName(folder);
  names.SetTableName(std::string(structure_check::kOfferNamesFile));
  try {
    if (!FileExistsCi(names.FullPath())) {
      // Checked after the offers at start-up: a first upgrade finds it missing.
      const CatalogueEntry* entry = FindCatalogueEntry("tOfferName");
      TableCreator creator;
      creator.DBFTable = &names;
      creator.CreateFields.assign(entry->required.begin(), entry->required.end());
      creator.Create();
    } else {
      names.Open();
    }
  } catch (...) {
    offers.Close();
    throw;
  }

  std::string store;
  bool stopped = false;
  try {
    for (; !offers.Eof(); offers.Next()) {
      if (!IsBlank(offers.FieldByName("STORE").AsString())) continue;
      if (store.empty()) {
        std::string suggestion;
        std::string preload = JoinPath(folder, structure_check::kPreLoadFile);
        if (FileExistsCi(preload)) {
          std::ifstream in(ResolvePath(preload), std::ios::binary);
          std::getline(in, suggestion);
          while (!suggestion.empty() && (suggestion.back() == '\r' || suggestion.back() == '\n')) {
            suggestion.pop_back();
          }
        }
        // Asked until a reply of exactly 3 characters (at most kMaxStoreNumberAsks times);
        // without an operator the suggestion is taken when it fits, otherwise the completion
        // stops.
        for (int asked = 0; asked < kMaxStoreNumberAsks; ++asked) {
          std::optional<std::string> reply;
          if (hooks_.ask_store_number) reply = hooks_.ask_store_number(suggestion);
          if (!reply) {
            if (suggestion.size() == 3) store = suggestion;
            break;
          }
          if (reply->size() == 3) {
            store = *reply;
            break;
          }
        }
        if (store.empty()) {
          WriteStatus(kLogSource,
                      "Offers without a store were left as they are: no default store number");
          stopped = true;
          break;
        }
      }
      offers.Edit();
      offers.FieldByName("STORE").SetAsString(store);
      offers.FieldByName("MIX1").SetAsString(offers.FieldByName("OFFERID").AsString());
      offers.Post();
      names.Append();
      names.FieldByName("OFFERNAME").SetAsString(offers.FieldByName("OFFERNAME").AsString());
      names.FieldByName("STORE").SetAsString(offers.FieldByName("STORE").AsString());
      names.FieldByName("MIXID").SetAsString(offers.FieldByName("OFFERID").AsString());
      names.Post();
    }
  } catch (...) {
    offers.Close();
    names.Close();
    throw;
  }
  offers.Close();
  names.Close();
  return !stopped;
}

}  // namespace kelvane
