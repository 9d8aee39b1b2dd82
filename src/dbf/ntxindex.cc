#include "dbf/ntxindex.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "dbf/keysorter.h"
#include "dbf/tableerror.h"
#include "platform/byteorder.h"
#include "platform/filenames.h"
#include "platform/osfile.h"
#include "platform/strutil.h"

namespace kelvane {

namespace {

constexpr uint32_t kPage = NtxIndex::kPageSize;
constexpr size_t kExpressionBytes = 256;  // bytes 22..277
constexpr size_t kForOffset = 282;
constexpr size_t kForBytes = kPage - kForOffset;

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A zero-terminated text inside a fixed area; nullopt when the area holds no terminator.
std::optional<std::string> ZText(const uint8_t* p, size_t n) {
  const void* end = std::memchr(p, 0, n);
  if (end == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(static_cast<const uint8_t*>(end) - p));
}

bool PageFits(int max_keys, int item_size) {
  return max_keys >= 2 && 2 + 2 * (max_keys + 1) + (max_keys + 1) * item_size <= int(kPage);
}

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

}  // namespace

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

// --- Static helpers ------------------------------------------------------------------------------

int NtxIndex::MaxKeysFor(int key_size) {
  int h = (1020 / (key_size + 10) - 1) / 2;
  return 2 * h;
}

uint16_t NtxIndex::NextCounter(uint16_t counter) {
  return static_cast<uint16_t>((counter >= 0x7FFF ? 0 : counter) + 1);
}

std::string NtxIndex::PathFor(const DbfTable& table, std::string_view name) {
  std::string path(Trim(name));
  if (BaseName(path).find('.') == std::string::npos) path += ".ntx";
  if (path.find('/') == std::string::npos) path = JoinPath(DirName(table.Path()), path);
  return ResolvePath(path);
}

int NtxIndex::CompareKeys(std::string_view a, std::string_view b) {
  a = TrimSpaces(a);
  b = TrimSpaces(b);
  size_t n = std::min(a.size(), b.size());
  int r = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (r != 0) return r < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int NtxIndex::Compare(std::string_view a, std::string_view b) const {
  int r = CompareKeys(a, b);
  return header_.descending ? -r : r;
}

std::optional<NtxIndex::Header> NtxIndex::ParseHeader(const uint8_t* b, uint64_t file_size) {
  Header h;
  h.signature = static_cast<uint16_t>(Get16(b));
  h.counter = static_cast<uint16_t>(Get16(b + 2));
  h.root = Get32(b + 4);
  h.item_size = static_cast<uint16_t>(Get16(b + 12));
  h.key_size = static_cast<uint16_t>(Get16(b + 14));
  h.decimals = static_cast<uint16_t>(Get16(b + 16));
  h.max_keys = static_cast<uint16_t>(Get16(b + 18));
  h.half = static_cast<uint16_t>(Get16(b + 20));
  h.unique = b[278] != 0;
  // Clipper-compatible programs keep the descending flag at 280; 279 is read as well.
  h.descending = b[279] != 0 || b[280] != 0;
  if (h.signature != 6 && h.signature != 7) return std::nullopt;
  if (h.key_size < 1 || h.key_size > kMaxKeySize || h.item_size != h.key_size + 8) {
    return std::nullopt;
  }
  if (!PageFits(h.max_keys, h.item_size)) return std::nullopt;
  if (h.root < kPage || h.root % kPage != 0 || h.root + uint64_t{kPage} > file_size) {
    return std::nullopt;
  }
  auto expression = ZText(b + 22, kExpressionBytes);
  if (!expression || IsBlank(*expression)) return std::nullopt;
  h.expression = *expression;
  if (h.signature == 7) {
    auto condition = ZText(b + kForOffset, kForBytes);
    if (!condition) return std::nullopt;
    h.for_condition = *condition;
  }
  return h;
}

void NtxIndex::WriteNewHeader(DiskFile& file, const Header& h) {
  std::vector<uint8_t> b(kPage, 0);
  Put16(&b[0], h.signature);
  Put16(&b[2], h.counter);
  Put32(&b[4], h.root);
  Put16(&b[12], h.item_size);
  Put16(&b[14], h.key_size);
  Put16(&b[16], h.decimals);
  Put16(&b[18], h.max_keys);
  Put16(&b[20], h.half);
  std::memcpy(&b[22], h.expression.data(), std::min(h.expression.size(), kExpressionBytes - 1));
  b[278] = h.unique ? 1 : 0;
  b[279] = h.descending ? 1 : 0;
  b[280] = h.descending ? 1 : 0;
  if (h.signature == 7) {
    std::memcpy(&b[kForOffset], h.for_condition.data(),
                std::min(h.for_condition.size(), kForBytes - 1));
  }
  if (!file.File().WriteAt(0, b.data(), b.size())) {
    throw ETableError(TableMessage("Error writing to %s", {file.Path()}));
  }
}

// --- Opening and creating ------------------------------------------------------------------------

NtxIndex::NtxIndex(DbfTable& table, std::string name)
    : table_(table),
      name_(std::move(name)),
      current_source_(table),
      old_source_(table, TableRecordSource::Buffer::kLastRead) {}

NtxIndex::~NtxIndex() = default;

void NtxIndex::Corrupted() const {
  throw ETableError(TableMessage("Index file %s is corrupted", {file_.Path()}));
}

void NtxIndex::ReadHeaderAtOpen() {
  header_block_.assign(kPage, 0);
  int64_t size = file_.File().Size();
  if (size < 0 || file_.File().ReadAt(0, header_block_.data(), kPage) != int64_t{kPage}) {
    Corrupted();
  }
  auto h = ParseHeader(header_block_.data(), static_cast<uint64_t>(size));
  if (!h) Corrupted();
  header_ = *h;
  file_end_ = static_cast<uint64_t>(size) / kPage * kPage;
}

void NtxIndex::CompileExpressions() {
  key_ =
      std::make_unique<ExprEvaluator>(ExprEvaluator::Compile(header_.expression, &current_source_));
  if (header_.signature == 7 && !IsBlank(header_.for_condition)) {
    for_ = std::make_unique<ExprEvaluator>(
        ExprEvaluator::Compile(header_.for_condition, &current_source_));
  }
  format_ = key_->KeyFormat();
}

std::unique_ptr<NtxIndex> NtxIndex::Open(DbfTable& table, std::string_view name) {
  std::string path = PathFor(table, name);
  if (!FileExistsCi(path)) {
    throw ETableError(TableMessage("File %s could not be found", {path}));
  }
  std::unique_ptr<NtxIndex> index(new NtxIndex(table, BaseFileName(path)));
  index->file_.Open(path, table.Shared(), table.Writable());
  index->ReadHeaderAtOpen();
  index->CompileExpressions();
  // The stored sizes rule: the expression only tells the key's type.
  index->format_.size = index->header_.key_size;
  index->format_.decimals = index->format_.type == 'N' ? index->header_.decimals : 0;
  return index;
}

std::unique_ptr<NtxIndex> NtxIndex::Create(DbfTable& table, std::string_view name,
                                           std::string_view key_expression, bool unique,
                                           bool descending, std::string_view for_condition) {
  std::string path = PathFor(table, name);
  std::string expression(Trim(key_expression));
  std::string condition(Trim(for_condition));
  if (expression.size() >= kExpressionBytes || condition.size() >= kForBytes) {
    throw ETableError(TableMessage("Index expression too long for %s", {path}));
  }
  {
    std::unique_ptr<NtxIndex> index(new NtxIndex(table, BaseFileName(path)));
    Header& h = index->header_;
    h.signature = condition.empty() ? 6 : 7;
    h.expression = expression;
    h.for_condition = condition;
    h.unique = unique;
    h.descending = descending;
    index->CompileExpressions();
    int size = index->format_.size;
    KeySorter check(size, descending);  // refuses a key size outside 1..240 before any write
    h.key_size = static_cast<uint16_t>(size);
    h.item_size = static_cast<uint16_t>(size + 8);
    h.decimals = static_cast<uint16_t>(index->format_.type == 'N' ? index->format_.decimals : 0);
    h.max_keys = static_cast<uint16_t>(MaxKeysFor(size));
    h.half = static_cast<uint16_t>(h.max_keys / 2);
    if (FileExistsCi(path)) {
      // Terminals may have the old file open: it is rebuilt in place under its lock, never
      // deleted or created anew beneath them.
      index->file_.Open(path, table.Shared(), true);
    } else {
      index->file_.Adopt(OsFile::Create(path), false);
    }
    index->Rebuild(table);
    if (!index->file_.Close()) {
      throw ETableError(TableMessage("Error in Close of file %s", {path}));
    }
  }
  return Open(table, path);
}

// --- Header and pages ----------------------------------------------------------------------------

bool NtxIndex::SyncHeader() {
  if (!file_.Shared()) return false;
  uint8_t block[kPage];
  int64_t size = file_.File().Size();
  if (size < 0 || file_.File().ReadAt(0, block, kPage) != int64_t{kPage}) throw CorruptFile{};
  uint16_t counter;
  uint32_t root;
  // Updates move only the counter (bytes 2-3) and the root (4-7); the rest describes the index
  // and is parsed again only when it is not what this handle saw.
  if (header_block_.size() == kPage && std::memcmp(block, header_block_.data(), 2) == 0 &&
      std::memcmp(block + 8, header_block_.data() + 8, kPage - 8) == 0) {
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
  // A rebuild by another program starts the counter at 1 again and may end on the same root
  // offset: a different file size gives it away as well.
  uint64_t end = static_cast<uint64_t>(size) / kPage * kPage;
  bool changed = counter != header_.counter || root != header_.root || end != file_end_;
  file_end_ = end;
  header_.counter = counter;
  header_.root = root;
  header_block_.assign(block, block + kPage);
  if (changed) path_.clear();
  // Pages read without the index-file lock may have been caught half written: they serve the
  // operation that read them and go at the next one.
  if (changed || !cache_trusted_) cache_.clear();
  cache_trusted_ = file_.LockCount() > 0;
  return changed;
}

void NtxIndex::DropCache() {
  cache_.clear();
  cache_trusted_ = true;
}

void NtxIndex::WriteHeader() {
  pages_written_ = true;
  if (header_block_.size() != kPage) header_block_.assign(kPage, 0);
  Put16(&header_block_[2], header_.counter);
  Put32(&header_block_[4], header_.root);
  if (!file_.File().WriteAt(0, header_block_.data(), kPage)) {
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
  if (auto it = cache_.find(offset); it != cache_.end()) return it->second;
  if (!inside(offset)) throw CorruptFile{};
  uint8_t b[kPage];
  if (file_.File().ReadAt(offset, b, kPage) != int64_t{kPage}) throw CorruptFile{};
  auto page = std::make_shared<Page>();
  page->offset = offset;
  page->key_size = header_.key_size;
  page->n = static_cast<int>(Get16(b));
  if (page->n > header_.max_keys) throw CorruptFile{};
  const size_t items = static_cast<size_t>(page->n) + 1;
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
  if (cache_.size() >= kCachePages) {
    // Inner pages are few and on every walk: the leaves go first.
    std::erase_if(cache_, [](const auto& entry) { return entry.second->child[0] == 0; });
    if (cache_.size() >= kCachePages) cache_.clear();
  }
  cache_.emplace(offset, page);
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
  int64_t size = file_.File().Size();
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
  auto page = std::make_shared<Page>();
  page->offset = offset;
  page->key_size = header_.key_size;
  page->child.assign(1, 0);
  page->record.assign(1, 0);
  page->keys.assign(header_.key_size, '\0');
  return page;
}

// --- Walks ---------------------------------------------------------------------------------------

void NtxIndex::CheckDescent(const TreePath& path, uint32_t child) const {
  if (path.size() >= static_cast<size_t>(kMaxDepth)) throw CorruptFile{};
  for (const Frame& f : path) {
    if (f.page->offset == child) throw CorruptFile{};
  }
}

void NtxIndex::DescendLeft(TreePath& path, uint32_t offset) {
  for (;;) {
    CheckDescent(path, offset);
    auto page = ReadPage(offset);
    uint32_t next = page->child[0];
    path.push_back({std::move(page), 0});
    if (next == 0) return;
    offset = next;
  }
}

void NtxIndex::DescendRight(TreePath& path, uint32_t offset) {
  for (;;) {
    CheckDescent(path, offset);
    auto page = ReadPage(offset);
    int n = page->n;
    uint32_t next = page->child[static_cast<size_t>(n)];
    path.push_back({std::move(page), n});
    if (next == 0) return;
    offset = next;
  }
}

// The top frame's position has everything before it consumed: the entry at that position is
// next, or the page is done and its parent's entry follows.
bool NtxIndex::SettleForward(TreePath& path) {
  while (!path.empty()) {
    if (path.back().pos < path.back().page->n) return true;
    path.pop_back();
  }
  return false;
}

// The top frame's child at its position has been consumed from its start: the entry before
// that position is the previous one, or the page is done and the parent's entry before it is.
bool NtxIndex::SettleBackward(TreePath& path) {
  while (!path.empty()) {
    if (path.back().pos > 0) {
      --path.back().pos;
      return true;
    }
    path.pop_back();
  }
  return false;
}

bool NtxIndex::StepForward(TreePath& path) {
  Frame& top = path.back();
  ++top.pos;
  uint32_t child = top.page->child[static_cast<size_t>(top.pos)];
  if (child != 0) DescendLeft(path, child);
  return SettleForward(path);
}

bool NtxIndex::StepBackward(TreePath& path) {
  Frame& top = path.back();
  uint32_t child = top.page->child[static_cast<size_t>(top.pos)];
  if (child != 0) DescendRight(path, child);
  return SettleBackward(path);
}

std::string_view NtxIndex::EntryKey(const Frame& f) const { return f.page->Key(f.pos); }
uint32_t NtxIndex::EntryRecord(const Frame& f) const {
  return f.page->record[static_cast<size_t>(f.pos)];
}

int NtxIndex::PageSlot(const Page& page, std::string_view key, bool upper) const {
  int lo = 0, hi = page.n;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    int r = Compare(page.Key(mid), key);
    if (upper ? r <= 0 : r < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool NtxIndex::LowerBound(TreePath& path, std::string_view key, bool upper) {
  path.clear();
  uint32_t offset = header_.root;
  for (;;) {
    CheckDescent(path, offset);
    auto page = ReadPage(offset);
    int lo = PageSlot(*page, key, upper);
    uint32_t child = page->child[static_cast<size_t>(lo)];
    path.push_back({std::move(page), lo});
    if (child == 0) break;
    offset = child;
  }
  return SettleForward(path);
}

bool NtxIndex::FindEntry(TreePath& path, std::string_view key, uint32_t record) {
  // Entries with equal keys lie together but in the order they were inserted.
  uint64_t limit = file_end_ / kPage * (uint64_t{header_.max_keys} + 1);
  bool found = LowerBound(path, key, false);
  while (found && Compare(EntryKey(path.back()), key) == 0) {
    if (EntryRecord(path.back()) == record) return true;
    if (limit-- == 0) throw CorruptFile{};
    found = StepForward(path);
  }
  return false;
}

// --- Navigation ----------------------------------------------------------------------------------

template <typename Op>
auto NtxIndex::WithRecovery(Op op) -> decltype(op()) {
  try {
    return op();
  } catch (const CorruptFile&) {
  }
  DropCache();
  // Pages read without the index lock may be half written by another program: look again
  // under the lock before calling the file corrupted.
  if (file_.Shared() && file_.LockCount() == 0) {
    if (!file_.LockWithRetries(IndexFileLockRange(table_.Protocol()))) {
      throw ETableError(TableMessage("Can not Lock file %s", {file_.Path()}));
    }
    FileUnlock unlock{&file_};
    path_.clear();
    try {
      SyncHeader();
      return op();
    } catch (const CorruptFile&) {
    }
  }
  path_.clear();
  DropCache();
  Corrupted();
}

bool NtxIndex::InRange(std::string_view key) const {
  if (!range_low_.empty() && Compare(key, range_low_) < 0) return false;
  if (!range_high_.empty() && Compare(key, range_high_) > 0) {
    std::string_view k = key;
    return k.substr(0, range_high_.size()) == range_high_;
  }
  return true;
}

void NtxIndex::SetRange(std::string_view low, std::string_view high) {
  range_low_ = std::string(TrimSpaces(low));
  range_high_ = std::string(TrimSpaces(high));
  path_.clear();
}

uint32_t NtxIndex::SetCurrent(const TreePath& path, bool found, bool forward) {
  if (found && InRange(EntryKey(path.back()))) {
    path_ = path;
    current_key_ = std::string(EntryKey(path.back()));
    current_record_ = EntryRecord(path.back());
    bof_ = eof_ = false;
    return current_record_;
  }
  path_.clear();
  current_key_.clear();
  current_record_ = 0;
  if (forward) {
    eof_ = true;
  } else {
    bof_ = true;
  }
  return 0;
}

void NtxIndex::DropPath() { path_.clear(); }

void NtxIndex::CountStep() {
  // A walk that goes on longer than the file can hold entries runs through pages reached twice
  // (children shared between pages): the tree does not hold together. Changes, ours or another
  // program's, start the count again.
  if (SyncHeader()) steps_ = 0;
  if (++steps_ > file_end_ / kPage * (uint64_t{header_.max_keys} + 1)) throw CorruptFile{};
}

uint32_t NtxIndex::First() {
  steps_ = 1;
  return WithRecovery([&] {
    SyncHeader();
    TreePath p;
    bool found;
    if (!range_low_.empty()) {
      found = LowerBound(p, range_low_, false);
    } else {
      DescendLeft(p, header_.root);
      found = SettleForward(p);
    }
    bof_ = eof_ = false;
    uint32_t r = SetCurrent(p, found, true);
    if (r == 0) bof_ = true;
    path_.clear();  // positioning on the first entry keeps no pages
    return r;
  });
}

uint32_t NtxIndex::Last() {
  steps_ = 1;
  return WithRecovery([&] {
    SyncHeader();
    TreePath p;
    bool found;
    if (!range_high_.empty()) {
      // The last entry not after the high bound, or beginning with it.
      found = LowerBound(p, range_high_, false);
      uint64_t limit = file_end_ / kPage * (uint64_t{header_.max_keys} + 1);
      while (found && InRange(EntryKey(p.back()))) {
        if (limit-- == 0) throw CorruptFile{};
        found = StepForward(p);
      }
      if (found) {
        found = StepBackward(p);
      } else {
        p.clear();
        DescendRight(p, header_.root);
        found = SettleBackward(p);
      }
    } else {
      DescendRight(p, header_.root);
      found = SettleBackward(p);
    }
    bof_ = eof_ = false;
    uint32_t r = SetCurrent(p, found, false);
    if (r == 0) eof_ = true;
    path_.clear();
    return r;
  });
}

bool NtxIndex::Relocate(TreePath& path) {
  uint64_t limit = file_end_ / kPage * (uint64_t{header_.max_keys} + 1);
  bool found = LowerBound(path, current_key_, false);
  while (found && Compare(EntryKey(path.back()), current_key_) == 0) {
    if (EntryRecord(path.back()) == current_record_) return true;
    if (limit-- == 0) throw CorruptFile{};
    found = StepForward(path);
  }
  return false;
}

uint32_t NtxIndex::Next() {
  if (eof_ && current_record_ == 0) return 0;
  if (current_record_ == 0) return First();
  return WithRecovery([&] {
    CountStep();
    TreePath p = path_;
    bool found;
    if (p.empty()) {
      // The entry is sought again; when it is gone, the first entry after its key follows.
      found = Relocate(p) ? StepForward(p) : !p.empty();
    } else {
      found = StepForward(p);
    }
    return SetCurrent(p, found, true);
  });
}

uint32_t NtxIndex::Previous() {
  if (bof_ && current_record_ == 0) return 0;
  if (current_record_ == 0) return Last();
  return WithRecovery([&] {
    CountStep();
    TreePath p = path_;
    bool found;
    if (p.empty()) {
      if (Relocate(p) || !p.empty()) {
        found = StepBackward(p);
      } else {
        DescendRight(p, header_.root);
        found = SettleBackward(p);
      }
    } else {
      found = StepBackward(p);
    }
    return SetCurrent(p, found, false);
  });
}

uint32_t NtxIndex::Seek(std::string_view key, bool exact, bool near) {
  std::string search(format_.type == 'C' ? TrimSpaces(key) : key);
  DiskFile* locked = nullptr;
  if (table_.Protocol() == LockProtocol::ClipLock && file_.Shared()) {
    if (!file_.LockWithRetries(IndexFileLockRange(LockProtocol::ClipLock))) {
      throw ETableError(TableMessage("Can not Lock file %s", {file_.Path()}));
    }
    locked = &file_;
  }
  FileUnlock unlock{locked};
  steps_ = 1;
  return WithRecovery([&] {
    SyncHeader();
    TreePath p;
    bool found = LowerBound(p, search, false);
    bof_ = eof_ = false;
    if (found) {
      std::string_view k = EntryKey(p.back());
      bool match = CompareKeys(k, search) == 0 ||
                   (!exact && TrimSpaces(k).substr(0, search.size()) == search);
      if (match && InRange(k)) return SetCurrent(p, true, true);
      if (near) {
        SetCurrent(p, true, true);
        return uint32_t{0};
      }
    }
    return SetCurrent(p, false, true);
  });
}

bool NtxIndex::PositionOnRecord(uint32_t record) {
  KeyOfCurrent(scratch_key_);
  steps_ = 1;
  return WithRecovery([&] {
    SyncHeader();
    TreePath p;
    bool found = FindEntry(p, scratch_key_, record);
    bof_ = eof_ = false;
    return SetCurrent(p, found, true) != 0;
  });
}

uint64_t NtxIndex::KeyCount() {
  return WithRecovery([&] {
    SyncHeader();
    uint64_t limit = file_end_ / kPage * (uint64_t{header_.max_keys} + 1);
    TreePath p;
    DescendLeft(p, header_.root);
    bool found = SettleForward(p);
    uint64_t count = 0;
    while (found) {
      if (++count > limit) throw CorruptFile{};
      found = StepForward(p);
    }
    return count;
  });
}

void NtxIndex::KeyOfCurrent(std::string& out) { key_->EvaluateKey(format_, out); }

bool NtxIndex::ForHolds() { return for_ == nullptr || for_->EvaluateFilter(); }

// --- Updates -------------------------------------------------------------------------------------

void NtxIndex::Insert(std::string_view key, uint32_t record) {
  TreePath path;
  uint32_t offset = header_.root;
  for (;;) {
    CheckDescent(path, offset);
    auto page = ReadPage(offset);
    int lo = PageSlot(*page, key, true);  // after every equal key
    uint32_t child = page->child[static_cast<size_t>(lo)];
    path.push_back({std::move(page), lo});
    if (child == 0) break;
    offset = child;
  }
  if (header_.unique) {
    TreePath before = path;
    if (SettleBackward(before) && Compare(EntryKey(before.back()), key) == 0) return;
  }
  InsertAt(path, key, record);
}

void NtxIndex::InsertAt(TreePath& path, std::string_view key, uint32_t record) {
  std::string item_key(key);
  item_key.resize(header_.key_size, ' ');
  uint32_t item_child = 0, item_record = record;
  const int max = header_.max_keys;
  for (size_t level = path.size(); level-- > 0;) {
    Page& page = *path[level].page;
    page.InsertItem(path[level].pos, item_child, item_record, item_key);
    if (page.n <= max) {
      WritePage(page);
      return;
    }
    // Split: the first m - m div 2 items go to a new page, the last of them moving up as the
    // separator (its child becomes the new page's rightmost child); the rest stay.
    const int m = page.n;
    const int left_items = m - m / 2;
    const int sep = left_items - 1;
    auto left = NewPage(0);
    left->n = sep;
    left->child.assign(page.child.begin(), page.child.begin() + left_items);
    left->record.assign(page.record.begin(), page.record.begin() + left_items);
    left->keys = page.keys.substr(0, static_cast<size_t>(left_items) * header_.key_size);
    item_record = page.record[static_cast<size_t>(sep)];
    item_key = std::string(page.Key(sep));
    page.child.erase(page.child.begin(), page.child.begin() + left_items);
    page.record.erase(page.record.begin(), page.record.begin() + left_items);
    page.keys.erase(0, static_cast<size_t>(left_items) * header_.key_size);
    page.n = m - left_items;
    if (level == 0) {
      // The root keeps its offset: both halves move to new pages at the end of the file.
      left->offset = AppendPageOffset();
      auto right = std::make_shared<Page>(page);
      right->offset = AppendPageOffset();
      WritePage(*left);
      WritePage(*right);
      page.n = 1;
      page.child = {left->offset, right->offset};
      page.record = {item_record, 0};
      page.keys = item_key + std::string(header_.key_size, ' ');
      WritePage(page);
      return;
    }
    left->offset = AppendPageOffset();
    WritePage(*left);
    WritePage(page);
    item_child = left->offset;
  }
}

void NtxIndex::DeleteAt(TreePath& path) {
  for (;;) {
    Frame& top = path.back();
    uint32_t child = top.page->child[static_cast<size_t>(top.pos)];
    if (child != 0) {
      // An inner entry takes the place of the entry just before it, from its left subtree.
      TreePath before = path;
      if (StepBackward(before) && before.size() > path.size()) {
        top.page->record[static_cast<size_t>(top.pos)] = EntryRecord(before.back());
        top.page->SetKey(top.pos, EntryKey(before.back()));
        WritePage(*top.page);
        path = std::move(before);
        continue;
      }
      // The left subtree holds no entries: it goes with the slot.
    }
    RemoveSlot(path, path.size() - 1);
    return;
  }
}

void NtxIndex::RemoveSlot(TreePath& path, size_t level) {
  path[level].page->EraseItem(path[level].pos);
  // A page left without keys and children is unlinked and abandoned; pages are never merged.
  // Inner pages never keep a zero child pointer (readers take a page whose first child is 0 for
  // a leaf), so the parent gives up the pointer together with a neighbouring key, and that key
  // goes back into the tree where it stood in the order.
  size_t lvl = level;
  while (lvl > 0 && path[lvl].page->Empty()) {
    Frame& parent = path[lvl - 1];
    Page& p = *parent.page;
    const int i = parent.pos;
    if (p.n == 0) {  // its only child went: the parent is empty as well
      p.child[0] = 0;
      --lvl;
      continue;
    }
    TreePath ins(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(lvl));
    uint32_t record;
    std::string key;
    if (i < p.n) {
      // The key after the emptied child becomes the first entry of the subtree that follows.
      record = p.record[static_cast<size_t>(i)];
      key = std::string(p.Key(i));
      p.EraseItem(i);
      WritePage(p);
      ins.back().pos = i;
      DescendLeft(ins, p.child[static_cast<size_t>(i)]);
    } else {
      // The rightmost child went: the last key becomes the last entry of the child before it.
      const int n = p.n;
      record = p.record[static_cast<size_t>(n - 1)];
      key = std::string(p.Key(n - 1));
      p.child[static_cast<size_t>(n)] = p.child[static_cast<size_t>(n - 1)];
      p.EraseItem(n - 1);
      WritePage(p);
      ins.back().pos = p.n;
      DescendRight(ins, p.child[static_cast<size_t>(p.n)]);
    }
    InsertAt(ins, key, record);
    if (p.n == 0 && lvl >= 2) {
      // Below the root no page stays without keys: its single child takes its place in the
      // page above, and the page is abandoned.
      Frame& above = path[lvl - 2];
      above.page->child[static_cast<size_t>(above.pos)] = p.child[0];
      WritePage(*above.page);
    }
    return;
  }
  WritePage(*path[lvl].page);
}

void NtxIndex::RecordAppended(DbfTable& table, uint32_t record) {
  (void)table;
  try {
    SyncHeader();
    path_.clear();
    steps_ = 0;
    if (ForHolds()) {
      KeyOfCurrent(scratch_key_);
      Insert(scratch_key_, record);
    }
    BumpCounter();
  } catch (const CorruptFile&) {
    path_.clear();
    DropCache();
    Corrupted();
  } catch (...) {
    // An update cut short leaves changed pages in memory that may not be in the file.
    path_.clear();
    DropCache();
    throw;
  }
}

void NtxIndex::RecordWritten(DbfTable& table, uint32_t record) {
  if (!table.RecordChanged() && for_ == nullptr) return;
  try {
    SyncHeader();
    path_.clear();
    steps_ = 0;
    KeyOfCurrent(scratch_key_);
    bool holds = ForHolds();
    key_->EvaluateKey(format_, scratch_old_key_, &old_source_);
    TreePath path;
    if (scratch_key_ != scratch_old_key_ || !holds) {
      if (FindEntry(path, scratch_old_key_, record)) DeleteAt(path);
      if (holds) Insert(scratch_key_, record);
    } else if (!FindEntry(path, scratch_old_key_, record)) {
      Insert(scratch_key_, record);
    }
    BumpCounter();
  } catch (const CorruptFile&) {
    path_.clear();
    DropCache();
    Corrupted();
  } catch (...) {
    // An update cut short leaves changed pages in memory that may not be in the file.
    path_.clear();
    DropCache();
    throw;
  }
}

bool NtxIndex::TakePagesWritten() {
  const bool written = pages_written_;
  pages_written_ = false;
  return written;
}

void NtxIndex::Flush() {
  path_.clear();
  pages_written_ = false;
  if (file_.Writable() && !file_.File().Sync()) {
    throw ETableError(TableMessage("Error on Flush for file %s", {file_.Path()}));
  }
}

// --- Build ---------------------------------------------------------------------------------------

void NtxIndex::Rebuild(DbfTable& table) {
  // Other programs wait on the index-file lock, which the whole-file range covers, so none of
  // them reads or writes the tree while it is replaced.
  if (!file_.LockWithRetries(WholeFileLockRange())) {
    throw ETableError(TableMessage("Can not Lock file %s", {file_.Path()}));
  }
  FileUnlock unlock{&file_};
  path_.clear();
  DropCache();
  current_record_ = 0;
  current_key_.clear();
  bof_ = eof_ = true;
  int64_t size = file_.File().Size();
  if (size < 0) throw ETableError(TableMessage("Error on Read of file %s", {file_.Path()}));
  // Readers keep pages as long as the change counter stays what they saw, so the rebuilt file
  // never ends on the counter it had.
  uint8_t old[4];
  const bool existed = size > 0;
  const bool had_counter = size >= 4 && file_.File().ReadAt(0, old, 4) == 4;
  header_.counter = had_counter ? NextCounter(static_cast<uint16_t>(Get16(old + 2))) : 1;
  header_.root = kPage;
  // An existing file reads as an empty index (header and empty root) until the new tree is
  // complete; a new file gets its pages from the first block on.
  if (!file_.File().Truncate(existed ? 2 * kPage : 0)) {
    throw ETableError(TableMessage("Error in Truncate of file %s", {file_.Path()}));
  }
  WriteNewHeader(file_, header_);
  file_end_ = kPage;
  if (existed) {
    WritePage(*NewPage(kPage));
    file_end_ = 2 * kPage;
  }
  header_block_.assign(kPage, 0);
  if (file_.File().ReadAt(0, header_block_.data(), kPage) != int64_t{kPage}) {
    throw ETableError(TableMessage("Error on Read of file %s", {file_.Path()}));
  }
  Build(table, existed);
}

void NtxIndex::Build(DbfTable& table, bool bump_counter) {
  // Every record in physical order through the read-ahead buffer, deleted ones included.
  if (table.Shared()) table.RefreshHeader();
  const uint32_t total = table.RecordCount();
  KeySorter sorter(header_.key_size, header_.descending);
  sorter.Reserve(total);
  {
    const bool old_read_ahead = table.ReadAhead();
    struct Restore {
      DbfTable& t;
      bool on;
      ~Restore() { t.SetReadAhead(on); }
    } restore{table, old_read_ahead};
    table.SetReadAhead(true);
    std::string key;
    // Keys come straight from the read-ahead buffer: the records are not copied into the
    // table's buffer one by one; the last one read is made current at the end.
    struct Unpoint {
      TableRecordSource& source;
      ~Unpoint() { source.Point(nullptr, 0); }
    } unpoint{current_source_};
    auto scan = [&](uint32_t from, uint32_t to) {
      for (uint32_t n = from; n <= to; ++n) {
        current_source_.Point(table.ReadAheadRecord(n), n);
        table.ReportStatus(1, static_cast<int>(n), 0);
        if (!ForHolds()) continue;
        KeyOfCurrent(key);
        sorter.Add(key, n);
      }
      current_source_.Point(nullptr, 0);
      if (to >= from) table.ReadRecord(to);
    };
    if (total > 0) table.ReportStatus(-1, 1, static_cast<int>(total));
    scan(1, total);
    if (table.Shared()) {
      // Records other programs appended during the scan: read under the append lock, which
      // every appender holds while it adds a record.
      bool locked = false;
      for (int attempt = 0; !locked && attempt < DiskFile::kRetryAttempts; ++attempt) {
        if (attempt > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(DiskFile::kRetryPauseMs));
        }
        locked = table.LockHeader();
      }
      if (!locked) throw ETableError(TableMessage("Can not Lock file %s", {table.Path()}));
      struct HeaderUnlock {
        DbfTable& t;
        ~HeaderUnlock() {
          try {
            t.Unlock();
          } catch (...) {
          }
        }
      } header_unlock{table};
      table.RefreshHeader();
      scan(total + 1, table.RecordCount());
    }
    if (total > 0) table.ReportStatus(0, 0, 0);
  }
  sorter.Sort();
  // A unique index holds each key once: the entry of the lowest record number.
  if (header_.unique) sorter.DropEqualKeys();

  const size_t count = sorter.Size();
  if (count == 0) {
    // The root stays the empty page at the first block.
    if (file_end_ <= kPage) WritePage(*NewPage(AppendPageOffset()));
    return;
  }

  // Lay the tree out bottom-up with page fill F = ceil(N / (N div M + 1)): a page that holds F
  // items closes with the next one, which goes up a level with the page as its child.
  const size_t max = header_.max_keys;
  size_t fill = (count + count / max) / (count / max + 1);
  // Two entries in pages of two (key size 240) give F = 1, which leaves nothing to close a page
  // early with: they share one leaf.
  if (fill < 2 && count >= 2) fill = 2;
  // The items each level receives: all entries on the leaf level, one per closed page above.
  // A level whose items would end exactly on a closure would be left with an empty last leaf
  // or an inner page without keys; it closes its last page one item early instead.
  std::vector<size_t> stream{count};
  while (stream.back() > fill) stream.push_back(stream.back() / (fill + 1));
  auto closes_early = [&](size_t level, size_t item) {
    size_t s = level < stream.size() ? stream[level] : 0;
    return s > fill && s % (fill + 1) == 0 && item + 2 == s;
  };
  struct Item {
    uint32_t child, record;
    std::string_view key;
  };
  std::vector<std::vector<Item>> levels(1);
  std::vector<size_t> received(1, 0);
  // Pages go out in file order, so they are staged and written 64 at a time.
  const uint32_t max_keys = header_.max_keys, item_size = header_.item_size;
  const size_t key_size = header_.key_size;
  uint32_t next_offset = AppendPageOffset();
  std::vector<uint8_t> staged;
  auto flush_staged = [&] {
    if (staged.empty()) return;
    uint64_t at = next_offset - staged.size();
    pages_written_ = true;
    if (!file_.File().WriteAt(at, staged.data(), staged.size())) {
      throw ETableError(TableMessage("Error writing to %s", {file_.Path()}));
    }
    staged.clear();
  };
  auto write = [&](const std::vector<Item>& items, int n, bool leaf) {
    size_t base = staged.size();
    staged.resize(base + kPage, 0);
    uint8_t* b = &staged[base];
    Put16(b, static_cast<uint32_t>(n));
    for (uint32_t i = 0; i <= max_keys; ++i) {
      uint32_t at = 2 * max_keys + 4 + i * item_size;
      Put16(b + 2 + 2 * i, at);
      if (i > static_cast<uint32_t>(n) || i >= items.size()) continue;
      const Item& it = items[i];
      if (i == static_cast<uint32_t>(n)) {
        // The rightmost slot: only the child pointer (none in a leaf).
        if (!leaf) Put32(b + at, it.child);
        continue;
      }
      Put32(b + at, it.child);
      Put32(b + at + 4, it.record);
      std::memcpy(b + at + 8, it.key.data(), key_size);
    }
    uint32_t offset = next_offset;
    next_offset += kPage;
    if (staged.size() >= 64 * kPage) flush_staged();
    return offset;
  };
  auto add = [&](Item item) {
    for (size_t level = 0;; ++level) {
      if (level == levels.size()) {
        levels.emplace_back();
        received.push_back(0);
      }
      std::vector<Item>& page = levels[level];
      size_t at = received[level]++;
      page.push_back(item);
      if (page.size() <= fill && !closes_early(level, at)) return;
      // The arriving item's child closes the page, the item itself moves up.
      item.child = write(page, static_cast<int>(page.size()) - 1, level == 0);
      page.clear();
    }
  };
  table.ReportStatus(-1, 2, static_cast<int>(count));
  for (size_t i = 0; i < count; ++i) {
    add(Item{0, sorter.Record(i), sorter.Key(i)});
    table.ReportStatus(2, static_cast<int>(i + 1), 0);
  }
  // From the leaves up, each level's last page: above the leaves its last item is the rightmost
  // child slot; it goes up as the next level's last item, the page written being its child.
  uint32_t root = 0;
  for (size_t level = 0; level < levels.size(); ++level) {
    std::vector<Item>& page = levels[level];
    int n = static_cast<int>(page.size()) - (level == 0 ? 0 : 1);
    root = write(page, n, level == 0);
    if (level + 1 < levels.size()) {
      Item up = page.empty() ? Item{0, 0, {}} : page.back();
      up.child = root;
      levels[level + 1].push_back(up);
    }
  }
  flush_staged();
  file_end_ = next_offset;
  table.ReportStatus(0, 0, 0);
  header_.root = root;
  if (bump_counter) header_.counter = NextCounter(header_.counter);
  WriteHeader();
}

}  // namespace kelvane
