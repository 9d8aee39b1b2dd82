#include <string>

#include "dbf/ntxindex.h"
#include "dbf/ntxpage.h"
#include "dbf/tableerror.h"

namespace kelvane {

using ntx_detail::kPage;

namespace {

// Marks the file's size as read by SyncHeader as holding for one update, when the index-file
// lock is held (shared handle), and not a moment after.
struct SizeHeld {
  bool& held;
  SizeHeld(bool& flag, const DiskFile& file) : held(flag) {
    held = file.Shared() && file.LockCount() > 0;
  }
  ~SizeHeld() { held = false; }
  SizeHeld(const SizeHeld&) = delete;
  SizeHeld& operator=(const SizeHeld&) = delete;
};

}  // namespace

// --- Updates -------------------------------------------------------------------------------------

void NtxIndex::Insert(std::string_view key, uint32_t record) {
  // A new entry goes after every equal key (a unique index then finds its twin just before).
  // Appended records have the highest numbers, so a run of equal keys that a build laid out by
  // record number stays so, and FindEntry finds an entry in it by one descent.
  TreePath& path = walk_;
  Descend(path, key, UINT32_MAX, true);
  if (header_.unique) {
    TreePath before = path;
    if (SettleBackward(before) && Compare(EntryKey(before.back()), key) == 0) return;
  }
  InsertAt(path, key, record);
}

void NtxIndex::InsertAt(TreePath& path, std::string_view key, uint32_t record) {
  std::string& item_key = insert_key_;
  item_key.assign(key);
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
    item_key.assign(page.Key(sep));
    page.child.erase(page.child.begin(), page.child.begin() + left_items);
    page.record.erase(page.record.begin(), page.record.begin() + left_items);
    page.keys.erase(0, static_cast<size_t>(left_items) * header_.key_size);
    page.n = m - left_items;
    if (level == 0) {
      // The root keeps its offset: both halves move to new pages at the end of the file.
      left->offset = AppendPageOffset();
      auto right = Page::Make(page);
      right->offset = AppendPageOffset();
      WritePage(*left);
      WritePage(*right);
      page.n = 1;
      page.child = {left->offset, right->offset};
      page.record = {item_record, 0};
      page.keys.assign(item_key).append(header_.key_size, ' ');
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
    SizeHeld size_held(size_held_, file_);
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
    SizeHeld size_held(size_held_, file_);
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

}  // namespace kelvane
