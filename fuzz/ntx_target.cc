// Fuzz target: an NTX index file of arbitrary bytes beside a valid table, walked, sought and
// changed the way the datasets use an order.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/dbcheck.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/expr.h"
#include "dbf/ntxindex.h"
#include "dbf/tableerror.h"
#include "platform/dbfdate.h"
#include "platform/osfile.h"
#include "targets.h"

namespace kelvane::fuzz {

namespace {

// The table every input is read beside, opened once per process, and each record's bytes as
// written (the changes of an input are undone from them).
struct FixedTable {
  DbfTable table;
  std::vector<std::string> records;  // records[n - 1]: record n
  std::string index_path;
};

FixedTable& Table() {
  static FixedTable* fixed = [] {
    auto* f = new FixedTable;
    const std::string path =
        DbfBuilder::Create(ScratchFolder() + "/FUZZ.DBF", DbfKind::Clipper,
                           {{"NAME", 'C', 100, 0}, {"QTY", 'N', 5, 0}, {"DAY", 'D', 8, 0}});
    f->table.Open(path, true, true);
    f->table.SetUseDeleted(true);
    const int64_t first_day = DbfDate::ToJulian(2026, 1, 1);
    for (int i = 1; i <= kNtxRecords; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "ITEM%03d", (i * 37) % 1000);
      f->table.BlankRecord();
      f->table.SetRaw(f->table.FieldOf("NAME"), name);
      f->table.SetNumber(f->table.FieldOf("QTY"), (i * 13) % 200 - 100);
      f->table.SetJulian(f->table.FieldOf("DAY"), first_day + i);
      f->table.AppendRecord();
      f->records.emplace_back(f->table.RecordBuffer(), f->table.RecordLength());
    }
    f->index_path = ScratchFolder() + "/FUZZ.NTX";
    return f;
  }();
  return *fixed;
}

// The most entries a file of `bytes` bytes can hold: every page full.
uint64_t EntryLimit(uint64_t bytes, const NtxIndex& ix) {
  return bytes / NtxIndex::kPageSize * (static_cast<uint64_t>(ix.MaxKeys()) + 1);
}

uint64_t FileSize(const std::string& path) {
  OsFile f = OsFile::Open(path, false, true);
  const int64_t size = f.Size();
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

template <typename Op>
void Tolerate(Op op) {
  try {
    op();
  } catch (const ETableError&) {
    // "Index file ... is corrupted" and its kin: a clear refusal.
  } catch (const ETableExpression&) {
    // The key or FOR text of the file does not evaluate on this table.
  }
}

// First to last and last to first; each walk must end within what the file can hold.
void WalkBothWays(NtxIndex& ix, uint64_t limit) {
  Tolerate([&] {
    uint64_t steps = 0;
    for (uint32_t r = ix.First(); r != 0; r = ix.Next()) {
      FuzzCheck(++steps <= limit, "a forward walk ends");
      FuzzCheck(r == ix.CurrentRecord(), "the walk's record is the current entry's");
    }
    FuzzCheck(ix.Eof(), "a forward walk ends at EOF");
  });
  Tolerate([&] {
    uint64_t steps = 0;
    for (uint32_t r = ix.Last(); r != 0; r = ix.Previous()) {
      FuzzCheck(++steps <= limit, "a backward walk ends");
    }
    FuzzCheck(ix.Bof(), "a backward walk ends at BOF");
  });
  Tolerate([&] { FuzzCheck(ix.KeyCount() <= limit, "the key count fits the file"); });
}

void Seeks(DbfTable& t, NtxIndex& ix) {
  std::string key;
  for (uint32_t n : {1u, 50u, static_cast<uint32_t>(kNtxRecords)}) {
    Tolerate([&] {
      t.ReadRecord(n);
      ix.KeyOfCurrent(key);
      FuzzCheck(key.size() == static_cast<size_t>(ix.KeySize()), "a key has the key size");
      ix.Seek(key);
      ix.Next();
      ix.Seek(key.substr(0, key.size() / 2), false, true);
      ix.Previous();
      t.ReadRecord(n);
      ix.PositionOnRecord(n);
      ix.Previous();
      ix.Next();
    });
  }
  Tolerate([&] { ix.Seek(""); });
  Tolerate([&] { ix.Seek(std::string(static_cast<size_t>(ix.KeySize()), '\xff'), true, true); });
  Tolerate([&] {
    ix.SetRange("ITEM1", "ITEM5");
    ix.First();
    ix.Next();
    ix.Last();
    ix.Previous();
  });
  ix.ClearRange();
}

// Record writes through the table: each changes the key (an entry deleted, one inserted) and
// is then undone, which deletes and inserts again; twelve equal new keys split small pages.
void Changes(DbfTable& t, const std::vector<std::string>& records) {
  for (uint32_t n = 3; n <= 36; n += 3) {
    Tolerate([&] {
      t.ReadRecord(n);
      t.SetRaw(t.FieldOf("NAME"), "ZZ NEW KEY");
      t.SetNumber(t.FieldOf("QTY"), 7);
      t.WriteRecord(n);
    });
  }
  for (uint32_t n = 3; n <= 36; n += 3) {
    Tolerate([&] {
      t.ReadRecord(n);
      std::copy(records[n - 1].begin(), records[n - 1].end(), t.MutableRecordBuffer());
      t.MarkRecordChanged();
      t.WriteRecord(n);
    });
  }
}

// Puts back every record an input changed, without an index.
void Restore(DbfTable& t, const std::vector<std::string>& records) {
  for (uint32_t n = 3; n <= 36; n += 3) {
    t.ReadRecord(n);
    if (std::string_view(t.RecordBuffer(), t.RecordLength()) == records[n - 1]) continue;
    std::copy(records[n - 1].begin(), records[n - 1].end(), t.MutableRecordBuffer());
    t.MarkRecordChanged();
    t.WriteRecord(n);
  }
}

}  // namespace

int FuzzNtx(const uint8_t* data, size_t size) {
  FixedTable& f = Table();
  DbfTable& t = f.table;
  WriteWhole(f.index_path, std::string_view(reinterpret_cast<const char*>(data), size));

  NtxIndex* ix = nullptr;
  try {
    std::unique_ptr<NtxIndex> opened = NtxIndex::Open(t, f.index_path);
    ix = opened.get();
    t.AddIndex(std::move(opened));
  } catch (const ETableError&) {
    return 0;  // refused with a clear error
  } catch (const ETableExpression&) {
    return 0;
  }
  WalkBothWays(*ix, EntryLimit(size, *ix));
  Seeks(t, *ix);
  Changes(t, f.records);
  WalkBothWays(*ix, EntryLimit(FileSize(f.index_path), *ix));
  t.CloseIndexes();
  Restore(t, f.records);

  // The support tool's check reads the same bytes without the engine's walks.
  DbCheck::Check(t.Path(), {f.index_path});
  return 0;
}

}  // namespace kelvane::fuzz
