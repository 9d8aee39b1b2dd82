#pragma once
// Seeing a table's record writes before they reach the file, for a journal that must hold what
// a record was before it changes (see store/undo_journal.h).
//
// One observer per thread at most, installed by a WriteObserverScope for the duration of one
// piece of work; every DbfTable that this thread writes tells it:
//   - BeforeRewrite: record `number` (1..count) is about to be rewritten; `old_bytes` is the
//     record as this handle last read it (under the record lock, for the server's writers) and
//     `new_bytes` what will be written, both RecordLength() bytes, the deletion flag first;
//   - BeforeAppend: a record is about to be appended as `number`;
//   - BeforeFileWrite: bytes of the table file are about to be written (records held back for a
//     locked run go to the file later than their BeforeRewrite, in one write).
// An observer that throws stops the write before anything of it reached the file.

#include <cstdint>

namespace kelvane {

class DbfTable;

class RecordWriteObserver {
 public:
  virtual ~RecordWriteObserver() = default;
  virtual void BeforeRewrite(DbfTable& table, uint32_t number, const char* old_bytes,
                             const char* new_bytes) = 0;
  virtual void BeforeAppend(DbfTable& table, uint32_t number, const char* new_bytes) = 0;
  virtual void BeforeFileWrite(DbfTable& table) = 0;
};

// The observer of this thread's table writes; null when none.
RecordWriteObserver* CurrentWriteObserver();

// Installs `observer` on this thread until the scope ends (the one before it comes back).
class WriteObserverScope {
 public:
  explicit WriteObserverScope(RecordWriteObserver* observer);
  ~WriteObserverScope();
  WriteObserverScope(const WriteObserverScope&) = delete;
  WriteObserverScope& operator=(const WriteObserverScope&) = delete;

 private:
  RecordWriteObserver* previous_;
};

}  // namespace kelvane
