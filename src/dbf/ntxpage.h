#pragma once
// Inside the NTX engine (ntxindex.cc, ntxpages.cc, ntxupdate.cc, ntxbuild.cc): a page as held in
// memory, and small helpers the parts share. Not for use outside the engine.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/diskfile.h"
#include "dbf/ntxindex.h"

namespace kelvane {

namespace ntx_detail {

inline constexpr uint32_t kPage = NtxIndex::kPageSize;

// Releases one nesting level of a file lock on every path.
struct FileUnlock {
  DiskFile* file;
  ~FileUnlock() {
    if (file == nullptr) return;
    try {
      file->Unlock();
    } catch (...) {
    }
  }
};

}  // namespace ntx_detail

// One page in memory: the key count and n + 1 items (the last one only a child pointer).
struct NtxIndex::Page {
  uint32_t offset = 0;
  int n = 0;
  size_t key_size = 0;
  std::vector<uint32_t> child;   // n + 1
  std::vector<uint32_t> record;  // n + 1
  std::string keys;              // (n + 1) x key size

  std::string_view Key(int i) const {
    return std::string_view(keys).substr(static_cast<size_t>(i) * key_size, key_size);
  }
  void SetKey(int i, std::string_view key) {
    keys.replace(static_cast<size_t>(i) * key_size, key_size, key);
  }
  void InsertItem(int i, uint32_t c, uint32_t r, std::string_view key) {
    child.insert(child.begin() + i, c);
    record.insert(record.begin() + i, r);
    keys.insert(static_cast<size_t>(i) * key_size, key);
    ++n;
  }
  void EraseItem(int i) {
    child.erase(child.begin() + i);
    record.erase(record.begin() + i);
    keys.erase(static_cast<size_t>(i) * key_size, key_size);
    --n;
  }
  bool Empty() const { return n == 0 && child[0] == 0; }
};

}  // namespace kelvane
