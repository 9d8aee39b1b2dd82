#include <chrono>
#include <cstring>
#include <thread>

#include "dbf/keysorter.h"
#include "dbf/ntxindex.h"
#include "dbf/ntxpage.h"
#include "dbf/tableerror.h"
#include "platform/byteorder.h"

namespace kelvane {

using ntx_detail::FileUnlock;
using ntx_detail::kPage;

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
  // The file is cut below: asked now, with its locks held, whether a program that the
  // share-mode locks do not show has it open.
  if (size > 0) RequireNotOpenElsewhere(file_.Path());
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
    // The key is written into its slot where its format has the stored size (always, but for
    // a file whose header gives another size than the expression).
    const bool direct = format_.size == header_.key_size;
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
        if (direct) {
          key_->EvaluateKey(format_, sorter.AddSlot(n));
        } else {
          KeyOfCurrent(key);
          sorter.Add(key, n);
        }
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
