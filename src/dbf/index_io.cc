#include "dbf/index_io.h"

namespace kelvane {

void IndexIo::Begin() {
  active_ = true;
  ++serial_;
  reads_.clear();
}

void IndexIo::End() {
  active_ = false;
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

}  // namespace kelvane
