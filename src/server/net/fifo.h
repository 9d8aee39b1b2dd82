#pragma once
// TFifo: a thread-safe, growable byte FIFO. It is the receive buffer of every connection and
// the send queue of every broadcast connection. Bytes between the read and the write position
// are the unread content; reading consumes them, writing appends.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

class TFifo {
 public:
  TFifo() = default;
  TFifo(const TFifo&) = delete;
  TFifo& operator=(const TFifo&) = delete;

  int64_t Count() const;  // unread bytes
  void Write(const void* buffer, int64_t n);
  void Write(std::string_view text) { Write(text.data(), static_cast<int64_t>(text.size())); }
  // Grows the buffer to write + n + 2 bytes, returns the address of the byte at the write
  // position and advances write by n; the caller fills those n bytes at once, before any other
  // operation on this FIFO (the pointer is valid only until then).
  char* Reserve(int64_t n);
  // Copies up to n unread bytes and consumes them; returns the number copied. When the FIFO
  // becomes empty its memory is released; when more than 1024 bytes have been consumed, the
  // unread rest moves to the front.
  int64_t Read(void* buffer, int64_t n);
  // Consumes up to n bytes and returns them.
  std::string ReadString(int64_t n);
  // Consumes up to n bytes without copying them.
  void Skip(int64_t n);
  // Copies up to n unread bytes without consuming them.
  int64_t Peek(void* buffer, int64_t n) const;
  std::string PeekString(int64_t n) const;
  // 1-based position of the first occurrence of byte among the unread bytes (the number of
  // bytes up to and including it); 0 when the FIFO is empty; -1 when the byte does not occur.
  int64_t IndexOf(char byte) const;
  void Clear();
  // Calls f with a view of the unread bytes, under the FIFO's lock (f must not use the FIFO),
  // and returns what f returns. Lets the framing look at a large buffer without copying it.
  template <class F>
  decltype(auto) View(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(std::string_view(data_.data() + read_, static_cast<size_t>(write_ - read_)));
  }

 private:
  int64_t ReadLocked(void* buffer, int64_t n);
  void CheckInvariants() const;

  mutable std::mutex mutex_;
  std::vector<char> data_;  // its size is the stream's size
  int64_t read_ = 0;        // read <= write <= size
  int64_t write_ = 0;
};

}  // namespace kelvane
