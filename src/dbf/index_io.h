#pragma once
// The reads that start the index updates of one append or record rewrite, gathered into one
// batch.
//
// Around every append and rewrite the table locks all its index files, and each index's update
// then starts by reading its header block and checking the file's size (another program's change
// drops the pages it keeps): with 8 indexes, 16 system calls. Inside a batch (Begin to End),
// after every index lock is held, each index adds those reads (IndexHook::PrepareUpdate), RunReads
// sends them to the system together (platform/io_batch, io_uring), and each update takes their
// results instead of asking again. An append, which holds the table's header lock by then, adds
// the table's own header read and size check to the same batch. The table opens a batch only
// when this thread has a ring; without one every read is a plain call made where it happens, as
// before.
//
// The updates' writes are not held: they go to the files as the updates make them, as before
// (platform/io_batch.h says why).
//
// Not thread-safe: belongs to one table handle.

#include <cstdint>
#include <vector>

#include "platform/io_batch.h"

namespace kelvane {

class IndexIo;

// A header read and a check that the file is still `size` bytes long, made in one batch: the last
// byte of that size must be there and none after it. Whatever else comes back (another program
// grew or shortened the file, an error, a short read) has the owner read both again with plain
// calls.
struct HeaderReads {
  IoRequest header, last, past;
  uint8_t end_bytes[2] = {};
  int64_t size = -1;    // the size the check expects
  uint64_t serial = 0;  // the batch (IndexIo::Serial) that ran them; 0: none

  // Adds the three reads to `io`: `length` header bytes from offset 0 into `block` (which must
  // live until the batch has run), and the check of `expected_size` (> 0).
  void Add(IndexIo& io, int fd, void* block, size_t length, int64_t expected_size);
  // Whether the reads ran in `io`'s current batch (null: none active) and gave the whole header
  // and exactly the expected size. Either way they are used up.
  bool Take(const IndexIo* io);
};

class IndexIo {
 public:
  IndexIo() = default;
  IndexIo(const IndexIo&) = delete;
  IndexIo& operator=(const IndexIo&) = delete;

  // REQUIRES: every index file of the table is locked. Starts a batch.
  void Begin();
  void End();
  bool Active() const { return active_; }
  // Changes with every Begin and End: an index takes the results of its reads only in the batch
  // that ran them.
  uint64_t Serial() const { return serial_; }

  // Adds a read; the request (and its buffer) stays the caller's and must live until RunReads
  // returns.
  void AddRead(IoRequest* request) { reads_.push_back(request); }
  // Sends every added read and waits for them.
  void RunReads();

 private:
  bool active_ = false;
  uint64_t serial_ = 0;
  std::vector<IoRequest*> reads_;
  std::vector<IoRequest> requests_;  // room for RunReads
};

}  // namespace kelvane
