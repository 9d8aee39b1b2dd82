#pragma once
// A quick look at whether an NTX index still agrees with its table. A program killed between
// writing a record and updating the indexes (an append, or a change of a key field) leaves the
// record without its entry, and nothing else notices. The look:
//   1. the last few records of the table: each must have the entry its key and FOR condition
//      call for (an index without FOR: the entry (key, record); with a FOR condition that holds:
//      that entry, and none when it does not hold; a unique index: an entry of that key, which may
//      belong to an earlier record of the same key);
//   2. an index without a FOR condition that is not unique holds one entry per record (deleted
//      ones included), so its entry count must equal the record count. Unique and FOR-conditioned
//      indexes legitimately hold fewer entries and are not counted.
// The index file lock is held through the look, so no writer of the lock protocol is between a
// record and its index update while the table's record count is read.
//
// Cost: step 1 reads the tail records and descends the tree once for each (tail x depth pages);
// step 2 walks the whole tree once, every page read one time (1 KB per 20 to 50 entries for the
// usual key sizes), because an NTX file keeps no entry count. Step 2 runs only when step 1 found
// nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "dbf/diskfile.h"

namespace kelvane {

class DbfTable;
class NtxIndex;

// How many of the last records step 1 looks at by default.
inline constexpr uint32_t kIndexCheckTail = 8;

struct IndexAgreement {
  bool agrees = true;
  std::string reason;  // why not, for the status log; empty when it agrees
};

// Looks at `index` (opened on `table`) as above. The table is left on the last record looked at.
// An index that cannot be read ("Index file %s is corrupted") disagrees. Raises ETableError "Can
// not Lock file %s" when the index file lock cannot be had, and the table's read errors.
IndexAgreement CheckIndexAgreement(DbfTable& table, NtxIndex& index,
                                   uint32_t tail = kIndexCheckTail);

// One index that CheckAndRebuildIndexes found disagreeing.
struct IndexRepair {
  std::string index;   // the index file's name as given
  std::string reason;  // why it disagreed (or could not be opened)
  std::string error;   // empty when the rebuild succeeded, else its failure
};

// Opens the table `table_path` shared with `protocol` and looks at each of `index_files` (names
// or paths as NtxIndex::Open takes them; missing files are skipped) with CheckIndexAgreement;
// each that disagrees is rebuilt in place under its whole-file lock, when nobody else has that
// index file open (otherwise its error says it is in use). Returns the indexes that
// disagreed, in the given order. Raises when the table cannot be opened.
std::vector<IndexRepair> CheckAndRebuildIndexes(const std::string& table_path,
                                                const std::vector<std::string>& index_files,
                                                LockProtocol protocol = LockProtocol::ClipLock);

}  // namespace kelvane
