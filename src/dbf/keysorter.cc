#include "dbf/keysorter.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "dbf/tableerror.h"

namespace kelvane {

KeySorter::KeySorter(int key_size, bool descending)
    : key_size_(static_cast<size_t>(key_size > 0 ? key_size : 0)), descending_(descending) {
  if (key_size < 1 || key_size > kMaxKeySize) {
    throw ETableError(TableMessage("Sort key length must be 1-%d bytes, is %d",
                                   {std::to_string(kMaxKeySize), std::to_string(key_size)}));
  }
}

template <typename T>
void KeySorter::Block<T>::Release() {
  if (data_ != nullptr) ::munmap(data_, bytes_);
  data_ = nullptr;
  size_ = capacity_ = bytes_ = 0;
}

template <typename T>
void KeySorter::Block<T>::swap(Block& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(bytes_, other.bytes_);
}

template <typename T>
void KeySorter::Block<T>::reserve(size_t n) {
  if (n <= capacity_) return;
  constexpr size_t kLarge = size_t{2} << 20;
  size_t bytes = n * sizeof(T);
  bytes = bytes >= kLarge ? (bytes + kLarge - 1) / kLarge * kLarge : (bytes + 4095) / 4096 * 4096;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (bytes >= kLarge) ::madvise(p, bytes, MADV_HUGEPAGE);  // a hint: refused is fine
  if (size_ > 0) std::memcpy(p, data_, size_ * sizeof(T));
  const size_t size = size_;
  Release();
  data_ = static_cast<T*>(p);
  size_ = size;
  capacity_ = bytes / sizeof(T);
  bytes_ = bytes;
}

void KeySorter::Reserve(size_t count) {
  raw_.reserve(count * key_size_);
  records_.reserve(count);
}

char* KeySorter::AddSlot(uint32_t record) {
  const size_t slot = slots_++;
  raw_.resize(slots_ * key_size_);
  records_.resize(slots_);
  records_[slot] = record;
  sorted_ = false;
  entries_.resize(0);
  return raw_.data() + slot * key_size_;
}

void KeySorter::Add(std::string_view key, uint32_t record) {
  char* k = AddSlot(record);
  size_t n = std::min(key.size(), key_size_);
  std::memcpy(k, key.data(), n);
  std::memset(k + n, ' ', key_size_ - n);
}

uint64_t KeySorter::PrefixAt(size_t slot, size_t length, size_t depth) const {
  // The 8 bytes from `depth` with the trailing spaces (and whatever lies past the key) as zero
  // bytes: as a number it orders keys the way the NTX comparison does, a prefix before every
  // longer key.
  const unsigned char* k = reinterpret_cast<const unsigned char*>(raw_.data() + slot * key_size_);
  uint64_t prefix = 0;
  if (depth + 8 <= key_size_) {
    std::memcpy(&prefix, k + depth, 8);
    if constexpr (std::endian::native == std::endian::little) prefix = __builtin_bswap64(prefix);
    if (length < depth + 8) {
      prefix = length <= depth ? 0 : prefix & ~(~uint64_t{0} >> (8 * (length - depth)));
    }
  } else {
    for (size_t i = depth; i < depth + 8; ++i) prefix = (prefix << 8) | (i < length ? k[i] : 0);
  }
  return prefix;
}

void KeySorter::MakeEntries() {
  entries_.resize(slots_);
  for (size_t slot = 0; slot < slots_; ++slot) {
    const char* k = raw_.data() + slot * key_size_;
    size_t len = key_size_;
    while (len > 0 && k[len - 1] == ' ') --len;
    entries_[slot] = {PrefixAt(slot, len, 0), static_cast<uint32_t>(slot),
                      static_cast<uint32_t>(len)};
  }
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
  return records_[a.slot] < records_[b.slot];
}

void KeySorter::DropEqualKeys() {
  Sort();
  // Keys are in order: of each run of equal keys (equal after their trailing spaces) the first,
  // which has the lowest record number, stays.
  auto length = [this](size_t i) {
    const char* k = raw_.data() + i * key_size_;
    size_t n = key_size_;
    while (n > 0 && k[n - 1] == ' ') --n;
    return n;
  };
  size_t kept = 0, kept_length = 0;
  for (size_t i = 0; i < slots_; ++i) {
    const size_t n = length(i);
    if (kept > 0 && n == kept_length &&
        std::memcmp(raw_.data() + (kept - 1) * key_size_, raw_.data() + i * key_size_, n) == 0) {
      continue;
    }
    if (kept != i) {
      std::memcpy(raw_.data() + kept * key_size_, raw_.data() + i * key_size_, key_size_);
      records_[kept] = records_[i];
    }
    kept_length = n;
    ++kept;
  }
  slots_ = kept;
  raw_.resize(kept * key_size_);
  records_.resize(kept);
}

void KeySorter::RadixSort(Entry* entries, size_t n, Entry* scratch) const {
  // A stable radix sort on the prefix (inverted for a descending index), one byte at a time
  // from the last; a byte that is the same in every key is skipped.
  const uint64_t flip = descending_ ? ~uint64_t{0} : 0;
  std::array<std::array<uint32_t, 256>, 8> counts{};
  for (size_t i = 0; i < n; ++i) {
    uint64_t k = entries[i].prefix ^ flip;
    for (int b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xFF];
  }
  Entry* from = entries;
  Entry* to = scratch;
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
  if (from != entries) std::memcpy(entries, from, n * sizeof(Entry));
}

void KeySorter::SortRuns(Entry* e, size_t n, size_t depth, Entry* scratch) const {
  // Entries stand in prefix order, and in the order they were added within equal prefixes
  // (all of them with the bytes before `depth` equal). A long run whose keys go on past the
  // prefix is sorted again on the next 8 bytes (keys that begin alike, such as right-aligned
  // numbers, make such runs); the others take the full comparison, and a run already in order
  // (equal keys added by ascending record, as a build adds them) costs one pass.
  auto less = [this](const Entry& a, const Entry& b) { return Less(a, b); };
  const size_t next = depth + 8;
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    bool longer = e[i].length > next;
    while (j < n && e[j].prefix == e[i].prefix) longer |= e[j++].length > next;
    const size_t m = j - i;
    if (m >= 64 && longer && next < key_size_) {
      for (size_t k = i; k < j; ++k) e[k].prefix = PrefixAt(e[k].slot, e[k].length, next);
      RadixSort(e + i, m, scratch);
      SortRuns(e + i, m, next, scratch);
    } else if (m > 1 && !std::is_sorted(e + i, e + j, less)) {
      std::sort(e + i, e + j, less);
    }
    i = j;
  }
}

void KeySorter::Sort() {
  if (sorted_) return;
  sorted_ = true;
  MakeEntries();
  const size_t n = entries_.size();
  Entry* const entries = entries_.data();
  if (n < 1024) {
    std::sort(entries, entries + n, [this](const Entry& a, const Entry& b) { return Less(a, b); });
  } else {
    Block<Entry> scratch;
    scratch.resize(n);
    RadixSort(entries, n, scratch.data());
    SortRuns(entries, n, 0, scratch.data());
  }
  Gather();
}

void KeySorter::Gather() {
  const size_t n = entries_.size();
  Block<char> keys;
  keys.resize(n * key_size_);
  Block<uint32_t> records;
  records.resize(n);
  const Entry* e = entries_.data();
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(keys.data() + i * key_size_, raw_.data() + size_t{e[i].slot} * key_size_,
                key_size_);
    records[i] = records_[e[i].slot];
  }
  raw_.swap(keys);
  records_.swap(records);
  entries_.release();
}

template class KeySorter::Block<char>;
template class KeySorter::Block<uint32_t>;
template class KeySorter::Block<KeySorter::Entry>;

}  // namespace kelvane
