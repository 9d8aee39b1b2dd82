#include "dbf/ntxindex.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "dbf/keysorter.h"
#include "dbf/ntxpage.h"
#include "dbf/tableerror.h"
#include "platform/byteorder.h"
#include "platform/filenames.h"
#include "platform/osfile.h"
#include "platform/strutil.h"

namespace kelvane {

using ntx_detail::kPage;

namespace {

using ntx_detail::FileUnlock;

constexpr size_t kExpressionBytes = 256;  // bytes 22..277
constexpr size_t kForOffset = 282;
constexpr size_t kForBytes = kPage - kForOffset;

std::string_view TrimSpaces(std::string_view s) {
  // Stored keys are padded with spaces to the key size: whole words of them go first.
  constexpr uint64_t kBlanks = 0x2020202020202020ull;
  size_t n = s.size();
  for (uint64_t word; n >= 8; n -= 8) {
    std::memcpy(&word, s.data() + n - 8, 8);
    if (word != kBlanks) break;
  }
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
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

}  // namespace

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

std::unique_ptr<NtxIndex> NtxIndex::Open(DbfTable& table, std::string_view name, bool alone) {
  std::string path = PathFor(table, name);
  if (!FileExistsCi(path)) {
    throw ETableError(TableMessage("File %s could not be found", {path}));
  }
  std::unique_ptr<NtxIndex> index(new NtxIndex(table, BaseFileName(path)));
  index->file_.Open(path, table.Shared() && !alone, table.Writable());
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
      // The old file is rebuilt in place, never deleted or created anew beneath anyone, and only
      // while nobody else has it open: it is opened exclusively (share mode, and no terminal on
      // a Samba share holding it either), else the file is in use and is left as it is. A
      // program with the index open inserts the keys of its own appends, which it may do after
      // their records are written and after the build has read them: building beside it would
      // put those keys in twice. Nobody else holding the index, the build takes every record
      // the table has by its end, since no other program will add their keys.
      index->file_.Open(path, false, true);
      // A terminal on a Samba share shows no open here, only its locks: the index lock is asked
      // of the system too (the whole-file range covers it), with the retries of the index lock,
      // and held until the file is closed.
      const LockRange whole = WholeFileLockRange();
      bool locked = false;
      for (int attempt = 0; !locked && attempt < DiskFile::kRetryAttempts; ++attempt) {
        if (attempt > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(DiskFile::kRetryPauseMs));
        }
        locked = index->file_.File().TryLock(whole.offset, whole.length, true);
      }
      if (!locked) throw ETableError(TableMessage("Can not Lock file %s", {path}));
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

int NtxIndex::PageSlot(const Page& page, std::string_view key, uint32_t record, bool upper) const {
  int lo = 0, hi = page.n;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    int r = Compare(page.Key(mid), key);
    if (r == 0) {
      const uint32_t at = page.record[static_cast<size_t>(mid)];
      r = at < record ? -1 : at > record ? 1 : 0;
    }
    if (upper ? r <= 0 : r < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void NtxIndex::Descend(TreePath& path, std::string_view key, uint32_t record, bool upper) {
  path.clear();
  uint32_t offset = header_.root;
  for (;;) {
    CheckDescent(path, offset);
    auto page = ReadPage(offset);
    int lo = PageSlot(*page, key, record, upper);
    uint32_t child = page->child[static_cast<size_t>(lo)];
    path.push_back({std::move(page), lo});
    if (child == 0) return;
    offset = child;
  }
}

bool NtxIndex::LowerBound(TreePath& path, std::string_view key, uint32_t record) {
  Descend(path, key, record, false);
  return SettleForward(path);
}

bool NtxIndex::FindEntry(TreePath& path, std::string_view key, uint32_t record) {
  // Equal keys mostly stand by record number (a build lays them out so, appends keep it), so one
  // descent on (key, record) lands on the entry.
  if (LowerBound(path, key, record) && EntryRecord(path.back()) == record &&
      Compare(EntryKey(path.back()), key) == 0) {
    return true;
  }
  // A run in another order (a key changed to one other records had, or a file another program
  // wrote): the entry is looked for among all equal keys.
  uint64_t limit = file_end_ / kPage * (uint64_t{header_.max_keys} + 1);
  bool found = LowerBound(path, key);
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

uint32_t NtxIndex::SetCurrent(TreePath& path, bool found, bool forward) {
  if (found && InRange(EntryKey(path.back()))) {
    current_key_.assign(EntryKey(path.back()));
    current_record_ = EntryRecord(path.back());
    path_.swap(path);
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
      found = LowerBound(p, range_low_);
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
      found = LowerBound(p, range_high_);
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

bool NtxIndex::Relocate(TreePath& path) { return FindEntry(path, current_key_, current_record_); }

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
    TreePath& p = walk_;
    bool found = LowerBound(p, search);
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

}  // namespace kelvane
