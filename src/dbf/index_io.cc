#include "dbf/index_io.h"

#include <cstring>
#include <string>

#include "dbf/diskfile.h"
#include "dbf/indexhook.h"
#include "dbf/tableerror.h"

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
  // The batch API takes an array of requests; the callers' requests are copied in and out.
  requests_.clear();
  for (const IoRequest* r : reads_) requests_.push_back(*r);
  ReadBatch(requests_.data(), requests_.size());
  for (size_t i = 0; i < reads_.size(); ++i) reads_[i]->result = requests_[i].result;
  reads_.clear();
}

void IndexIo::Hold(IndexHook& owner, uint64_t offset, const void* data, size_t length) {
  const int fd = owner.File().File().Fd();
  for (const Held& h : held_) {
    if (h.fd != fd || offset >= h.offset + h.length || h.offset >= offset + length) continue;
    if (h.offset == offset && h.length == length) {
      // The same bytes again (a page written twice in one update): the later bytes, in the
      // place of the later write, so the file sees the writes in the order they were made,
      // less the one overwritten.
      Held again = h;
      held_.erase(held_.begin() + (&h - held_.data()));
      std::memcpy(bytes_.data() + again.at, data, length);
      held_.push_back(again);
      return;
    }
    // Held writes run in no particular order: a partly overlapping one goes first.
    SendWrites();
    break;
  }
  const size_t at = bytes_.size();
  bytes_.resize(at + length);
  std::memcpy(bytes_.data() + at, data, length);
  held_.push_back(Held{&owner, fd, offset, length, at});
}

bool IndexIo::Holds(const IndexHook& owner) const {
  for (const Held& h : held_) {
    if (h.owner == &owner) return true;
  }
  return false;
}

void IndexIo::SendWrites() {
  if (held_.empty()) return;
  requests_.clear();
  // One index's writes are held one after the other (its update runs whole before the next
  // index's) and go to its file in that order, stopping at a failure, as plain writes would: a
  // split's new pages before the page that points to them, the header's counter last.
  for (size_t i = 0; i < held_.size(); ++i) {
    const Held& h = held_[i];
    const bool then = i + 1 < held_.size() && held_[i + 1].fd == h.fd;
    requests_.push_back(IoRequest{h.fd, h.offset, bytes_.data() + h.at, h.length, 0, then});
  }
  WriteBatch(requests_.data(), requests_.size());
  std::vector<Held> held;
  held.swap(held_);
  bytes_.clear();
  IndexHook* first_failed = nullptr;
  for (size_t i = 0; i < held.size(); ++i) {
    if (requests_[i].result == static_cast<int64_t>(held[i].length)) continue;
    IndexHook* owner = held[i].owner;
    if (first_failed == nullptr) first_failed = owner;
    // An index is told once, however many of its writes failed.
    bool told = false;
    for (size_t k = 0; k < i && !told; ++k) {
      told = held[k].owner == owner && requests_[k].result != static_cast<int64_t>(held[k].length);
    }
    if (!told) owner->WriteFailed();
  }
  if (first_failed != nullptr) {
    throw ETableError(TableMessage("Error writing to %s", {first_failed->File().Path()}));
  }
}

}  // namespace kelvane
