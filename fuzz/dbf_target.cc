// Fuzz target: a table and its memo file of arbitrary bytes, opened and read through.

#include <algorithm>
#include <string>
#include <string_view>

#include "dbf/dbftable.h"
#include "dbf/tableerror.h"
#include "targets.h"

namespace kelvane::fuzz {

namespace {

// Reads every field of the current record the way the datasets do.
void ReadFields(DbfTable& t) {
  for (const DbfField& f : t.Fields()) {
    const std::string_view raw = t.GetRaw(f);
    FuzzCheck(raw.size() == f.length, "a field's bytes are its length");
    t.GetDisplay(f);
    switch (f.type) {
      case 'D':
        t.GetJulian(f);
        break;
      case 'L':
        t.GetLogical(f);
        break;
      case 'M':
      case 'B':
      case 'G':
        t.MemoBlock(f);
        try {
          const std::string memo = t.GetMemo(f);
          FuzzCheck(t.GetMemoLength(f) == memo.size(), "a memo's length is its text's");
        } catch (const ETableError&) {
          // A memo that cannot be read spoils only itself.
        }
        [[fallthrough]];
      case 'N':
      case 'F':
      case 'I':
        t.GetNumber(f);
        break;
      default:
        break;
    }
  }
}

}  // namespace

int FuzzDbf(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t dbf_length = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string table_path = ScratchFolder() + "/FUZZ.DBF";
  WriteWhole(table_path, bytes.substr(0, dbf_length));
  WriteWhole(ScratchFolder() + "/FUZZ.DBT", bytes.substr(dbf_length));

  DbfTable t;
  try {
    t.Open(table_path, true, false);
  } catch (const ETableError&) {
    return 0;  // refused with a clear error
  }
  for (const DbfField& f : t.Fields()) {
    FuzzCheck(f.offset >= 1 && f.offset + f.length <= t.RecordLength(),
              "every field lies inside the record");
  }
  // Forwards with read-ahead, as a filter scan reads; backwards without.
  try {
    t.SetReadAhead(true);
    uint32_t seen = 0;
    for (t.ReadRecord(DbfTable::Move::First); !t.Eof(); t.ReadRecord(DbfTable::Move::Next)) {
      FuzzCheck(++seen <= t.RecordCount(), "a scan ends after the last record");
      ReadFields(t);
    }
    t.SetReadAhead(false);
    seen = 0;
    for (t.ReadRecord(DbfTable::Move::Last); !t.Bof(); t.ReadRecord(DbfTable::Move::Previous)) {
      FuzzCheck(++seen <= t.RecordCount(), "a backward scan ends at the first record");
      ReadFields(t);
    }
  } catch (const ETableError&) {
  }
  // Positions by number at and past the end.
  for (int64_t n : {int64_t{1}, int64_t{t.RecordCount()}, int64_t{t.RecordCount()} + 1,
                    int64_t{t.RecordCount()} + 2}) {
    try {
      t.ReadRecord(n);
      if (!t.Eof()) ReadFields(t);
    } catch (const ETableError&) {
    }
  }
  t.Close();
  return 0;
}

}  // namespace kelvane::fuzz
