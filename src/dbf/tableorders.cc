/*
 * Opens and closes the index files of one table and moves the table through its visible records,
 * either physically or in the order of the controlling index. An ordered move takes a record
 * number from the index, and Settle then reads that record and steps on past hidden ones. The
 * table and the index each keep a position of their own, so Next and Prior first bring the index
 * to the table's record through SyncOrder. The index objects belong to the table, and the pointers
 * kept here are valid only until it closes them.
 */
#include "dbf/tableorders.h"

#include "dbf/tableerror.h"
#include "platform/strutil.h"

namespace kelvane {

NtxIndex& TableOrders::OpenIndex(std::string_view name) {
  std::string path = NtxIndex::PathFor(table_, name);
  for (NtxIndex* ix : indexes_) {
    if (ix->Path() == path) throw ETableError(TableMessage("Index file %s already open", {path}));
  }
  if (indexes_.size() >= kMaxIndexFiles) {
    throw ETableError(TableMessage("Too many index files open for %s", {table_.Path()}));
  }
  std::unique_ptr<NtxIndex> index = NtxIndex::Open(table_, path);
  // Taken before the move below, which leaves `index` null.
  NtxIndex* raw = index.get();
  table_.AddIndex(std::move(index));
  indexes_.push_back(raw);
  return *raw;
}

void TableOrders::CloseIndexes() {
  // The pointers are dropped before the table closes the indexes they refer to, so none is left
  // dangling.
  controlling_ = nullptr;
  indexes_.clear();
  table_.CloseIndexes();
}

bool TableOrders::Visible(uint32_t record) {
  table_.ReadRecord(record);
  return VisibleHere();
}

void TableOrders::GoEof() {
  uint32_t count = table_.RecordCount();
  if (count == 0) {
    table_.ReadRecord(DbfTable::Move::First);
  } else {
    // Reading one past the last record puts the table at EOF: with 10 records, record 11 is asked
    // for.
    table_.ReadRecord(static_cast<int64_t>(count) + 1);
  }
}

// Passes over hidden records from `record` in the direction of the move.
bool TableOrders::Settle(uint32_t record, bool forward) {
  while (record != 0 && !Visible(record)) {
    record = forward ? controlling_->Next() : controlling_->Previous();
  }
  if (record != 0) return true;
  if (forward) {
    GoEof();
  } else {
    table_.ReadRecord(DbfTable::Move::First);  // BOF: the table rests on its first record
  }
  return false;
}

// The table can be moved without its index, and a step from a stale index position would land on
// the wrong neighbour. The index is searched only when it is not already on the table's record.
bool TableOrders::SyncOrder() {
  uint32_t rec = table_.RecNo();
  if (rec == 0 || table_.Eof()) return false;
  if (controlling_->CurrentRecord() == rec && !controlling_->Eof()) return true;
  return controlling_->PositionOnRecord(rec);
}

void TableOrders::SelectOrder(std::string_view name) {
  std::string_view wanted = Trim(name);
  NtxIndex* chosen = nullptr;
  if (!wanted.empty()) {
    for (NtxIndex* ix : indexes_) {
      if (SameText(ix->Name(), wanted)) {
        chosen = ix;
        break;
      }
    }
    if (chosen == nullptr) {
      throw ETableError(TableMessage("Cannot find index tag %s", {std::string(wanted)}));
    }
  }
  // An unknown name has thrown by now, so the previous order stays selected in that case.
  controlling_ = chosen;
  if (chosen) chosen->DropPath();
  // PositionOnRecord also moves the chosen index, so when it succeeds the table and the index
  // already agree.
  bool stays = table_.RecNo() != 0 && !table_.Eof() && VisibleHere() &&
               (chosen == nullptr || chosen->PositionOnRecord(table_.RecNo()));
  if (!stays) First();
}

bool TableOrders::First() {
  if (controlling_ == nullptr) {
    table_.ReadRecord(DbfTable::Move::First);
    while (!table_.Eof() && !VisibleHere()) table_.ReadRecord(DbfTable::Move::Next);
    return !table_.Eof();
  }
  return Settle(controlling_->First(), true);
}

bool TableOrders::Last() {
  if (controlling_ == nullptr) {
    table_.ReadRecord(DbfTable::Move::Last);
    while (!table_.Eof() && !table_.Bof() && !VisibleHere()) {
      table_.ReadRecord(DbfTable::Move::Previous);
    }
    // The loop may also stop at BOF on a hidden record, hence the second visibility test.
    return !table_.Eof() && VisibleHere();
  }
  return Settle(controlling_->Last(), false);
}

bool TableOrders::Next() {
  if (controlling_ == nullptr) {
    do {
      table_.ReadRecord(DbfTable::Move::Next);
    } while (!table_.Eof() && !VisibleHere());
    return !table_.Eof();
  }
  if (!SyncOrder()) {
    if (table_.Eof()) return false;
    // The table's record has no entry in this order, so there is no neighbour to step to and the
    // move starts over at the first entry.
    return First();
  }
  return Settle(controlling_->Next(), true);
}

bool TableOrders::Prior() {
  if (controlling_ == nullptr) {
    uint32_t before = table_.RecNo();
    do {
      table_.ReadRecord(DbfTable::Move::Previous);
      if (table_.Bof()) break;
    } while (!VisibleHere());
    // Stopping at BOF, or on the record it started from, does not count as a move.
    return !table_.Bof() && table_.RecNo() != before;
  }
  if (!SyncOrder()) return Last();
  return Settle(controlling_->Previous(), false);
}

bool TableOrders::Seek(std::string_view key, bool exact, bool near) {
  if (controlling_ == nullptr) {
    throw ETableError("No index is assigned for Find operation");
  }
  const bool lock = table_.Protocol() == LockProtocol::ClipLock && table_.Shared();
  if (lock) table_.LockIndexFiles();
  struct Unlock {
    DbfTable* t;
    ~Unlock() {
      // Runs on every way out, exceptions included. Errors from unlocking are swallowed because an
      // exception leaving a destructor would end the program.
      if (t == nullptr) return;
      try {
        t->UnlockIndexFiles();
      } catch (...) {
      }
    }
  } unlock{lock ? &table_ : nullptr};

  std::string search(key);
  if (controlling_->KeyType() == 'C') {
    while (!search.empty() && search.back() == ' ') search.pop_back();
  }
  uint32_t record = controlling_->Seek(search, exact, near);
  if (record != 0) {
    while (record != 0 && !Visible(record)) record = controlling_->Next();
    if (record != 0) {
      std::string_view found = controlling_->CurrentKey();
      // Skipping hidden records may have left the key: if the only "AB" entry is hidden and "AC"
      // follows, a seek for "AB" must not report a match. Without `exact`, a key that begins with
      // the search text is enough.
      bool match = NtxIndex::CompareKeys(found, search) == 0 ||
                   (!exact && found.substr(0, search.size()) == search);
      if (match) return true;
      if (near) return false;  // on the first visible entry after the key
    }
  } else if (near && controlling_->CurrentRecord() != 0) {
    Settle(controlling_->CurrentRecord(), true);
    return false;
  }
  // Reached when nothing matched and `near` was off, or when no visible entry was left.
  GoEof();
  return false;
}

void TableOrders::Reindex() {
  NtxIndex* old = controlling_;
  controlling_ = nullptr;
  const bool read_ahead = table_.ReadAhead();
  table_.SetReadAhead(true);
  struct Restore {
    DbfTable& t;
    bool on;
    // Also puts the read-ahead setting back when a rebuild throws.
    ~Restore() { t.SetReadAhead(on); }
  } restore{table_, read_ahead};
  for (NtxIndex* ix : indexes_) ix->Rebuild(table_);
  table_.SetReadAhead(read_ahead);
  controlling_ = old;
  First();
}

}  // namespace kelvane
