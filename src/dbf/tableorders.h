#pragma once
// The index orders of one open table: up to 63 NTX files kept current on every write (the
// table calls them through IndexHook), one of them chosen by name as the controlling order that
// drives navigation and seeks.
//
// Navigation passes over hidden records: records marked deleted while the table's UseDeleted is
// off. The table owns the NtxIndex objects; this class only knows them. Not thread-safe.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/dbftable.h"
#include "dbf/ntxindex.h"

namespace kelvane {

class TableOrders {
 public:
  static constexpr size_t kMaxIndexFiles = 63;

  explicit TableOrders(DbfTable& table) : table_(table) {}
  TableOrders(const TableOrders&) = delete;
  TableOrders& operator=(const TableOrders&) = delete;

  // Opens one more index file (NtxIndex::PathFor rules). The same file twice raises "Index
  // file %s already open"; a 64th file "Too many index files open for %s" (the table).
  NtxIndex& OpenIndex(std::string_view name);
  // Closes every index file and selects the physical order.
  void CloseIndexes();
  size_t Count() const { return indexes_.size(); }
  NtxIndex& Index(size_t i) { return *indexes_[i]; }

  // By order name without regard to case; empty selects the physical order; an unknown name
  // raises "Cannot find index tag %s". The table stays on its record when that record is
  // visible in the new order, otherwise it moves to the first record.
  void SelectOrder(std::string_view name);
  NtxIndex* Controlling() const { return controlling_; }
  std::string OrderName() const { return controlling_ ? controlling_->Name() : std::string(); }

  // Moves in the controlling order (or physically) over visible records; false at the end
  // (the table at EOF) or the beginning (BOF).
  bool First();
  bool Last();
  bool Next();
  bool Prior();

  // Seeks in the controlling order (NtxIndex::Seek) with every index file locked under
  // ClipLock. Hidden records are passed over forward and the key test repeated on the entry
  // reached. Not found: the table at EOF, or with `near` on the first entry after the key.
  // Without a controlling order raises "No index is assigned for Find operation".
  bool Seek(std::string_view key, bool exact = true, bool near = false);

  // Rebuilds every open index file: physical order, read-ahead buffer on, each file rebuilt,
  // read-ahead restored, the old order selected again and the first record of it current.
  void Reindex();

 private:
  bool Visible(uint32_t record);  // reads the record
  bool VisibleHere() const { return table_.UseDeleted() || !table_.Deleted(); }
  void GoEof();
  bool SyncOrder();  // the controlling order on the table's record; false when it has none
  bool Settle(uint32_t record, bool forward);

  DbfTable& table_;
  std::vector<NtxIndex*> indexes_;
  NtxIndex* controlling_ = nullptr;
};

}  // namespace kelvane
