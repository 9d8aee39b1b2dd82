#include "dbf/keysorter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "dbf/tableerror.h"

namespace kelvane {

KeySorter::KeySorter(int key_size, bool descending)
    : key_size_(static_cast<size_t>(key_size > 0 ? key_size : 0)), descending_(descending) {
  if (key_size < 1 || key_size > kMaxKeySize) {
    throw ETableError(TableMessage("Sort key length must be 1-%d bytes, is %d",
                                   {std::to_string(kMaxKeySize), std::to_string(key_size)}));
  }
}

void KeySorter::Reserve(size_t count) {
  raw_.reserve(count * key_size_);
  entries_.reserve(count);
}

void KeySorter::Add(std::string_view key, uint32_t record) {
  size_t slot = entries_.size();
  size_t n = std::min(key.size(), key_size_);
  raw_.append(key.data(), n);
  raw_.append(key_size_ - n, ' ');
  const unsigned char* k = reinterpret_cast<const unsigned char*>(raw_.data() + slot * key_size_);
  size_t len = key_size_;
  while (len > 0 && k[len - 1] == ' ') --len;
  // The first 8 bytes with the trailing spaces as zero bytes: as a number it orders keys the
  // way the NTX comparison does, a prefix before every longer key.
  uint64_t prefix = 0;
  if (key_size_ >= 8) {
    std::memcpy(&prefix, k, 8);
    if constexpr (std::endian::native == std::endian::little) prefix = __builtin_bswap64(prefix);
    if (len < 8) prefix = len == 0 ? 0 : prefix & ~(~uint64_t{0} >> (8 * len));
  } else {
    for (size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < len ? k[i] : 0);
  }
  entries_.push_back({prefix, static_cast<uint32_t>(slot), record, static_cast<uint32_t>(len)});
  sorted_ = false;
}

bool KeySorter::Less(const Entry& a, const Entry& b) const {
  int r = 0;
  if (a.prefix != b.prefix) {
    r = a.prefix < b.prefix ? -1 : 1;
  } else {
    // Equal first bytes: the rest of the significant bytes, then the shorter key first.
    size_t common = std::min(a.length, b.length);
    if (common > 8) {
      const char* ka = raw_.data() + static_cast<size_t>(a.slot) * key_size_;
      const char* kb = raw_.data() + static_cast<size_t>(b.slot) * key_size_;
      r = std::memcmp(ka + 8, kb + 8, common - 8);
    }
    if (r == 0 && a.length != b.length) r = a.length < b.length ? -1 : 1;
  }
  if (r != 0) return descending_ ? r > 0 : r < 0;
  return a.record < b.record;
}

bool KeySorter::SameKey(const Entry& a, const Entry& b) const {
  if (a.prefix != b.prefix || a.length != b.length) return false;
  if (a.length <= 8) return true;
  const char* ka = raw_.data() + static_cast<size_t>(a.slot) * key_size_;
  const char* kb = raw_.data() + static_cast<size_t>(b.slot) * key_size_;
  return std::memcmp(ka + 8, kb + 8, a.length - 8) == 0;
}

void KeySorter::DropEqualKeys() {
  Sort();
  auto end = std::unique(entries_.begin(), entries_.end(),
                         [this](const Entry& a, const Entry& b) { return SameKey(a, b); });
  entries_.erase(end, entries_.end());
}

void KeySorter::Sort() {
  if (sorted_) return;
  sorted_ = true;
  auto less = [this](const Entry& a, const Entry& b) { return Less(a, b); };
  const size_t n = entries_.size();
  if (n < 1024) {
    std::sort(entries_.begin(), entries_.end(), less);
    return;
  }
  // A stable radix sort on the 8-byte prefix (inverted for a descending index), one byte at a
  // time from the last; a byte that is the same in every key is skipped. Entries then stand in
  // prefix order, and in the order they were added within equal prefixes: only those runs need
  // the full comparison, and a run already in order (equal keys added by ascending record, as a
  // build adds them) costs one pass.
  const uint64_t flip = descending_ ? ~uint64_t{0} : 0;
  std::vector<std::array<uint32_t, 256>> counts(8);
  for (auto& c : counts) c.fill(0);
  for (const Entry& e : entries_) {
    uint64_t k = e.prefix ^ flip;
    for (int b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xFF];
  }
  std::vector<Entry> other(n);
  Entry* from = entries_.data();
  Entry* to = other.data();
  for (int b = 0; b < 8; ++b) {
    std::array<uint32_t, 256>& c = counts[b];
    if (c[((from[0].prefix ^ flip) >> (8 * b)) & 0xFF] == n) continue;
    uint32_t at = 0;
    for (uint32_t& v : c) {
      uint32_t count = v;
      v = at;
      at += count;
    }
    for (size_t i = 0; i < n; ++i) {
      to[c[((from[i].prefix ^ flip) >> (8 * b)) & 0xFF]++] = from[i];
    }
    std::swap(from, to);
  }
  if (from != entries_.data()) entries_.swap(other);
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && entries_[j].prefix == entries_[i].prefix) ++j;
    if (j - i > 1 && !std::is_sorted(entries_.begin() + i, entries_.begin() + j, less)) {
      std::sort(entries_.begin() + i, entries_.begin() + j, less);
    }
    i = j;
  }
}

}  // namespace kelvane
