#pragma once
// The table catalogue: for every table that the server checks at start-up, at a store load and at
// a stock load, the fields this version of the system requires, and the few fields it removes.
//
// A field is written as one text, its field definition, of four parts separated by ";":
//   NAME;T;length;decimals        for example "CODE;N;3;0" or "LASTCHANGE;C;16;0"
// with the type letters C (character), N (numeric), L (logical, length 1), D (date, length 8)
// and M (memo, length 10). Length and decimals are decimal integers; a C field has decimals 0 and
// may be longer than 255 (the Clipper form). A table's present structure is read back into the
// same form, so catalogue texts and table texts can be compared as texts.
//
// The catalogue is fixed data: reading it needs no lock and any thread may do so. Nothing here
// touches a file; the structure check and the rebuild that use it live with the datasets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/dbfbuilder.h"

namespace kelvane {

// One catalogue entry. The key, not the table's file name, selects the entry, so one entry serves
// every store's copy of a per-store table.
struct CatalogueEntry {
  std::string_view key;                    // component name of the dataset, e.g. "tTrSum";
                                           // compared exactly, letter case included
  std::vector<std::string_view> required;  // field definitions, in the order a new table gets
  std::vector<std::string_view> dropped;   // field names that must not remain in the table
};

// Every entry, in catalogue order.
const std::vector<CatalogueEntry>& TableCatalogue();

// The entry whose key equals `key` exactly, or nullptr ("tLaybyHed" and "tStock" have none: such
// a table is only logged by the check, never changed).
const CatalogueEntry* FindCatalogueEntry(std::string_view key);

// Fields a table gets beyond its entry's required ones when the server creates it new: the
// fields its indexes are built on (and that the start-up completion writes), which older
// layouts had before the entry was written and which an existing table is not asked for; a new
// PLU table also gets its memo field. Empty for most keys.
const std::vector<std::string_view>& CreationFields(std::string_view key);

// Fields the server's own services read or write beyond the entry's required ones: a table that
// lacks one gets it (a new table in its layout, an existing one at the check, appended after its
// own fields with its data kept); a table that has it keeps its own definition (the terminals
// may have made it wider). The transaction summary's counters and ACTIVE (TRSUM, CLERK). Empty
// for most keys.
const std::vector<std::string_view>& ServiceFields(std::string_view key);

// General tables without a catalogue entry that the general reindex indexes: a new data folder
// gets them with these fields.
struct UncataloguedTable {
  std::string_view file;
  std::vector<std::string_view> fields;
};
const std::vector<UncataloguedTable>& UncataloguedGeneralTables();

// A DBF field name has at most this many significant characters; longer names are cut to it for
// matching.
inline constexpr size_t kFieldNameMatchLength = 10;

// The text that marks a memo definition when it occurs after the definition's first character.
inline constexpr std::string_view kMemoFieldMarker = ";M;10;";

// The name of a definition for matching: the text before the first ";" (empty when there is
// none), cut to its first 10 characters. Letter case is kept.
std::string_view FieldDefName(std::string_view def);

// True when the definition is a memo field: it contains ";M;10;" after its first character.
bool IsMemoFieldDef(std::string_view def);

// A definition taken apart: name (as FieldDefName gives it), type letter, length and decimals.
// nullopt unless the text has exactly four ";"-separated parts, a non-empty name, a one-character
// type part and length and decimals of decimal digits only that fit 32 bits. The type letter is
// not checked against a list: tables written by other programs may hold other types.
std::optional<DbfFieldDef> ParseFieldDef(std::string_view def);

// The definition text of a field: name, type letter, length and decimals joined with ";", the
// numbers as decimal integers without leading zeros. This is how a table's own fields are written
// when its present structure is read back.
std::string FieldDefText(std::string_view name, char type, uint32_t length, uint32_t decimals);

// Texts and figures of the structure check and its rebuild.
namespace structure_check {

inline constexpr std::string_view kCheckTableText = "Check Table: ";        // + file name
inline constexpr std::string_view kUpdatingTableText = "Updating Table: ";  // + file name
// Progress of the carry-over, " - <percent>%", replacing the "Updating Table: " line.
inline constexpr std::string_view kProgressSeparator = " - ";
inline constexpr int kProgressEveryRecords = 100;

// Asked once per run of the program, before the first table is rebuilt (main thread only).
inline constexpr std::string_view kBackupQuestion =
    "The data is going to be altered. Will you backup your data now?";
inline constexpr std::string_view kBackupQuestionTitle = "Warning";

// Backup files of a rebuilt table, beside it: base name (file name without extension) + suffix.
inline constexpr std::string_view kOldTableSuffix = ".old.dbf";
inline constexpr std::string_view kOldMemoSuffix = ".old.dbt";

// The offers completion runs after the entry below created or rebuilt its table.
inline constexpr std::string_view kOffersKey = "tOffers";
inline constexpr std::string_view kOfferNamesFile = "OFF_NAME.DBF";
inline constexpr std::string_view kPreLoadFile = "PreLoad.txt";  // suggests the store number
inline constexpr std::string_view kStoreNumberTitle = "Enter Default Store Number";
inline constexpr std::string_view kStoreNumberPrompt = "Is this the correct default store number?";

}  // namespace structure_check

}  // namespace kelvane
