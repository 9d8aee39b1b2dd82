#pragma once
// The TABLE service of a store: the bistro tables (TABLE<n>.DBF) and the sale lines parked on
// them (SUSP_<n>.DBF).
//
// table_service.cc answers the sub-commands that work on the table records and the hold list and
// holds the internal lock, lock test and unlock operations; suspend.cc answers the sub-commands
// that move sale lines (SUSPEND, RESUME, PREVIEW, CLEAR, TRANSFER, BISTRO, NAMES).
//
// Locks: the TABLE dataset, the table cache and the hold list under the store lock; the SUSPEND
// dataset under the suspend lock, taken before the store lock when both are needed. Records are
// changed under their record lock (ServerLock), so terminals and other programs that write the
// same files see whole records.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/currency.h"

namespace kelvane {

class TAStore;
class TRxTx;
class TableDataSet;
class TableField;

namespace table_service {

inline constexpr std::string_view kAllTables = "0";  // selector of every table below 9990
inline constexpr int64_t kFirstHiddenId = 9990;

// Whether a table with this ID is selected: "0" selects every ID below 9990, any other selector
// the ID equal to it. A selector that is not a whole number raises EConvertError.
bool Selects(std::string_view selector, int64_t id);

// The requesting terminal's address, as the hold list keeps it.
std::string Requester(const TRxTx& rx);

// The terminal that holds the table: only with selector "0"; "" when none.
std::string Holder(const TAStore& s, std::string_view name, std::string_view selector);

// The field's text for a reply: numbers in their shortest decimal form ("12.5", "0").
std::string NumberText(TableDataSet& ds, const TableField& f);

// An amount field read exactly (blank or unreadable text counts as 0).
Currency AmountOf(TableDataSet& ds, const TableField& f);

// Runs `edit` on the dataset's current record between ServerLock + Edit and Post + unlock; a
// failure cancels the edit and releases the lock.
void EditLocked(TableDataSet& ds, const std::function<void()>& edit);
// The same, where `edit` looks at the record as re-read under the lock and returns false to leave
// it unchanged (the edit is cancelled).
void EditIf(TableDataSet& ds, const std::function<bool()>& edit);
// Appends one record filled by `fill` under the table's header lock (taken with the same retries
// as ServerLock), so two writers never take the same record number.
void AppendLocked(TableDataSet& ds, const std::function<void()>& fill);

// --- Internal table operations; each takes the store lock itself. ---

struct LockResult {
  bool ok = false;
  std::string stat;  // the table's STAT letter as found
  Currency value;
  std::string last_add;
};
// Takes the table for a terminal (STAT "B", TERMINAL set) when its state allows it.
LockResult IntTABLE_Lock(TAStore& s, TRxTx& rx, std::string_view name, std::string_view selector,
                         std::string_view terminal);
// Raises the field's conversion error when `value` would not fit the TABLE records' VALUE field,
// so a sale is refused before any of it is written.
void CheckTableValue(TAStore& s, Currency value);
bool IntTABLE_IsLocked(TAStore& s, TRxTx& rx, std::string_view name, std::string_view selector);
// Gives the table back: state letter and value, or free with value 0.
void IntTABLE_Unlock(TAStore& s, TRxTx& rx, std::string_view name, std::string_view state,
                     Currency value, std::string_view last_add, std::string_view selector);

// --- The sale-line sub-commands (suspend.cc). ---
void TABLE_Suspend(TAStore& s, TRxTx& rx);
void TABLE_Resume(TAStore& s, TRxTx& rx);  // RESUME and PREVIEW
void TABLE_Clear(TAStore& s, TRxTx& rx);
void TABLE_Transfer(TAStore& s, TRxTx& rx);
void TABLE_Bistro(TAStore& s, TRxTx& rx);
void TABLE_Names(TAStore& s, TRxTx& rx);

}  // namespace table_service
}  // namespace kelvane
