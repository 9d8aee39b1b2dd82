#pragma once
// "Every open index" of a table, as the table sees it. The index layer implements this for each
// open index file and hands it to DbfTable::AddIndex; the table then
//   - locks each index file (File(), at the protocol's index-file range, with retries) in the order
//     the indexes were added, around every append and record rewrite;
//   - calls RecordAppended / RecordWritten after the record and the header are written, while the
//     index files are still locked;
//   - calls Rebuild after Zap and Pack, Flush on every table flush.
// When this thread can batch reads (dbf/index_io.h), the table calls PrepareUpdate on each index
// with every index file locked and runs the reads they added, then the updates.
// During RecordWritten the table's LastReadBuffer() still holds the record as it was last read or
// written (the old key) and RecordBuffer() the new one; RecordChanged() tells whether any field
// was changed.

#include <cstdint>

namespace kelvane {

class DbfTable;
class DiskFile;
class IndexIo;

class IndexHook {
 public:
  virtual ~IndexHook() = default;

  // The index file; opened with the table's switches.
  virtual DiskFile& File() = 0;
  // A new record `record` was appended; the table's record buffer holds it.
  virtual void RecordAppended(DbfTable& table, uint32_t record) = 0;
  // Record `record` was rewritten from the table's record buffer.
  virtual void RecordWritten(DbfTable& table, uint32_t record) = 0;
  // Before RecordAppended (rewrite false) or RecordWritten (true) inside a batch: adds the reads
  // the update will start with to `io`.
  virtual void PrepareUpdate(DbfTable& table, IndexIo& io, bool rewrite) {
    (void)table, (void)io, (void)rewrite;
  }
  // The table was zapped or packed: build the index again from the table.
  virtual void Rebuild(DbfTable& table) = 0;
  // Write pending pages and the header, then flush the operating-system buffers.
  virtual void Flush() = 0;
  // Whether anything worth keeping across a crash was written since the last flush or the last
  // call (an index whose only change is its change counter has nothing); resets the answer.
  virtual bool TakePagesWritten() { return true; }
};

}  // namespace kelvane
