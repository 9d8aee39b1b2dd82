#pragma once
// The index files' system calls of one append or record rewrite, gathered into two batches.
//
// Around every append and rewrite the table locks all its index files, and each index's update
// then starts by reading its header block and the file's size (another program's change drops
// its kept pages) and ends with a page write or two and the 6-byte write of the header's counter
// and root. With 8 indexes that is some 30 system calls. Inside a batch (Begin to End):
//   - each index adds the reads its update starts with (PrepareUpdate); RunReads sends them to
//     the system together, after every index lock is held, and each update takes their results;
//   - each update's writes are held here (copied) and SendWrites sends them together, before
//     any index lock is released. An index that reads from its file while writes of that file
//     are held (a page it does not keep, its size) sends them first, so nothing is ever read
//     from the file that a held write would change.
// The batches go through platform/io_batch (io_uring). The table opens a batch only when this
// thread has a ring; without one every read and write is a plain call made where it happens.
//
// Each index file gets its writes in the order they were made, and a write that fails for good
// stops the ones after it, as with plain calls (the files of the batch are written side by side,
// and one file's failure does not stop another's). Two writes of the same bytes are one held
// write with the later bytes, in the later one's place; a write that overlaps another one partly
// sends the held writes first. Programs that read the index take its lock, which is held until
// every write is done.
//
// Not thread-safe: belongs to one table handle.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/io_batch.h"

namespace kelvane {

class IndexHook;

class IndexIo {
 public:
  IndexIo() = default;
  IndexIo(const IndexIo&) = delete;
  IndexIo& operator=(const IndexIo&) = delete;

  // REQUIRES: every index file of the table is locked. Starts a batch.
  void Begin();
  // Ends the batch. REQUIRES: SendWrites was called since the last Hold.
  void End();
  bool Active() const { return active_; }
  // Changes with every Begin and End: an index takes the results of its reads only in the batch
  // that ran them.
  uint64_t Serial() const { return serial_; }

  // Adds a read to the batch; the request (and its buffer) stays the caller's and must live
  // until RunReads returns.
  void AddRead(IoRequest* request) { reads_.push_back(request); }
  // Sends every added read and waits for them.
  void RunReads();

  // Holds a write of `owner`'s index file (the bytes are copied).
  void Hold(IndexHook& owner, uint64_t offset, const void* data, size_t length);
  // Whether writes of `owner`'s file are held.
  bool Holds(const IndexHook& owner) const;
  // Sends every held write. When some fail, each index with a failed write is told
  // (IndexHook::WriteFailed) and "Error writing to <index file>" is raised for the first of
  // them, in the order they were held. Nothing is held afterwards either way.
  void SendWrites();

 private:
  struct Held {
    IndexHook* owner;
    int fd;
    uint64_t offset;
    size_t length;
    size_t at;  // the bytes' place in bytes_
  };

  bool active_ = false;
  uint64_t serial_ = 0;
  std::vector<IoRequest*> reads_;
  std::vector<Held> held_;
  std::vector<uint8_t> bytes_;       // the held writes' bytes, one after the other
  std::vector<IoRequest> requests_;  // room for SendWrites
};

}  // namespace kelvane
