/*
 * Keeps the unread bytes as the span from read_ to write_ in one vector. Write and Reserve append
 * at write_; Read, ReadString and Skip consume through ReadLocked, which also reclaims space. The
 * mutex is not recursive, so code that already holds it must call ReadLocked and not Read or
 * Count.
 */
#include "server/net/fifo.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kelvane {

namespace {
constexpr int64_t kCompactAfter = 1024;  // consumed bytes kept before the rest moves to front
}

int64_t TFifo::Count() const {
  std::lock_guard lock(mutex_);
  return write_ - read_;
}

void TFifo::Write(const void* buffer, int64_t n) {
  if (n <= 0) return;
  std::lock_guard lock(mutex_);
  if (write_ + n > static_cast<int64_t>(data_.size())) {
    data_.resize(static_cast<size_t>(write_ + n));
  }
  std::memcpy(data_.data() + write_, buffer, static_cast<size_t>(n));
  write_ += n;
}

char* TFifo::Reserve(int64_t n) {
  std::lock_guard lock(mutex_);
  if (n < 0) n = 0;
  // This may shrink the vector as well as grow it, but never below write_, so the unread bytes
  // stay.
  data_.resize(static_cast<size_t>(write_ + n + 2));
  char* at = data_.data() + write_;
  write_ += n;
  return at;
}

int64_t TFifo::ReadLocked(void* buffer, int64_t n) {
  const int64_t copied = std::max<int64_t>(0, std::min(n, write_ - read_));
  if (copied > 0) {
    if (buffer != nullptr) std::memcpy(buffer, data_.data() + read_, static_cast<size_t>(copied));
    read_ += copied;
  }
  if (copied == 0 || read_ == write_) {
    read_ = write_ = 0;
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<char>().swap(data_);
  } else if (read_ > kCompactAfter) {
    // With read_ at 1500 and write_ at 4000, the 2500 unread bytes move to the front; the ranges
    // overlap, hence memmove. The vector keeps its size, so later writes reuse the room.
    std::memmove(data_.data(), data_.data() + read_, static_cast<size_t>(write_ - read_));
    write_ -= read_;
    read_ = 0;
  }
  return copied;
}

int64_t TFifo::Read(void* buffer, int64_t n) {
  std::lock_guard lock(mutex_);
  return ReadLocked(buffer, n);
}

std::string TFifo::ReadString(int64_t n) {
  std::lock_guard lock(mutex_);
  // The length is worked out under the same lock as the read, so ReadLocked fills the string
  // exactly.
  std::string out(static_cast<size_t>(std::max<int64_t>(0, std::min(n, write_ - read_))), '\0');
  ReadLocked(out.data(), static_cast<int64_t>(out.size()));
  return out;
}

void TFifo::Skip(int64_t n) {
  if (n <= 0) return;  // nothing to consume (Read of nothing would empty the FIFO)
  std::lock_guard lock(mutex_);
  // A null buffer makes ReadLocked advance read_ without copying.
  ReadLocked(nullptr, n);
}

int64_t TFifo::Peek(void* buffer, int64_t n) const {
  std::lock_guard lock(mutex_);
  const int64_t copied = std::max<int64_t>(0, std::min(n, write_ - read_));
  if (copied > 0) std::memcpy(buffer, data_.data() + read_, static_cast<size_t>(copied));
  return copied;
}

std::string TFifo::PeekString(int64_t n) const {
  std::lock_guard lock(mutex_);
  const int64_t copied = std::max<int64_t>(0, std::min(n, write_ - read_));
  return std::string(data_.data() + read_, static_cast<size_t>(copied));
}

void TFifo::CheckInvariants() const {
  if (read_ < 0 || write_ > static_cast<int64_t>(data_.size()) || read_ > write_) {
    throw std::logic_error("TFifo: read/write positions out of order");
  }
}

int64_t TFifo::IndexOf(char byte) const {
  std::lock_guard lock(mutex_);
  CheckInvariants();
  if (read_ == write_) return 0;
  const char* begin = data_.data() + read_;
  const void* hit = std::memchr(begin, byte, static_cast<size_t>(write_ - read_));
  if (hit == nullptr) return -1;
  // If the unread bytes are A, B, LF, searching for LF gives 3, the count to read to take the LF
  // too.
  return static_cast<const char*>(hit) - begin + 1;
}

void TFifo::Clear() {
  std::lock_guard lock(mutex_);
  read_ = write_ = 0;
  std::vector<char>().swap(data_);
}

}  // namespace kelvane
