#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "dbf/ntxindex.h"
#include "dbf/ntxpage.h"
#include "dbf/tableerror.h"
#include "platform/byteorder.h"

namespace kelvane {

using ntx_detail::kPage;

// --- Page memory ---------------------------------------------------------------------------------

namespace ntx_detail {
namespace {

// Under AddressSanitizer a block waiting on a free list is poisoned (all but its link), so a page
// used after it was dropped is still reported.
#if defined(__SANITIZE_ADDRESS__)
void Poison(void* block, size_t bytes) { __asan_poison_memory_region(block, bytes); }
void Unpoison(void* block, size_t bytes) { __asan_unpoison_memory_region(block, bytes); }
#else
void Poison(void*, size_t) {}
void Unpoison(void*, size_t) {}
#endif

constexpr size_t kPoolClass = 64;      // block sizes are multiples of this
constexpr size_t kPoolLargest = 2048;  // larger blocks go to the general allocator
constexpr size_t kPoolArea = size_t{2} << 20;

struct FreeBlock {
  FreeBlock* next;
};

struct Pool {
  std::mutex mutex;
  FreeBlock* free[kPoolLargest / kPoolClass + 1] = {};
  char* area = nullptr;  // the rest of the current area
  size_t left = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: blocks may be freed during exit
  return *pool;
}

}  // namespace

void* PagePoolAllocate(size_t bytes) {
  if (bytes == 0 || bytes > kPoolLargest) return ::operator new(bytes);
  const size_t cls = (bytes + kPoolClass - 1) / kPoolClass;
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.mutex);
  if (FreeBlock* b = pool.free[cls]) {
    Unpoison(b, cls * kPoolClass);
    pool.free[cls] = b->next;
    return b;
  }
  const size_t size = cls * kPoolClass;
  if (pool.left < size) {
    // What is left of the old area goes to the free lists of the sizes it can hold.
    while (pool.left >= kPoolClass) {
      size_t c = std::min(pool.left, kPoolLargest) / kPoolClass;
      auto* b = reinterpret_cast<FreeBlock*>(pool.area);
      b->next = pool.free[c];
      pool.free[c] = b;
      pool.area += c * kPoolClass;
      pool.left -= c * kPoolClass;
    }
    void* p =
        ::mmap(nullptr, kPoolArea, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, kPoolArea, MADV_HUGEPAGE);  // a hint: refused is fine
    pool.area = static_cast<char*>(p);
    pool.left = kPoolArea;
  }
  void* block = pool.area;
  pool.area += size;
  pool.left -= size;
  return block;
}

void PagePoolFree(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes == 0 || bytes > kPoolLargest) {
    ::operator delete(block);
    return;
  }
  const size_t cls = (bytes + kPoolClass - 1) / kPoolClass;
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.mutex);
  auto* b = static_cast<FreeBlock*>(block);
  b->next = pool.free[cls];
  pool.free[cls] = b;
  Poison(static_cast<char*>(block) + sizeof(FreeBlock), cls * kPoolClass - sizeof(FreeBlock));
}

}  // namespace ntx_detail

// --- The page table ------------------------------------------------------------------------------

size_t NtxIndex::PageCache::Home(uint32_t offset) const {
  // Offsets are multiples of the page size, mostly in one dense run: a multiplicative hash
  // spreads them over the table.
  return static_cast<size_t>((uint64_t{offset / kPage} * 0x9E3779B97F4A7C15ull) >> 32) &
         (slots_.size() - 1);
}

const std::shared_ptr<NtxIndex::Page>* NtxIndex::PageCache::Find(uint32_t offset) const {
  if (used_.empty()) return nullptr;
  for (size_t i = Home(offset);; i = (i + 1) & (slots_.size() - 1)) {
    const Slot& s = slots_[i];
    if (s.offset == offset) return &s.page;
    if (s.offset == 0) return nullptr;
  }
}

void NtxIndex::PageCache::Grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.resize(old.empty() ? 64 : old.size() * 2);
  std::vector<uint32_t> used;
  used.swap(used_);
  for (uint32_t i : used) Insert(old[i].offset, std::move(old[i].page));
}

void NtxIndex::PageCache::Insert(uint32_t offset, std::shared_ptr<Page> page) {
  if ((used_.size() + 1) * 2 > slots_.size()) Grow();
  size_t i = Home(offset);
  while (slots_[i].offset != 0) i = (i + 1) & (slots_.size() - 1);
  slots_[i].offset = offset;
  slots_[i].page = std::move(page);
  used_.push_back(static_cast<uint32_t>(i));
}

void NtxIndex::PageCache::Clear() {
  for (uint32_t i : used_) slots_[i] = Slot{};
  used_.clear();
}

template <typename Keep>
void NtxIndex::PageCache::Retain(Keep keep) {
  std::vector<Slot> kept;
  for (uint32_t i : used_) {
    if (keep(*slots_[i].page)) kept.push_back(std::move(slots_[i]));
  }
  Clear();
  for (Slot& s : kept) Insert(s.offset, std::move(s.page));
}

// --- Header and pages ----------------------------------------------------------------------------

bool NtxIndex::SyncHeader() {
  if (!file_.Shared()) return false;
  uint8_t read_block[kPage];
  const uint8_t* block = read_block;
  int64_t size = -1;
  // The header and the size as the batch read them, right after the index lock, when the reads
  // gave what they should: a whole block, the byte before the expected end and none at it. An
  // error, or any other size, has them read again here.
  if (sync_reads_.Take(table_.ActiveIndexIo())) {
    size = sync_reads_.size;
    block = sync_block_;
  }
  if (size < 0) {
    size = file_.File().Size();
    if (size < 0 || file_.File().ReadAt(0, read_block, kPage) != int64_t{kPage}) {
      throw CorruptFile{};
    }
  }
  uint16_t counter;
  uint32_t root;
  // Updates move only the counter (bytes 2-3) and the root (4-7); the rest describes the index
  // and is parsed again only when it is not what this handle saw.
  const bool same_shape = header_block_.size() == kPage &&
                          std::memcmp(block, header_block_.data(), 2) == 0 &&
                          std::memcmp(block + 8, header_block_.data() + 8, kPage - 8) == 0;
  if (same_shape) {
    counter = static_cast<uint16_t>(Get16(block + 2));
    root = Get32(block + 4);
    if (root < kPage || root % kPage != 0 || root + uint64_t{kPage} > uint64_t(size)) {
      throw CorruptFile{};
    }
  } else {
    auto h = ParseHeader(block, static_cast<uint64_t>(size));
    if (!h || h->key_size != header_.key_size || h->max_keys != header_.max_keys ||
        h->expression != header_.expression || h->unique != header_.unique ||
        h->descending != header_.descending || h->for_condition != header_.for_condition) {
      // Unreadable, or replaced by an index of another shape under our feet.
      throw CorruptFile{};
    }
    counter = h->counter;
    root = h->root;
  }
  synced_size_ = size;
  // A rebuild by another program starts the counter at 1 again and may end on the same root
  // offset: a different file size gives it away as well.
  uint64_t end = static_cast<uint64_t>(size) / kPage * kPage;
  bool changed = counter != header_.counter || root != header_.root || end != file_end_;
  file_end_ = end;
  header_.counter = counter;
  header_.root = root;
  if (same_shape) {
    std::memcpy(header_block_.data() + 2, block + 2, 6);
  } else {
    header_block_.assign(block, block + kPage);
  }
  if (changed) path_.clear();
  // Pages read without the index-file lock may have been caught half written: they serve the
  // operation that read them and go at the next one.
  if (changed || !cache_trusted_) cache_.Clear();
  cache_trusted_ = file_.LockCount() > 0;
  return changed;
}

void NtxIndex::PrepareUpdate(DbfTable& table, IndexIo& io, bool rewrite) {
  if (rewrite && !table.RecordChanged() && for_ == nullptr) return;  // no update follows
  if (!file_.Shared() || file_.LockCount() == 0) return;
  // The size this handle expects: as last read, or past the pages it appended since.
  const int64_t size = std::max<int64_t>(synced_size_, static_cast<int64_t>(file_end_));
  if (size <= int64_t{kPage}) return;
  sync_reads_.Add(io, file_.File().Fd(), sync_block_, kPage, size);
}

void NtxIndex::DropCache() {
  cache_.Clear();
  cache_trusted_ = true;
}

void NtxIndex::WriteHeader() {
  pages_written_ = true;
  // The block as last read or written is what the file holds (updates happen under the index
  // lock, after SyncHeader): only the counter and the root go out.
  size_t from = 2, bytes = 6;
  if (header_block_.size() != kPage) {
    header_block_.assign(kPage, 0);
    from = 0;
    bytes = kPage;
  }
  Put16(&header_block_[2], header_.counter);
  Put32(&header_block_[4], header_.root);
  if (!file_.File().WriteAt(from, header_block_.data() + from, bytes)) {
    throw ETableError(TableMessage("Error writing to %s", {file_.Path()}));
  }
}

void NtxIndex::BumpCounter() {
  header_.counter = NextCounter(header_.counter);
  // A new change counter alone tells programs running now to drop their pages; after a crash
  // nobody holds pages, so it is nothing a flush must keep.
  const bool pages_written = pages_written_;
  WriteHeader();
  pages_written_ = pages_written;
}

std::shared_ptr<NtxIndex::Page> NtxIndex::ReadPage(uint32_t offset) {
  auto refresh_end = [&] {
    int64_t size = file_.File().Size();
    if (size > 0) file_end_ = std::max<uint64_t>(file_end_, uint64_t(size) / kPage * kPage);
  };
  auto inside = [&](uint32_t off) {
    if (off < kPage || off % kPage != 0) return false;
    if (off + uint64_t{kPage} > file_end_) refresh_end();
    return off + uint64_t{kPage} <= file_end_;
  };
  if (const auto* cached = cache_.Find(offset)) return *cached;
  if (!inside(offset)) throw CorruptFile{};
  uint8_t b[kPage];
  if (file_.File().ReadAt(offset, b, kPage) != int64_t{kPage}) throw CorruptFile{};
  auto page = Page::Make();
  page->offset = offset;
  page->key_size = header_.key_size;
  page->n = static_cast<int>(Get16(b));
  if (page->n > header_.max_keys) throw CorruptFile{};
  const size_t items = static_cast<size_t>(page->n) + 1;
  // Room for the item an insert adds before the page splits, so an update does not move them.
  const size_t room = size_t{header_.max_keys} + 2;
  page->child.reserve(room);
  page->record.reserve(room);
  page->keys.reserve(room * header_.key_size);
  page->child.resize(items);
  page->record.resize(items);
  page->keys.resize(items * header_.key_size);
  for (size_t i = 0; i < items; ++i) {
    uint32_t at = Get16(b + 2 + 2 * i);
    if (at < 2 || at + uint32_t{header_.item_size} > kPage) throw CorruptFile{};
    uint32_t child = Get32(b + at);
    if (child != 0 && (child == offset || !inside(child))) throw CorruptFile{};
    page->child[i] = child;
    page->record[i] = Get32(b + at + 4);
    // Records count from 1; an entry of record 0 would read as "no entry" to every caller.
    if (i < static_cast<size_t>(page->n) && page->record[i] == 0) throw CorruptFile{};
    std::memcpy(&page->keys[i * header_.key_size], b + at + 8, header_.key_size);
  }
  if (cache_.Size() >= kCachePages) {
    // Inner pages are few and on every walk: the leaves go first.
    cache_.Retain([](const Page& p) { return p.child[0] != 0; });
    if (cache_.Size() >= kCachePages) cache_.Clear();
  }
  cache_.Insert(offset, page);
  return page;
}

void NtxIndex::WritePage(const Page& page) {
  uint8_t b[kPage] = {};
  const uint32_t max = header_.max_keys, item = header_.item_size;
  Put16(b, static_cast<uint32_t>(page.n));
  for (uint32_t i = 0; i <= max; ++i) {
    uint32_t at = 2 * max + 4 + i * item;
    Put16(b + 2 + 2 * i, at);
    if (i < static_cast<uint32_t>(page.n)) {
      Put32(b + at, page.child[i]);
      Put32(b + at + 4, page.record[i]);
      std::memcpy(b + at + 8, page.keys.data() + size_t{i} * header_.key_size, header_.key_size);
    } else if (i == static_cast<uint32_t>(page.n)) {
      // The rightmost slot carries only its child pointer: record number and key stay zero,
      // as readers that look at a slot's record number expect.
      Put32(b + at, page.child[i]);
    }
  }
  pages_written_ = true;
  if (!file_.File().WriteAt(page.offset, b, kPage)) {
    throw ETableError(TableMessage("Error writing to %s", {file_.Path()}));
  }
}

uint32_t NtxIndex::AppendPageOffset() {
  // Under the lock of an update the size read by SyncHeader still holds: asking the system
  // again would give it, or a size this update's own pages (counted in file_end_) explain.
  int64_t size = size_held_ ? synced_size_ : file_.File().Size();
  if (size < 0) throw ETableError(TableMessage("Error writing to %s", {file_.Path()}));
  uint64_t end = (static_cast<uint64_t>(size) + kPage - 1) / kPage * kPage;
  end = std::max(end, file_end_);
  if (end + kPage > 0xFFFFFC00ull) {
    throw ETableError(TableMessage("Error writing to %s", {file_.Path()}));
  }
  file_end_ = end + kPage;
  return static_cast<uint32_t>(end);
}

std::shared_ptr<NtxIndex::Page> NtxIndex::NewPage(uint32_t offset) {
  auto page = Page::Make();
  page->offset = offset;
  page->key_size = header_.key_size;
  page->child.assign(1, 0);
  page->record.assign(1, 0);
  page->keys.assign(header_.key_size, '\0');
  return page;
}

}  // namespace kelvane
