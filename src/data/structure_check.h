#pragma once
// The structure check of a table against the catalogue, and the rebuild that upgrades an old
// table field by field with its data carried across.
//
// CheckTableStructure (dataset, key): the key selects the catalogue entry; the dataset's folder and
// file name say which file is meant. A missing table is created with exactly the required fields.
// An existing table keeps its own fields in place; a required field it lacks is appended, one
// with another definition is redefined in place, the entry's dropped fields are removed; when any
// of that changes the table, it is rebuilt.
//
// A rebuild never loses a record and never leaves a half-written table under the table's name:
//   1. the old table is opened exclusively with the ClipLock table lock held (a table that a
//      terminal or another handle has open is not touched: "Table <name> is in use; its structure
//      was not upgraded");
//   2. the new table is written beside it as "<base>.new.dbf" (+ ".new.dbt") and every live
//      record is carried across; a failure here removes the new files and leaves the old table
//      as it was;
//   3. only when the copy is complete are the files swapped: the old ones become "<base>.old.dbf"
//      and "<base>.old.dbt" (the backup, kept until the next rebuild of the table), the new ones
//      take the table's name. A swap interrupted by a crash is finished by the next check.
//
// One checker holds the working state of one check at a time (the general data module owns
// one); two checks must not run on it at the same time.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/tablecreator.h"
#include "dbf/tabledataset.h"

namespace kelvane {

// The backup offer flag: set when the program starts, cleared the first time a table is about
// to be rebuilt (whatever the answer and whatever the thread), so the question comes at most once
// per run.
bool BackupOfferPending();
void SetBackupOfferPending(bool pending);  // start-up and tests

class TableStructureCheck {
 public:
  struct Hooks {
    // Progress and activity lines ("Check Table: ...", "Updating Table: ..."); a text that
    // begins with "+" replaces the previous progress line. May be empty.
    std::function<void(const std::string&)> progress;
    // True on the main thread: only there is the backup question asked. Empty: not the main
    // thread.
    std::function<bool()> on_main_thread;
    // The backup action, run when the operator agrees before the first rebuild.
    std::function<void()> run_backup;
    // DB/BackupBeforeUpgrade=1: the backup question answers Yes without an operator.
    bool backup_before_upgrade = false;
    // The store-number box of the offers completion: the suggestion in, the operator's reply
    // out; nullopt when no operator can answer. Empty: nobody to ask (the suggestion is taken
    // when it has exactly 3 characters).
    std::function<std::optional<std::string>(const std::string& suggestion)> ask_store_number;
  };

  TableStructureCheck() = default;
  explicit TableStructureCheck(Hooks hooks) : hooks_(std::move(hooks)) {}

  Hooks& hooks() { return hooks_; }

  // True when the table was created or rebuilt; the dataset is then left closed. Its index
  // order is cleared for the check and restored afterwards (when the table existed). A key
  // without a catalogue entry: false, nothing touched. Failures raise ETableError (or the
  // engine's errors) with the table as it was before the rebuild.
  bool CheckTableStructure(TableDataSet& dataset, std::string_view key);

  // The rebuild on the field definition list below (filled by the caller). carry_data false
  // builds the new layout empty.
  bool RestructureTable(TableDataSet& dataset, bool carry_data);

  // Working state of the last check.
  const std::vector<std::string>& FieldDefinitions() const { return field_defs_; }
  std::vector<std::string>& MutableFieldDefinitions() { return field_defs_; }
  bool Changed() const { return changed_; }
  void SetChanged(bool changed) { changed_ = changed; }
  // Values that could not be converted to the new field's type at the last carry-over (the
  // field was left empty; the old value stays in the backup file).
  size_t ConversionFailures() const { return conversion_failures_; }

  // The offers completion on "OFFERS.DBF" in `folder`: every offer without a store gets the
  // default store number, MIX1 = OFFERID, and a record in "OFF_NAME.DBF". False when it stopped
  // because no store number of 3 characters could be had (those offers are left as they are and
  // a status-log line says so).
  bool CompleteOffers(const std::string& folder);

 private:
  void Show(const std::string& text);
  bool MainThread() const { return hooks_.on_main_thread && hooks_.on_main_thread(); }
  void OfferBackup();
  void CarryOver(TableDataSet& source, TableDataSet& target, const std::string& label);

  Hooks hooks_;
  TableCreator creator_;
  std::vector<std::string> field_defs_;
  std::vector<std::string> names_;  // upper-cased, cut to 10
  bool changed_ = false;
  bool result_ = false;
  size_t conversion_failures_ = 0;
};

// Finishes a swap of rebuilt files that a crash interrupted (the table file missing while its
// complete "<base>.new.dbf" is there), and removes new files of a copy that never completed.
// `table_path` is the table's path as the dataset names it.
void RecoverInterruptedRebuild(const std::string& table_path);

}  // namespace kelvane
