#pragma once
// Collects the (key, record number) entries of an index build and hands them back in index
// order: keys compared as NTX keys (unsigned bytes after trailing spaces are removed, a prefix
// before the longer key, the whole comparison inverted for a descending index), equal keys by
// ascending record number.
//
// Keys are kept in one flat buffer of key-size slots; the sort works on small fixed records that
// carry the first 8 bytes of the key (trailing spaces as zero bytes) and its significant length:
// a radix sort on those 8 bytes orders them, and only runs with equal first bytes are compared
// further. Nothing is allocated per key. Not thread-safe.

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
  void Sort();
  // REQUIRES: Sort() was called. Keeps only the first entry (the lowest record number) of every
  // run of equal keys, as a unique index holds them.
  void DropEqualKeys();
  size_t Size() const { return entries_.size(); }
  // REQUIRES: Sort() was called; 0 <= i < Size(). The key has exactly the key size.
  std::string_view Key(size_t i) const {
    return std::string_view(raw_.data() + static_cast<size_t>(entries_[i].slot) * key_size_,
                            key_size_);
  }
  uint32_t Record(size_t i) const { return entries_[i].record; }

 private:
  struct Entry {
    uint64_t prefix;  // first 8 key bytes, big-endian, trailing spaces as 0
    uint32_t slot;    // slot in raw_
    uint32_t record;
    uint32_t length;  // key bytes before the trailing spaces
  };
  bool Less(const Entry& a, const Entry& b) const;
  bool SameKey(const Entry& a, const Entry& b) const;

  size_t key_size_;
  bool descending_;
  std::string raw_;  // the keys as they will be written, one slot each
  std::vector<Entry> entries_;
  bool sorted_ = false;
};

}  // namespace kelvane
