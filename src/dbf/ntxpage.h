#pragma once
// Inside the NTX engine (ntxindex.cc, ntxpages.cc, ntxupdate.cc, ntxbuild.cc): a page as held in
// memory, and small helpers the parts share. Not for use outside the engine.

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Memory of the pages kept in memory: blocks up to 2 KB come from free lists by size class,
// refilled from 2 MB areas asked of the system in large pages. Kept pages come and go by the
// ten thousand (a walk over a big index, a cache emptied after another program's change); this
// spares the general allocator's search, and where the system grants large pages most page
// faults of fresh memory. Freed blocks wait for the next page of their class; the areas stay
// with the process. Thread-safe.
void* PagePoolAllocate(size_t bytes);
void PagePoolFree(void* block, size_t bytes);

template <typename T>
struct PagePool {
  using value_type = T;
  PagePool() = default;
  template <typename U>
  PagePool(const PagePool<U>&) {}  // NOLINT: allocators convert implicitly
  T* allocate(size_t n) { return static_cast<T*>(PagePoolAllocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { PagePoolFree(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const PagePool<U>&) const {
    return true;
  }
};

}  // namespace ntx_detail

// One page in memory: the key count and n + 1 items (the last one only a child pointer).
struct NtxIndex::Page {
  using Numbers = std::vector<uint32_t, ntx_detail::PagePool<uint32_t>>;
  using Keys = std::basic_string<char, std::char_traits<char>, ntx_detail::PagePool<char>>;

  uint32_t offset = 0;
  int n = 0;
  size_t key_size = 0;
  Numbers child;   // n + 1
  Numbers record;  // n + 1
  Keys keys;       // (n + 1) x key size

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

  static std::shared_ptr<Page> Make() {
    return std::allocate_shared<Page>(ntx_detail::PagePool<Page>());
  }
  static std::shared_ptr<Page> Make(const Page& from) {
    return std::allocate_shared<Page>(ntx_detail::PagePool<Page>(), from);
  }
};

}  // namespace kelvane
