/*
 * Runs the table check and then one check per index, gathering text lines and a fault count in a
 * single Report. DbfTable supplies the layout and the decoded records, while a second, raw OsFile
 * handle reads the header bytes and index pages, so damage is seen as it stands in the file. An
 * index is first walked page by page into a flat list of entries; that list is tested for order
 * and then matched against the table's records. Both checks move the table's current record.
 */
#include "dbf/dbcheck.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <map>
#include <set>

#include "dbf/dbftable.h"
#include "dbf/ntxindex.h"
#include "platform/byteorder.h"
#include "platform/osfile.h"
#include "platform/strutil.h"

namespace kelvane {

namespace {

constexpr uint32_t kPage = NtxIndex::kPageSize;

// Adds the line and raises the count together. The TABLE and INDEX summary lines are pushed
// directly, so they do not make a report unsound.
void Fault(DbCheck::Report& r, const std::string& where, const std::string& what) {
  r.lines.push_back("FAULT " + where + ": " + what);
  ++r.faults;
}

// Keys may hold binary bytes, so those outside 0x20 to 0x7E are written in hex: the bytes 41 00
// print as "A\x00".
std::string Printable(std::string_view key) {
  std::string out;
  for (unsigned char c : key) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return "\"" + out + "\"";
}

struct Entry {
  std::string key;
  uint32_t record;
};

}  // namespace

std::string DbCheck::Report::Text() const {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  out += faults == 0 ? "Sound.\n" : std::to_string(faults) + " fault(s) found.\n";
  return out;
}

DbCheck::Report DbCheck::Check(const std::string& table_path,
                               const std::vector<std::string>& indexes) {
  Report report;
  DbfTable table;
  try {
    // Without an open table there is nothing to hold index entries against, so a failure here ends
    // the whole check. Later failures end just the check they occur in.
    table.Open(table_path, true, false);
  } catch (const std::exception& e) {
    Fault(report, table_path, e.what());
    return report;
  }
  try {
    CheckTable(table, report);
  } catch (const std::exception& e) {
    Fault(report, table.Path(), e.what());
  }
  for (const std::string& index : indexes) {
    try {
      CheckIndex(table, index, report);
    } catch (const std::exception& e) {
      Fault(report, index, e.what());
    }
  }
  return report;
}

void DbCheck::CheckTable(DbfTable& table, Report& report) {
  const std::string& where = table.Path();
  OsFile file = OsFile::Open(table.Path(), false, true);
  uint8_t header[32];
  int64_t size = file.Size();
  if (size < 32 || file.ReadAt(0, header, sizeof header) != 32) {
    Fault(report, where, "the header cannot be read");
    return;
  }
  const uint64_t hl = table.HeaderLength(), rl = table.RecordLength();
  // With header length 97, record length 21 and a file of 161 bytes, body is 64, which gives 3
  // records and 1 extra byte, the end mark. The division is sound because opening a table refuses
  // a record length of 0. An extra of 0 passes too.
  uint64_t body = static_cast<uint64_t>(size) > hl ? static_cast<uint64_t>(size) - hl : 0;
  uint64_t count = body / rl, extra = body % rl;
  uint32_t stored = Get32(header + 4);
  if (stored != count) {
    Fault(report, where,
          "header record count " + std::to_string(stored) + ", file holds " +
              std::to_string(count) + " records");
  }
  if (extra > 1) {
    Fault(report, where, std::to_string(extra) + " bytes of a partial record after the last one");
  } else if (extra == 1) {
    uint8_t last = 0;
    file.ReadAt(static_cast<uint64_t>(size) - 1, &last, 1);
    if (last != 0x1A) Fault(report, where, "the byte after the last record is not 0x1A");
  }
  report.lines.push_back("TABLE " + where + ": " + std::to_string(count) + " records, " +
                         std::to_string(table.FieldCount()) + " fields");

  // The caller's setting is put back after the scan. Switching read-ahead on also empties its
  // window, so the scan starts with records fresh from the file.
  const bool read_ahead = table.ReadAhead();
  table.SetReadAhead(true);
  std::string memo;
  // RecordCount comes from the file size, not from the stored count, so a wrong header count does
  // not shorten or lengthen the scan.
  for (uint32_t n = 1; n <= table.RecordCount(); ++n) {
    table.ReadRecord(n);
    char flag = table.RecordBuffer()[0];
    if (flag != ' ' && flag != '*') {
      Fault(report, where,
            "record " + std::to_string(n) + " has the deletion flag " +
                Printable(std::string_view(&flag, 1)));
    }
    for (const DbfField& f : table.Fields()) {
      if (!IsMemoType(f.type)) continue;
      std::string_view raw = Trim(table.GetRaw(f));
      if (raw.empty()) continue;
      uint32_t block = 0;
      auto r = std::from_chars(raw.data(), raw.data() + raw.size(), block);
      // The number must use up the whole trimmed text: "12A" parses as 12 but stops before the A
      // and is reported. DbfTable::MemoBlock turns such text into 0, meaning no memo, which is why
      // the raw field is parsed here.
      if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) {
        Fault(report, where,
              "record " + std::to_string(n) + " field " + f.name + ": memo reference " +
                  Printable(raw) + " is not a number");
        continue;
      }
      if (block == 0) continue;
      // Caught per reference, so one unreadable memo costs one line and the scan goes on.
      try {
        table.Memo().Read(block, memo);
      } catch (const std::exception& e) {
        Fault(report, where,
              "record " + std::to_string(n) + " field " + f.name + ": memo block " +
                  std::to_string(block) + ": " + e.what());
      }
    }
  }
  table.SetReadAhead(read_ahead);
}

// Works in three stages that build on each other: the page walk fills entries, the order test
// compares neighbours in that list, and the last stage matches it with the records. A damaged page
// is reported and its subtree left out, so its keys may turn up again below as records without an
// entry.
void DbCheck::CheckIndex(DbfTable& table, const std::string& index, Report& report) {
  std::string path = NtxIndex::PathFor(table, index);
  const std::string& where = path;
  OsFile file = OsFile::Open(path, false, true);
  int64_t size = file.Size();
  std::vector<uint8_t> block(kPage);
  if (size < kPage || file.ReadAt(0, block.data(), kPage) != kPage) {
    Fault(report, where, "the header cannot be read");
    return;
  }
  auto header = NtxIndex::ParseHeader(block.data(), static_cast<uint64_t>(size));
  if (!header) {
    Fault(report, where, "the header is not a usable NTX header");
    return;
  }
  const NtxIndex::Header& h = *header;
  // A mismatch is reported but does not stop the check; the stored maximum still serves as the
  // limit for each page.
  if (h.max_keys != NtxIndex::MaxKeysFor(h.key_size) || h.half != h.max_keys / 2) {
    Fault(report, where,
          "page maximum " + std::to_string(h.max_keys) + "/" + std::to_string(h.half) +
              " does not follow from key size " + std::to_string(h.key_size));
  }
  if (Get32(&block[8]) != 0) Fault(report, where, "header bytes 8-11 are not 0");
  if (size % kPage != 0) Fault(report, where, "file size is not a whole number of pages");

  // The tree, walked without the engine's code: pages read raw.
  std::vector<Entry> entries;
  // Offsets of pages already pointed to, the root included. Refusing a second visit is what makes
  // the walk end when pointers form a loop.
  std::set<uint32_t> seen;
  const uint64_t file_size = static_cast<uint64_t>(size);
  // One decoded page on the current path. A page of n keys has n + 1 items, and the last one
  // counts for its child alone; its record and key are stored but not used.
  struct Frame {
    uint32_t offset;
    int n;
    std::vector<uint32_t> child, record;
    std::vector<std::string> key;
    int pos;  // next child to walk
  };
  // Decodes a page: the key count in bytes 0-1, then n + 1 two-byte item offsets from byte 2, so
  // the offset of item 3 stands at byte 8. An item is a child offset, a record number and the key.
  // On false the caller drops the half-filled frame.
  auto read_page = [&](uint32_t offset, Frame& f) -> bool {
    uint8_t b[kPage];
    if (file.ReadAt(offset, b, kPage) != kPage) {
      Fault(report, where, "page " + std::to_string(offset) + " cannot be read");
      return false;
    }
    f.offset = offset;
    f.n = static_cast<int>(Get16(b));
    f.pos = 0;
    // The count decides how far the loop below reads into the page buffer, so it is tested first.
    if (f.n > h.max_keys) {
      Fault(report, where,
            "page " + std::to_string(offset) + " holds " + std::to_string(f.n) +
                " keys, more than " + std::to_string(h.max_keys));
      return false;
    }
    for (int i = 0; i <= f.n; ++i) {
      uint32_t at = Get16(b + 2 + 2 * i);
      // An offset below 2 would land on the key count.
      if (at < 2 || at + h.item_size > kPage) {
        Fault(report, where,
              "page " + std::to_string(offset) + " item " + std::to_string(i) + " offset " +
                  std::to_string(at) + " lies outside the page");
        return false;
      }
      f.child.push_back(Get32(b + at));
      f.record.push_back(Get32(b + at + 4));
      f.key.emplace_back(reinterpret_cast<const char*>(b + at + 8), h.key_size);
    }
    return true;
  };
  auto valid_child = [&](uint32_t from, uint32_t child) {
    // Page 0 is the header and cannot be a child. The sum is taken in 64 bits because an offset
    // near 0xFFFFFFFF would wrap to a small number in 32 bits and pass.
    if (child % kPage != 0 || child < kPage || child + uint64_t{kPage} > file_size) {
      Fault(report, where,
            "page " + std::to_string(from) + " points to " + std::to_string(child) +
                ", outside the file");
      return false;
    }
    if (!seen.insert(child).second) {
      Fault(report, where,
            "page " + std::to_string(child) + " is reached twice (from " + std::to_string(from) +
                ")");
      return false;
    }
    return true;
  };
  std::vector<Frame> stack;
  seen.insert(h.root);
  {
    Frame root;
    if (read_page(h.root, root)) stack.push_back(std::move(root));
  }
  int pages = static_cast<int>(stack.size());
  int mixed = 0;
  auto check_children = [&](const Frame& f) {
    bool any = false, all = true;
    // The walk still enters the non-zero children of a mixed page, so their entries take part in
    // the later tests.
    for (uint32_t c : f.child) any = any || c != 0, all = all && c != 0;
    if (any && !all && ++mixed <= 10) {
      Fault(report, where,
            "page " + std::to_string(f.offset) +
                " mixes zero and page child pointers (readers take it for a leaf)");
    }
  };
  int hollow = 0;
  auto check_keys = [&](const Frame& f) {
    // Only the root may be without keys (an empty index): builds and updates leave every page
    // below it at least one key.
    if (f.n != 0 || f.offset == h.root || ++hollow > 10) return;
    Fault(report, where,
          "page " + std::to_string(f.offset) +
              (f.child[0] == 0 ? " is an empty leaf" : " is an inner page without keys"));
  };
  if (!stack.empty()) check_children(stack.back());
  while (!stack.empty()) {
    // f refers into the stack, and push_back may move the frames, so it must not be used once the
    // child is pushed.
    Frame& f = stack.back();
    if (f.pos > f.n) {
      stack.pop_back();
      continue;
    }
    // Yields the keys in index order. For keys K1, K2 and children a, b, c: step 0 enters a, step
    // 1 stores K1 and enters b, step 2 stores K2 and enters c, and the next visit pops the page.
    int i = f.pos++;
    if (i > 0)
      entries.push_back({f.key[static_cast<size_t>(i - 1)], f.record[static_cast<size_t>(i - 1)]});
    uint32_t child = f.child[static_cast<size_t>(i)];
    if (child == 0) continue;
    uint32_t from = f.offset;
    if (!valid_child(from, child)) continue;
    // The stack size is the level of the current page, the root being 1, so at kMaxDepth the child
    // would lie one level too deep.
    if (stack.size() >= static_cast<size_t>(NtxIndex::kMaxDepth)) {
      Fault(report, where, "the tree is deeper than " + std::to_string(NtxIndex::kMaxDepth));
      continue;
    }
    Frame next;
    if (read_page(child, next)) {
      check_children(next);
      check_keys(next);
      stack.push_back(std::move(next));
      ++pages;
    }
  }

  // Order of the keys.
  auto compare = [&](std::string_view a, std::string_view b) {
    int r = NtxIndex::CompareKeys(a, b);
    return h.descending ? -r : r;
  };
  int order_faults = 0;
  for (size_t i = 1; i < entries.size(); ++i) {
    int r = compare(entries[i - 1].key, entries[i].key);
    // Equal neighbours are allowed in a plain index.
    if (r > 0 || (r == 0 && h.unique)) {
      if (++order_faults <= 10) {
        Fault(report, where,
              std::string(r > 0 ? "keys out of order" : "a key twice in a unique index") +
                  " at entry " + std::to_string(i + 1) + ": " + Printable(entries[i - 1].key) +
                  " then " + Printable(entries[i].key));
      }
    }
  }
  // Beyond ten, pages are counted but not named: 13 hollow pages give ten lines and "3 more".
  if (hollow > 10) {
    Fault(report, where, std::to_string(hollow - 10) + " more pages without keys");
  }
  if (order_faults > 10) {
    Fault(report, where, std::to_string(order_faults - 10) + " more order faults");
  }

  // Entries against the records.
  std::unique_ptr<NtxIndex> ntx = NtxIndex::Open(table, path);
  const uint32_t count = table.RecordCount();
  // One slot more than there are records, so record numbers from 1 index it directly.
  std::vector<uint8_t> has_entry(static_cast<size_t>(count) + 1, 0);
  std::map<uint32_t, std::string> entry_key;
  int entry_faults = 0;
  auto entry_fault = [&](const std::string& what) {
    if (++entry_faults <= 20) Fault(report, where, what);
  };
  for (const Entry& e : entries) {
    // Must come before has_entry is indexed with the number.
    if (e.record < 1 || e.record > count) {
      entry_fault("entry " + Printable(e.key) + " names record " + std::to_string(e.record) +
                  ", not in the table");
      continue;
    }
    if (has_entry[e.record]++) {
      entry_fault("record " + std::to_string(e.record) + " has more than one entry");
    }
    // If a record has several entries, the last one in index order is the one compared with its
    // key.
    entry_key[e.record] = e.key;
  }
  std::string key;
  uint64_t qualifying = 0;
  const bool read_ahead = table.ReadAhead();
  table.SetReadAhead(true);
  for (uint32_t n = 1; n <= count; ++n) {
    // Makes n the current record, which the FOR test and the key below are worked out from.
    table.ReadRecord(n);
    bool holds = ntx->ForHolds();
    ntx->KeyOfCurrent(key);
    if (holds) ++qualifying;
    auto it = entry_key.find(n);
    if (it != entry_key.end()) {
      if (!holds) entry_fault("record " + std::to_string(n) + " has an entry but fails the FOR");
      if (it->second != key) {
        entry_fault("record " + std::to_string(n) + ": entry key " + Printable(it->second) +
                    ", record key " + Printable(key));
      }
    } else if (holds && !h.unique) {
      // A unique index need not hold every key: when its entry leaves, no other record with
      // the same key takes its place.
      entry_fault("record " + std::to_string(n) + " (key " + Printable(key) + ") has no entry");
    }
  }
  table.SetReadAhead(read_ahead);
  if (entry_faults > 20) {
    Fault(report, where, std::to_string(entry_faults - 20) + " more entry faults");
  }
  // The entry count takes in every key walked, including those naming a record outside the table.
  report.lines.push_back("INDEX " + where + ": key \"" + h.expression + "\"" +
                         (h.for_condition.empty() ? "" : " FOR \"" + h.for_condition + "\"") +
                         (h.unique ? " unique" : "") + (h.descending ? " descending" : "") +
                         ", key size " + std::to_string(h.key_size) + ", " +
                         std::to_string(entries.size()) + " entries in " + std::to_string(pages) +
                         " pages, " + std::to_string(qualifying) + " records qualify");
}

}  // namespace kelvane
