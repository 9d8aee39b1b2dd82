#pragma once
// One open NTX index file: a B-tree of 1024-byte pages over keys computed from an xBase key
// expression. The POS terminals read and update the same files, so the layout below is binding.
//
// File: 1024-byte blocks; block 0 is the header, every other block a page. Offsets are byte
// offsets of blocks. New pages are always appended at the end; pages that fall out of use are
// abandoned, never reused.
//
// Header (block 0, little-endian, everything not listed zero):
//   0    2   signature: 6, or 7 when a FOR condition is stored
//   2    2   change counter, +1 on every update (0x7FFF is followed by 1)
//   4    4   offset of the root page
//   8    4   0 (no list of free pages)
//   12   2   item size = key size + 8
//   14   2   key size (1..240)
//   16   2   key decimals (N keys)
//   18   2   maximum keys per page: 2h with h = (1020 div (key size + 10) - 1) div 2
//   20   2   half of that maximum (h)
//   22   256 key expression, zero-terminated
//   278  1   unique flag
//   279  1   descending flag
//   280  1   the descending flag where Clipper-compatible programs keep it: both bytes are
//            written, and either one set reads as descending
//   282  742 FOR condition, zero-terminated (signature 7 only)
//
// Page: 0 the key count n (16-bit); 2.. a table of maximum + 1 item offsets inside the page
// (written in order: slot i at 2 x maximum + 4 + i x item size); each item is a 4-byte child
// page offset, a 4-byte record number and the key padded with spaces. Slots 0..n-1 carry keys;
// slot n carries only the child pointer to the keys greater than all keys of the page. The
// order is the in-order walk: child 0, key 0, child 1, ..., key n-1, child n. A child pointer of
// 0 is an empty subtree: every pointer of a leaf is 0, and the engine never leaves a 0 in an
// inner page (other readers take a page whose first child is 0 for a leaf). Only the root may
// hold no key: a build fills the last pages of every level so, and a delete that would leave an
// inner page with no key and a single child puts the child in the page's place.
//
// Keys compare as unsigned bytes after trailing spaces are removed, a prefix sorting before the
// longer key; descending inverts the comparison. A new entry goes after all equal keys; a seek
// finds the first of them. A build orders equal keys by record number, and appends keep that
// order, so the entry of a given record is first looked for by one descent on (key, record);
// where a run of equal keys stands in another order (a key changed to one that other records
// had, or a file another program wrote) and that descent misses, the lookup walks the run.
//
// Other programs change the file at any time under the index-file lock. Before every walk or
// update the header is read again; when its change counter, root or the file's size differs
// from what this handle saw last, every cached page and the current path are dropped (an append
// or rewrite has that header read and size check made right after the index lock, in one batch
// with the other indexes' of the table: dbf/index_io.h). Pages read
// while the index-file lock was held (or with the file open exclusively) are kept across
// operations, so a seek on an unchanged index costs the lock, one header read and walks through
// pages in memory; pages read without the lock serve only the operation that read them. Pages
// are written through at once; nothing is written from a cache. A file that does not hold together
// (sizes that do not fit a page, offsets outside a page or the file, a cycle, an entry of record 0,
// a walk longer than the file has room for entries) raises "Index file %s is corrupted".
//
// Not thread-safe: used by one thread at a time, like its table.
//
// The code: ntxindex.cc (opening, walks, navigation), ntxpages.cc (header and kept pages),
// ntxupdate.cc (inserts, deletes, the table hooks), ntxbuild.cc (building from the table).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/dbftable.h"
#include "dbf/diskfile.h"
#include "dbf/expr.h"
#include "dbf/index_io.h"
#include "dbf/indexhook.h"
#include "dbf/table_record_source.h"

namespace kelvane {

class NtxIndex : public IndexHook {
 public:
  static constexpr uint32_t kPageSize = 1024;
  static constexpr int kMaxKeySize = 240;
  static constexpr int kMaxDepth = 64;  // no real tree comes near; deeper means a cycle
  // Pages kept in memory per index (about 1.1 KB each); when full, the leaves are dropped.
  static constexpr size_t kCachePages = 32768;

  struct Header {
    uint16_t signature = 6;
    uint16_t counter = 1;
    uint32_t root = kPageSize;
    uint16_t item_size = 0;
    uint16_t key_size = 0;
    uint16_t decimals = 0;
    uint16_t max_keys = 0;
    uint16_t half = 0;
    std::string expression;
    bool unique = false;
    bool descending = false;
    std::string for_condition;
  };

  // The maximum keys per page for a key size (2h, h = (1020 div (size + 10) - 1) div 2).
  static int MaxKeysFor(int key_size);
  // The counter that follows `counter` (0x7FFF is followed by 1).
  static uint16_t NextCounter(uint16_t counter);
  // The file of index `name` of `table`: ".ntx" added without extension, the table's folder
  // when the name has none; an existing file's name is matched without regard to case.
  static std::string PathFor(const DbfTable& table, std::string_view name);
  // NTX key order of two stored or search keys (trailing spaces ignored, prefix first),
  // ascending: <0, 0, >0.
  static int CompareKeys(std::string_view a, std::string_view b);
  // Parses and checks a header block; nullopt when it cannot be a usable NTX header.
  static std::optional<Header> ParseHeader(const uint8_t* block, uint64_t file_size);

  // Opens an existing index file of `table` with the table's switches. Raises "File %s could
  // not be found", "Index file %s is corrupted", or expression errors of the key and FOR texts.
  // `alone`: opened exclusively whatever the table's switches, for a Rebuild in place (see
  // Create); ESharingViolation when another program has it open.
  static std::unique_ptr<NtxIndex> Open(DbfTable& table, std::string_view name,
                                        bool alone = false);
  // Creates the file, or takes an existing one (which other programs may have open: it is
  // never deleted or created anew) and builds it again in place as Rebuild does; returns it
  // opened with the table's switches. The key type and size come from evaluating the key once
  // on the table's current record. The table's position is left wherever the build's read
  // ended. A unique index gets one entry per key, of the lowest record number.
  static std::unique_ptr<NtxIndex> Create(DbfTable& table, std::string_view name,
                                          std::string_view key_expression, bool unique,
                                          bool descending, std::string_view for_condition = {});

  ~NtxIndex() override;
  NtxIndex(const NtxIndex&) = delete;
  NtxIndex& operator=(const NtxIndex&) = delete;

  // --- Description --------------------------------------------------------------------------

  // The order's name: the file name without folder and extension.
  const std::string& Name() const { return name_; }
  const std::string& Path() const { return file_.Path(); }
  const Header& HeaderValues() const { return header_; }
  const std::string& KeyExpression() const { return header_.expression; }
  const std::string& ForCondition() const { return header_.for_condition; }
  bool HasForCondition() const { return for_ != nullptr; }
  bool Unique() const { return header_.unique; }
  bool Descending() const { return header_.descending; }
  int KeySize() const { return header_.key_size; }
  char KeyType() const { return format_.type; }
  int MaxKeys() const { return header_.max_keys; }
  // The change counter as this handle last read or wrote it.
  uint16_t ChangeCounter() const { return header_.counter; }
  // The names of the fields the key uses, each followed by ";".
  std::string KeyFields() const { return key_->FieldList(); }

  // Order comparison of two keys (CompareKeys, inverted when descending).
  int Compare(std::string_view a, std::string_view b) const;
  // The key of the table's current record buffer, encoded for a page.
  void KeyOfCurrent(std::string& out);
  // Whether the table's current record satisfies the FOR condition (true without one).
  bool ForHolds();

  // --- Navigation (record number, or 0 with BOF / EOF set) ------------------------------------

  uint32_t First();
  uint32_t Last();
  uint32_t Next();
  uint32_t Previous();
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  // The current entry's record and key (0 / empty when there is none).
  uint32_t CurrentRecord() const { return current_record_; }
  const std::string& CurrentKey() const { return current_key_; }

  // Positions on the first entry whose key is not smaller than `key` (C keys: trailing spaces
  // of the search text removed). Exact: found when that entry's key equals the search key;
  // otherwise also when the search key is a prefix of it. Returns the record, or 0: then the
  // order is at EOF, or with `near` on the first entry after the search key. With ClipLock the
  // index file is locked around the search.
  uint32_t Seek(std::string_view key, bool exact = true, bool near = false);
  // Makes the entry of `record` current, looked up by the key of the table's current record
  // buffer (which must hold that record). False (and EOF) when the record has no entry.
  bool PositionOnRecord(uint32_t record);

  // An optional key range that restricts the order: keys not before `low` and not after `high`
  // (a key that begins with `high` counts as inside). Empty texts mean no bound.
  void SetRange(std::string_view low, std::string_view high);
  void ClearRange() { range_low_.clear(), range_high_.clear(); }
  bool HasRange() const { return !range_low_.empty() || !range_high_.empty(); }
  bool InRange(std::string_view key) const;

  // Number of entries, walking the order.
  uint64_t KeyCount();
  // Forgets the current path (kept pages); the next step seeks the current entry again.
  void DropPath();

  // --- Table hooks ----------------------------------------------------------------------------

  DiskFile& File() override { return file_; }
  void RecordAppended(DbfTable& table, uint32_t record) override;
  void RecordWritten(DbfTable& table, uint32_t record) override;
  // Adds the reads of the SyncHeader that starts the update: the header block and a probe of
  // the file's size (one byte just before the end this handle expects, which is there, and one
  // at that end, which is not, exactly when the size is still that); shared handles only.
  void PrepareUpdate(DbfTable& table, IndexIo& io, bool rewrite) override;
  // Takes the whole-file lock, empties the file to header + empty root and builds it again from
  // the table. The lock is held through the build, so no other program reads or writes a tree
  // that is being replaced; the file ends on a change counter other than the one it had, so
  // readers drop the pages they kept. Records appended while the table was read are taken in
  // afterwards under the table's header (append) lock.
  void Rebuild(DbfTable& table) override;
  void Flush() override;
  bool TakePagesWritten() override;

 private:
  struct Page;
  struct Frame {
    std::shared_ptr<Page> page;
    int pos = 0;
  };
  using TreePath = std::vector<Frame>;
  struct CorruptFile {};  // raised inside, turned into "Index file %s is corrupted"

  NtxIndex(DbfTable& table, std::string name);
  void ReadHeaderAtOpen();
  void CompileExpressions();
  static void WriteNewHeader(DiskFile& file, const Header& h);
  // Fills the file, holding its header and (for an existing file) an empty root, from the
  // table; `bump_counter` ends on a counter after the one of that header.
  void Build(DbfTable& table, bool bump_counter);
  [[noreturn]] void Corrupted() const;

  // Header and pages.
  bool SyncHeader();  // true when another program changed the index since it was last seen
  void DropCache();
  void WriteHeader();
  void BumpCounter();
  std::shared_ptr<Page> ReadPage(uint32_t offset);
  void WritePage(const Page& page);
  uint32_t AppendPageOffset();
  std::shared_ptr<Page> NewPage(uint32_t offset);

  // Walks.
  void DescendLeft(TreePath& path, uint32_t offset);
  void DescendRight(TreePath& path, uint32_t offset);
  static bool SettleForward(TreePath& path);
  static bool SettleBackward(TreePath& path);
  bool StepForward(TreePath& path);
  bool StepBackward(TreePath& path);
  // Entries compare by key, equal keys by record number; record 0 stands before every entry of
  // its key, UINT32_MAX after them.
  // The slot of `page` where the walk for (key, record) goes on: the first entry >= it (upper:
  // > it).
  int PageSlot(const Page& page, std::string_view key, uint32_t record, bool upper) const;
  // The path from the root down to the leaf gap where (key, record) goes (upper: after an equal
  // entry).
  void Descend(TreePath& path, std::string_view key, uint32_t record, bool upper);
  // First entry >= (key, record); false at the end.
  bool LowerBound(TreePath& path, std::string_view key, uint32_t record = 0);
  // The entry of `record` under `key`; when there is none, false with the path on the first
  // entry after the key (empty at the end).
  bool FindEntry(TreePath& path, std::string_view key, uint32_t record);
  std::string_view EntryKey(const Frame& f) const;
  uint32_t EntryRecord(const Frame& f) const;
  void CheckDescent(const TreePath& path, uint32_t child) const;

  // Updates (the file is locked).
  void Insert(std::string_view key, uint32_t record);
  // Inserts at the gap the path ends on and splits upwards.
  void InsertAt(TreePath& path, std::string_view key, uint32_t record);
  void DeleteAt(TreePath& path);
  void RemoveSlot(TreePath& path, size_t level);

  // Positioning.
  // Takes the path over (leaving `path` with the previous one) when it lands on an entry.
  uint32_t SetCurrent(TreePath& path, bool found, bool forward);
  // Before one step of Next / Previous: re-reads the header and counts the step.
  void CountStep();
  bool Relocate(TreePath& path);  // finds the current entry again; false when it is gone
  template <typename Op>
  auto WithRecovery(Op op) -> decltype(op());

  DbfTable& table_;
  std::string name_;
  DiskFile file_;
  Header header_;
  std::vector<uint8_t> header_block_;  // block 0 as last read or written
  uint64_t file_end_ = 0;              // end of the last whole page, as last seen
  int64_t synced_size_ = -1;           // the file's size as SyncHeader last read it
  // During one update under the index-file lock: nobody else extends the file, so synced_size_
  // is still its size apart from the pages this update appended (which file_end_ counts).
  bool size_held_ = false;
  // The reads PrepareUpdate added to a batch, for the SyncHeader of that batch's update: the
  // header block into sync_block_, and the size check.
  HeaderReads sync_reads_;
  uint8_t sync_block_[kPageSize];
  TableRecordSource current_source_;
  TableRecordSource old_source_;
  std::unique_ptr<ExprEvaluator> key_;
  std::unique_ptr<ExprEvaluator> for_;
  ExprKeyFormat format_;

  // Pages by offset: an open-addressing table (offsets are never 0, which marks a free slot)
  // with the list of its used slots, so a lookup costs one probe in the common case and emptying
  // it costs the pages it holds, not its size.
  class PageCache {
   public:
    // The page at `offset`, or null.
    const std::shared_ptr<Page>* Find(uint32_t offset) const;
    // REQUIRES: no page at `offset` yet.
    void Insert(uint32_t offset, std::shared_ptr<Page> page);
    void Clear();
    size_t Size() const { return used_.size(); }
    // Keeps only the pages for which `keep` is true.
    template <typename Keep>
    void Retain(Keep keep);

   private:
    struct Slot {
      uint32_t offset = 0;
      std::shared_ptr<Page> page;
    };
    size_t Home(uint32_t offset) const;
    void Grow();
    std::vector<Slot> slots_;     // a power of two in size, at most half used
    std::vector<uint32_t> used_;  // indexes of the used slots
  };

  // Pages by offset, as they are in the file while the header stays as last seen. Pages of the
  // current path and of an update are these very objects: changes are written through.
  PageCache cache_;
  // Everything in the cache was read under the index-file lock (or the file is exclusive).
  bool cache_trusted_ = true;
  TreePath path_;  // the pages from the root to the current entry; empty when dropped
  TreePath walk_;  // the path of a seek or an update, kept for its room
  std::string current_key_;
  uint32_t current_record_ = 0;
  bool bof_ = true, eof_ = true;
  // Pages or header fields other than the change counter written since the last flush.
  bool pages_written_ = false;
  uint64_t steps_ = 0;  // entries a walk passed since it was positioned or the tree changed
  std::string range_low_, range_high_;
  std::string scratch_key_, scratch_old_key_, insert_key_;
};

}  // namespace kelvane
