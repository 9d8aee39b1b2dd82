#include "dbf/indexcheck.h"

#include <algorithm>
#include <memory>

#include "dbf/dbftable.h"
#include "dbf/ntxindex.h"
#include "dbf/tableerror.h"
#include "platform/filenames.h"

namespace kelvane {
namespace {

// Holds the index file lock of the table's protocol for the look (a shared file only).
class IndexFileLock {
 public:
  IndexFileLock(DbfTable& table, DiskFile& file) : file_(file.Shared() ? &file : nullptr) {
    if (file_ != nullptr && !file_->LockWithRetries(IndexFileLockRange(table.Protocol()))) {
      throw ETableError(TableMessage("Can not Lock file %s", {file.Path()}));
    }
  }
  ~IndexFileLock() {
    if (file_ == nullptr) return;
    try {
      file_->Unlock();
    } catch (...) {
    }
  }
  IndexFileLock(const IndexFileLock&) = delete;
  IndexFileLock& operator=(const IndexFileLock&) = delete;

 private:
  DiskFile* file_;
};

// Whether record `r` (the table's current record) has the entry it should have, and none it
// should not: the reason when not, else empty.
std::string TailRecordProblem(NtxIndex& index, uint32_t r, std::string& key) {
  const std::string record = "record " + std::to_string(r);
  if (!index.ForHolds()) {
    if (index.PositionOnRecord(r)) return record + " has an entry though its FOR condition fails";
    return {};
  }
  if (index.Unique()) {
    // Only the first record of a key has the entry; a later one of the same key has none.
    index.KeyOfCurrent(key);
    if (index.Seek(key) == 0) return "no entry holds the key of " + record;
    return {};
  }
  if (!index.PositionOnRecord(r)) return record + " has no entry for its key";
  return {};
}

}  // namespace

IndexAgreement CheckIndexAgreement(DbfTable& table, NtxIndex& index, uint32_t tail) {
  IndexFileLock lock(table, index.File());
  table.RefreshHeader();  // the records whose index updates are all done
  const uint32_t records = table.RecordCount();
  // Errors of the index (a tree that cannot be walked) are a disagreement; the table's are
  // raised.
  std::string problem;
  std::string key;
  for (uint32_t r = records > tail ? records - tail + 1 : 1; r <= records && problem.empty(); ++r) {
    table.ReadRecord(r);
    try {
      problem = TailRecordProblem(index, r, key);
    } catch (const ETableError& e) {
      problem = e.what();
    }
  }
  if (problem.empty() && !index.Unique() && !index.HasForCondition()) {
    try {
      const uint64_t entries = index.KeyCount();
      if (entries != records) {
        problem = std::to_string(entries) + " entries for " + std::to_string(records) + " records";
      }
    } catch (const ETableError& e) {
      problem = e.what();
    }
  }
  return IndexAgreement{problem.empty(), problem};
}

std::vector<IndexRepair> CheckAndRebuildIndexes(const std::string& table_path,
                                                const std::vector<std::string>& index_files,
                                                LockProtocol protocol) {
  std::vector<IndexRepair> repairs;
  {  // the look needs no write access
    DbfTable table;
    table.Open(table_path, true, false);
    table.SetLockProtocol(protocol);
    for (const std::string& name : index_files) {
      if (!FileExistsCi(NtxIndex::PathFor(table, name))) continue;
      try {
        std::unique_ptr<NtxIndex> index = NtxIndex::Open(table, name);
        IndexAgreement agreement = CheckIndexAgreement(table, *index);
        if (!agreement.agrees) repairs.push_back(IndexRepair{name, agreement.reason, {}});
      } catch (const std::exception& e) {  // it could not be looked at
        repairs.push_back(IndexRepair{name, e.what(), e.what()});
      }
    }
  }
  if (std::none_of(repairs.begin(), repairs.end(),
                   [](const IndexRepair& r) { return r.error.empty(); })) {
    return repairs;
  }
  DbfTable table;
  table.Open(table_path, true, true);
  table.SetLockProtocol(protocol);
  for (IndexRepair& repair : repairs) {
    if (!repair.error.empty()) continue;
    try {
      NtxIndex::Open(table, repair.index, /*alone=*/true)->Rebuild(table);
    } catch (const std::exception& e) {
      repair.error = e.what();
    }
  }
  return repairs;
}

}  // namespace kelvane
