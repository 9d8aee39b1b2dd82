#pragma once
// Collects the (key, record number) entries of an index build and hands them back in index
// order: keys compared as NTX keys (unsigned bytes after trailing spaces are removed, a prefix
// before the longer key, the whole comparison inverted for a descending index), equal keys by
// ascending record number.
//
// Keys are kept in one flat buffer of key-size slots, record numbers in another; the sort works
// on 16-byte records that carry the first 8 bytes of the key (trailing spaces as zero bytes),
// its slot and its significant length: a radix sort on those 8 bytes orders them, long runs
// with equal first bytes are sorted so again on the next 8, and only short runs are compared
// further. Then keys and records are copied once into sorted order, so the tree is laid out from
// memory read in order rather than from slots all over. Nothing is allocated per key; the big
// buffers are mapped memory of their own (large pages asked for). Not thread-safe.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

class KeySorter {
 public:
  static constexpr int kMaxKeySize = 240;

  // A key size outside 1..240 raises ETableError "Sort key length must be 1-240 bytes, is <n>".
  KeySorter(int key_size, bool descending);

  // Room for `count` entries, so a build of a known table never moves its keys around.
  void Reserve(size_t count);
  // `key` is cut or padded with spaces to the key size.
  void Add(std::string_view key, uint32_t record);
  // Adds an entry of `record` and returns its key slot of exactly the key size, to be written
  // before the next call.
  char* AddSlot(uint32_t record);
  void Sort();
  // REQUIRES: Sort() was called. Keeps only the first entry (the lowest record number) of every
  // run of equal keys, as a unique index holds them.
  void DropEqualKeys();
  size_t Size() const { return slots_; }
  // REQUIRES: Sort() was called; 0 <= i < Size(). The key has exactly the key size.
  std::string_view Key(size_t i) const {
    return std::string_view(raw_.data() + i * key_size_, key_size_);
  }
  uint32_t Record(size_t i) const { return records_[i]; }

 private:
  struct Entry {
    uint64_t prefix;  // first 8 key bytes, big-endian, trailing spaces as 0
    uint32_t slot;    // slot in raw_ and records_
    uint32_t length;  // key bytes before the trailing spaces
  };

  // A growable array of trivially copyable items in memory of its own (large pages asked for).
  template <typename T>
  class Block {
   public:
    Block() = default;
    ~Block() { Release(); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    void swap(Block& other) noexcept;
    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    // Room for `n` items; the first size() are kept.
    void reserve(size_t n);
    // Grows or shrinks to `n` items; new items are left as the memory had them.
    void resize(size_t n) {
      if (n > capacity_) reserve(std::max(n, capacity_ * 2));
      size_ = n;
    }
    void release() { Release(); }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

   private:
    void Release();
    T* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0, bytes_ = 0;
  };

  // Compares whole keys where the prefixes, taken at the same depth, are equal.
  bool Less(const Entry& a, const Entry& b) const;
  uint64_t PrefixAt(size_t slot, size_t length, size_t depth) const;
  void MakeEntries();
  void RadixSort(Entry* entries, size_t n, Entry* scratch) const;
  void SortRuns(Entry* entries, size_t n, size_t depth, Entry* scratch) const;
  // Puts keys and records in the order of the sorted entries: one pass of independent reads,
  // after which the keys are read in order.
  void Gather();

  size_t key_size_;
  bool descending_;
  size_t slots_ = 0;         // keys added
  Block<char> raw_;          // the keys as they will be written, one slot each (sorted: in order)
  Block<uint32_t> records_;  // the record of each slot
  Block<Entry> entries_;     // made by Sort, gone once the slots are in order
  bool sorted_ = false;
};

}  // namespace kelvane
