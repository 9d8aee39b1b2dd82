/*
 * Queues pointers to the callers' read requests, sends them as one batch and copies the results
 * back; a serial number ties those results to their batch.
 */
#include "dbf/index_io.h"

namespace kelvane {

void IndexIo::Begin() {
  active_ = true;
  ++serial_;
  reads_.clear();
}

void IndexIo::End() {
  active_ = false;
  // Makes results not yet taken stale, so a later Take fails.
  ++serial_;
  reads_.clear();
}

void IndexIo::RunReads() {
  if (reads_.empty()) return;
  // The batch takes an array of requests: the callers' requests are copied in and out.
  requests_.clear();
  for (const IoRequest* r : reads_) requests_.push_back(*r);
  ReadBatch(requests_.data(), requests_.size());
  for (size_t i = 0; i < reads_.size(); ++i) reads_[i]->result = requests_[i].result;
  reads_.clear();
}

void HeaderReads::Add(IndexIo& io, int fd, void* block, size_t length, int64_t expected_size) {
  size = expected_size;
  header = IoRequest{fd, 0, block, length, -1};
  // With size 4096 this reads byte 4095, and `past` tries byte 4096, where end of file gives 0.
  last = IoRequest{fd, static_cast<uint64_t>(size) - 1, &end_bytes[0], 1, -1};
  past = IoRequest{fd, static_cast<uint64_t>(size), &end_bytes[1], 1, -1};
  serial = io.Serial();
  io.AddRead(&header);
  io.AddRead(&last);
  io.AddRead(&past);
}

bool HeaderReads::Take(const IndexIo* io) {
  // Results start at -1, so Take before RunReads fails too.
  const bool ok = serial != 0 && io != nullptr && serial == io->Serial() &&
                  header.result == static_cast<int64_t>(header.length) && last.result == 1 &&
                  past.result == 0;
  serial = 0;
  return ok;
}

}  // namespace kelvane
