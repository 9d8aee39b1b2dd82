#pragma once
// TableDataSet: the cursor through which the whole server reads and writes its tables. One
// dataset opens one DBF table (folder from DatabaseName, file from TableName) with its NTX index
// files, moves over the records in the order of the chosen index (IndexName) or in physical
// order, hides deleted records (unless UseDeleted) and records outside the filter, gives typed
// access to fields, edits, appends and deletes records, and offers the table maintenance the
// server needs (seek, index creation, pack, zap, flush, record lock).
//
// Field types by DBF field: C text; D date; N/F with decimals float; N/F without decimals 16-bit
// integer below 5 digits, 32-bit from 5 to 9, from 10 on by LargeIntegerAs (32-bit, 64-bit or
// float); L boolean; M memo; B/G blob; I/T/Y (version 0x30) 32-bit integer, date-time, currency.
//
// Text fields are converted between the program's ANSI code page and the file's OEM code page
// when TranslateASCII is on; a text that is blank is null. Dates are null unless the stored text
// is a valid YYYYMMDD date. Numbers and booleans are never null. Memo fields are null without a
// memo block.
//
// Editing: Edit takes the record lock (one attempt) and then re-reads the record; Post writes
// and releases that lock level; Cancel drops the change and releases it. A move or table
// operation during an edit first posts it (or cancels it when nothing was changed). Edited memo
// texts are held by the dataset and written to new memo blocks by Post, so the stored memo
// stays as it was until the record is written. Setters refuse what the field cannot hold (a
// number wider than the field, a logical text that is none) with the old value kept.
//
// Filter: the expression is evaluated once over the whole table into a bitmap of visible
// records; appends and writes through this dataset update their bit (a record the filter
// cannot judge is hidden), records appended by others stay hidden until the filter is set again
// or Refresh is called. A filter that fails to compile or to scan leaves the previous one in
// force. With TranslateASCII, the filter's text literals and Locate's texts are compared in the
// table's code page.
//
// Not thread-safe: one thread uses a dataset at a time. Failures raise EDatabaseError (the
// dataset's own texts) or the engine's ETableError / ETableExpression unchanged.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dbf/dbftable.h"
#include "dbf/tableerror.h"

namespace kelvane {

class NtxIndex;
class TableDataSet;
class ExprEvaluator;
class TableRecordSource;

// The dataset's own failures ("Table name missing", "Record is locked by another user", ...).
class EDatabaseError : public ETableError {
 public:
  explicit EDatabaseError(const std::string& message) : ETableError(message) {}
};
// An index file named in IndexFiles of an open dataset is missing.
class ETableIndexNotFound : public EDatabaseError {
 public:
  explicit ETableIndexNotFound(const std::string& message) : EDatabaseError(message) {}
};

enum class LargeIntegerAs { asInteger, asLargeInt, asFloat };

enum class FieldKind {
  kText,
  kSmallInt,  // 16-bit
  kInteger,   // 32-bit
  kLargeInt,  // 64-bit
  kFloat,
  kBoolean,
  kDate,
  kDateTime,
  kCurrency,
  kMemo,
  kBlob,
};

enum class DataSetState { kInactive, kBrowse, kEdit, kInsert };

struct FilterOptions {
  bool case_insensitive = false;
  bool no_partial_compare = false;  // no "*" wildcard comparison
};

struct LocateOptions {
  bool case_insensitive = false;
  bool partial = false;  // the last field's value may be a prefix of the record's text
};

// A date as a Julian day number (DbfDate); > 0.
struct JulianDay {
  int64_t day = 0;
  bool operator==(const JulianDay&) const = default;
};
// A field value: null, text, integer, float, boolean or date.
using FieldValue = std::variant<std::monostate, std::string, int64_t, double, bool, JulianDay>;

// One field of an open dataset. Valid while the dataset stays open.
class TableField {
 public:
  TableField(TableDataSet& dataset, int index, FieldKind kind)
      : dataset_(&dataset), index_(index), kind_(kind) {}

  const std::string& FieldName() const { return Def().name; }
  FieldKind Kind() const { return kind_; }
  const DbfField& Def() const;
  // Text and memo fields are converted between ANSI and OEM when TranslateASCII is on.
  bool Transliterates() const;

  bool IsNull() const;
  std::string AsString() const;
  int64_t AsInteger() const;
  double AsFloat() const;
  bool AsBoolean() const;
  int64_t AsDate() const;  // Julian day, 0 when null
  FieldValue Value() const;

  // Setters need the dataset in edit or insert state ("Dataset not in edit or insert mode").
  // Text is converted to the field's type first (numbers with ".", dates "dd/mm/yyyy"); a text
  // that is not of that type raises EConvertError.
  void SetAsString(std::string_view text);
  void SetAsInteger(int64_t value);
  void SetAsFloat(double value);
  void SetAsBoolean(bool value);
  void SetAsDate(int64_t julian);  // <= 0: null
  void SetValue(const FieldValue& value);
  void Clear();

  // Stores `value` in N or F field `f` of `t`'s record buffer. A number wider than the field
  // would leave the old value in place without notice, so it is refused (EConvertError);
  // `shown` is the value as the caller gave it.
  static void StoreNumber(DbfTable& t, const DbfField& f, double value, std::string_view shown);

 private:
  DbfTable& Table() const;
  void CheckWritable() const;

  TableDataSet* dataset_;
  int index_;  // 0-based field number (the table's descriptors are re-read by a pack)
  FieldKind kind_;
};

class TableDataSet {
 public:
  // Progress of long operations: (-1, kind, total), (kind, position, 0) per step, (0, 0, 0).
  // Kinds: 1 reading the table for an index build, 2 writing the index tree, 6 copying records
  // during PackTable.
  using StatusEvent = std::function<void(int, int, int)>;

  TableDataSet();
  ~TableDataSet();
  TableDataSet(const TableDataSet&) = delete;
  TableDataSet& operator=(const TableDataSet&) = delete;

  // --- Properties -----------------------------------------------------------------------------

  const std::string& DatabaseName() const { return database_name_; }
  // Only while closed. Anything but "Default Directory" loses a trailing "/" and, unless an
  // alias of that name exists, becomes an alias of itself.
  void SetDatabaseName(std::string_view name);
  const std::string& TableName() const { return table_name_; }
  // Only while closed; ".DBF" is added without extension. Empties IndexFiles.
  void SetTableName(std::string_view name);
  const std::vector<std::string>& IndexFiles() const { return index_files_; }
  // While open: every index file is closed and the new list opened.
  void SetIndexFiles(const std::vector<std::string>& files);
  const std::string& IndexName() const { return index_name_; }
  void SetIndexName(std::string_view name);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool on);
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool on);
  LockProtocol Protocol() const { return protocol_; }
  void SetLockProtocol(LockProtocol p);
  bool TranslateASCII() const { return translate_ascii_; }
  void SetTranslateASCII(bool on) { translate_ascii_ = on; }
  bool UseDeleted() const { return use_deleted_; }
  void SetUseDeleted(bool on);
  bool AutoFlush() const { return auto_flush_; }
  void SetAutoFlush(bool on);
  bool ExactCount() const { return exact_count_; }
  void SetExactCount(bool on) { exact_count_ = on; }
  LargeIntegerAs LargeIntegers() const { return large_integer_as_; }
  void SetLargeIntegerAs(LargeIntegerAs as);
  uint32_t UserID() const { return user_id_; }
  void SetUserID(uint32_t id);
  const std::string& Filter() const { return filter_; }
  void SetFilter(std::string_view text);
  bool Filtered() const { return filtered_; }
  void SetFiltered(bool on);
  const FilterOptions& Options() const { return filter_options_; }
  void SetFilterOptions(const FilterOptions& options);
  // What the filter may examine in one pass over the table (ExprEvaluator::SetWorkBudget); a
  // pass beyond it fails with ETableExpression. Default ExprEvaluator::kFilterWorkBudget.
  void SetFilterWorkBudget(uint64_t units) { filter_work_budget_ = units; }
  static constexpr uint64_t kDefaultFilterWorkBudget = uint64_t{1} << 32;
  void SetOnStatus(StatusEvent event) { on_status_ = std::move(event); }

  // The folder of the table with a trailing "/" (DatabaseName resolved through AliasList).
  std::string Folder() const;
  // Folder + TableName.
  std::string FullPath() const;

  // --- Cursor ---------------------------------------------------------------------------------

  void Open();
  void Close();
  bool Active() const { return table_.IsOpen(); }
  DataSetState State() const { return state_; }
  // The engine table under the dataset (structure of an existing table, raw access).
  DbfTable& Table() { return table_; }

  void First();
  void Last();
  void Next();
  void Prior();
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  uint32_t RecNo() const { return table_.RecNo(); }
  // Positions on a record number or bookmark (the number as decimal text) without regard to
  // visibility.
  void GoTo(uint32_t record);
  std::string Bookmark() const { return std::to_string(RecNo()); }
  void GotoBookmark(std::string_view bookmark);
  // Whether the view has no visible record (as last seen by a move).
  bool IsEmpty() const { return bof_ && eof_; }
  uint64_t RecordCount();

  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TableField& Fields(int index) { return fields_.at(static_cast<size_t>(index)); }
  TableField* FindField(std::string_view name);
  // Raises "Field '<name>' not found" for an unknown name.
  TableField& FieldByName(std::string_view name);
  // One name: a one-element vector; several names separated by ";": one value each.
  // The names of a ";"-separated field list, upper case, blanks and empty names dropped.
  static std::vector<std::string> FieldNameList(std::string_view names);
  std::vector<FieldValue> FieldValues(std::string_view names);
  void SetFieldValues(std::string_view names, const std::vector<FieldValue>& values);

  void Append();
  void Edit();
  void Post();
  void Cancel();
  void Delete();
  void Refresh();
  // `fields` separated by ";"; one value per field, given as the program writes it (numbers
  // with ".", dates "dd/mm/yyyy").
  bool Locate(std::string_view fields, const std::vector<std::string>& values,
              LocateOptions options = {});
  bool Locate(std::string_view field, std::string_view value, LocateOptions options = {}) {
    return Locate(field, std::vector<std::string>{std::string(value)}, options);
  }

  // --- Table operations -----------------------------------------------------------------------

  bool FindKey(std::string_view key, bool exact = true, bool near = false);
  void OpenIndexes(std::string_view list, std::string_view index_name);
  void CreateIndex(std::string_view file, std::string_view order_name, bool descending,
                   bool duplicates, std::string_view for_condition,
                   std::string_view key_expression);
  void PackTable();
  void ZapTable();
  void FlushTable();
  bool LockRecord();
  void UnlockTable();
  size_t MemoSize(std::string_view field);
  void MemoLoad(std::string_view field, char* buffer, size_t& size);
  void MemoSave(std::string_view field, const char* buffer, size_t size);
  int64_t DateGet(std::string_view field);
  std::string StringGet(std::string_view field);
  void StringPut(std::string_view field, std::string_view text);
  double FloatGet(std::string_view field);
  void FloatPut(std::string_view field, double value);

  // Restricts the controlling order to keys from `low` to `high` (empty: no bound).
  void SetRange(std::string_view low, std::string_view high);
  void CancelRange();

  // The entries of an OpenIndexes list text.
  static std::vector<std::string> ParseIndexList(std::string_view text);

  // --- For TableField and MemoStream ----------------------------------------------------------
  void CheckEditing() const;
  void NoteFieldChanged() { modified_ = true; }
  // Memo texts as stored (table code page). An edited memo is held here until Post writes it.
  std::string MemoText(const DbfField& f);
  // The edited text of a memo field of the record being edited, or nullptr.
  const std::string* PendingMemo(const DbfField& f) const;
  // Needs edit or insert state. Replaces the field's memo when the record is posted.
  void SetMemoText(const DbfField& f, std::string stored);

 private:
  friend class TableField;

  void CheckActive() const;
  void CheckNotBusy() const;
  void CheckBrowseMode();
  void CheckClosed() const;
  void OpenIndexFiles(const std::vector<std::string>& files, bool on_open);
  void CloseIndexFiles();
  std::string IndexPath(std::string_view name) const;
  NtxIndex* FindOrder(std::string_view name) const;
  void SelectOrder(std::string_view name);
  void BuildFields();
  FieldKind KindOf(const DbfField& f) const;

  // Moves: each leaves the table on the record found (true) or reports none (false).
  bool Visible();
  bool ReadAt(uint32_t record);  // false past the end
  // Runs a table move; a read failure becomes "Record request beyond range of table. Original
  // error: ...". False when the table is at EOF afterwards.
  template <typename Op>
  bool MoveTable(Op op);
  bool StepFirst();
  bool StepLast();
  bool StepNext();
  bool StepPrior();
  bool NextMarked(uint32_t from, bool forward);
  void Reposition(uint32_t record);  // reads the record and sets the order on it
  void SetEmpty();
  void ApplyFilter();  // builds the bitmap (or drops it) and moves to the first record
  std::vector<bool> ScanFilter(ExprEvaluator& filter);
  void RebuildBitmap();
  void UpdateBit();
  void ReleaseEditLock();
  bool KeyStillMatches(NtxIndex& order, std::string_view search, bool exact) const;
  NtxIndex* LocateOrder(const std::vector<const DbfField*>& fields, bool case_insensitive);
  uint32_t LocateByIndex(NtxIndex& order, const std::vector<const DbfField*>& fields,
                         const std::vector<std::string>& texts, LocateOptions options);
  bool Matches(const std::vector<const DbfField*>& fields, const std::vector<std::string>& texts,
               LocateOptions options);
  bool PutLocateValue(const DbfField& f, const std::string& value);
  uint32_t LocateByScan(const std::vector<const DbfField*>& fields,
                        const std::vector<std::string>& texts, LocateOptions options);
  std::string CompareText(const DbfField& f);
  const DbfField& MemoFieldOf(std::string_view name);
  void WritePendingMemos();

  DbfTable table_;
  std::string database_name_, table_name_, index_name_, filter_;
  std::vector<std::string> index_files_;
  bool exclusive_ = false, read_only_ = false, translate_ascii_ = true, use_deleted_ = false;
  bool auto_flush_ = false, exact_count_ = false, filtered_ = false;
  LockProtocol protocol_ = LockProtocol::Default;
  LargeIntegerAs large_integer_as_ = LargeIntegerAs::asInteger;
  uint32_t user_id_ = 0;
  FilterOptions filter_options_;
  uint64_t filter_work_budget_ = kDefaultFilterWorkBudget;
  StatusEvent on_status_;

  std::vector<TableField> fields_;
  std::vector<NtxIndex*> orders_;  // the open index files (owned by the table), in order
  NtxIndex* order_ = nullptr;      // the controlling order
  DataSetState state_ = DataSetState::kInactive;
  bool bof_ = true, eof_ = true;
  bool modified_ = false;
  bool edit_locked_ = false;                  // Edit took a lock level that Post / Cancel release
  uint32_t insert_from_ = 0;                  // the record Append left, for Cancel
  std::map<int, std::string> pending_memos_;  // by field number: edited memo texts, as stored
  bool busy_ = false;

  std::unique_ptr<TableRecordSource> source_;
  std::unique_ptr<ExprEvaluator> filter_expr_;
  std::vector<bool> bitmap_;  // by record number; only with filter_expr_
};

}  // namespace kelvane
