// Long runs of equal keys: the engine finds a record's entry among them through changes, appends
// and deletes (new entries go after their equal keys), and still updates files whose equal keys
// another program left in another order.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dbf/dbcheck.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/ntxindex.h"
#include "dbf/testutil.h"

namespace kelvane {
namespace {

using testing::Le16;
using testing::Le32;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

std::string MakeTable(const TempDir& dir) {
  return DbfBuilder::Create(dir / "ITEMS", DbfKind::Clipper,
                            {{"NAME", 'C', 8, 0}, {"CODE", 'C', 4, 0}});
}

void Append(DbfTable& t, int name, const std::string& code) {
  t.BlankRecord();
  t.SetRaw(t.FieldOf("NAME"), std::to_string(name));
  t.SetRaw(t.FieldOf("CODE"), code);
  t.AppendRecord();
}

NtxIndex& At(DbfTable& t, size_t i) { return dynamic_cast<NtxIndex&>(t.Index(i)); }

// What the table says `ix` must hold, in index order with equal keys by record number.
std::vector<std::pair<std::string, uint32_t>> Expected(DbfTable& t, NtxIndex& ix) {
  std::vector<std::pair<std::string, uint32_t>> out;
  std::string key;
  for (uint32_t n = 1; n <= t.RecordCount(); ++n) {
    t.ReadRecord(n);
    if (!ix.ForHolds()) continue;
    ix.KeyOfCurrent(key);
    out.emplace_back(key, n);
  }
  std::stable_sort(out.begin(), out.end(),
                   [&](const auto& a, const auto& b) { return ix.Compare(a.first, b.first) < 0; });
  return out;
}

std::vector<std::pair<std::string, uint32_t>> Walked(NtxIndex& ix) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (uint32_t r = ix.First(); r != 0; r = ix.Next()) out.emplace_back(ix.CurrentKey(), r);
  return out;
}

// Every record the index holds is found by its key; a seek lands on the first entry of a key in
// `entries` (given in index order).
void ExpectEntriesFound(DbfTable& t, NtxIndex& ix,
                        const std::vector<std::pair<std::string, uint32_t>>& entries) {
  std::map<std::string, uint32_t> first;
  for (const auto& [key, record] : entries) {
    first.emplace(key, record);
    t.ReadRecord(record);
    ASSERT_TRUE(ix.PositionOnRecord(record)) << ix.Name() << " record " << record;
    ASSERT_EQ(ix.CurrentRecord(), record) << ix.Name();
  }
  for (const auto& [key, record] : first) {
    EXPECT_EQ(ix.Seek(key), record) << ix.Name() << " key '" << key << "'";
  }
}

void ExpectSound(const std::string& table, const std::vector<std::string>& indexes) {
  DbCheck::Report report = DbCheck::Check(table, indexes);
  EXPECT_TRUE(report.Sound()) << report.Text();
}

// Thousands of blank keys, most records changing between a blank and a set key, some deleted
// (leaving the FOR index), new ones appended: each index holds exactly the table's entries in key
// order, every entry is found again, and a seek lands on the first entry of its key.
TEST(NtxEqualKeysTest, ChangesDeletesAndAppendsAmongEqualKeys) {
  TempDir dir;
  std::string path = MakeTable(dir);
  DbfTable t;
  t.Open(path, true, true);
  for (int i = 1; i <= 3000; ++i) Append(t, i, i % 10 == 0 ? "A" : "");
  NtxIndex::Create(t, "PLAIN", "CODE", false, false);
  NtxIndex::Create(t, "DESC", "CODE", false, true);
  NtxIndex::Create(t, "LIVE", "CODE", false, false, "!Deleted()");
  const std::vector<std::string> names{"PLAIN", "DESC", "LIVE"};
  for (const auto& name : names) t.AddIndex(NtxIndex::Open(t, name));

  std::mt19937 rng(11);
  const char* const codes[] = {"", "", "A", "B"};
  for (int step = 0; step < 4000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (op == 0) {
      Append(t, 5000 + step, codes[rng() % 4]);
      continue;
    }
    const uint32_t r = 1 + rng() % t.RecordCount();
    t.ReadRecord(r);
    if (op == 1) {
      if (t.Deleted()) {
        t.Recall();
      } else {
        t.MarkDeleted();
      }
    } else {
      t.SetRaw(t.FieldOf("CODE"), codes[rng() % 4]);
      t.WriteRecord(r);
    }
  }

  for (size_t i = 0; i < names.size(); ++i) {
    NtxIndex& ix = At(t, i);
    auto expected = Expected(t, ix);
    ASSERT_GT(expected.size(), 2000u);
    auto walked = Walked(ix);
    for (size_t k = 1; k < walked.size(); ++k) {
      ASSERT_LE(ix.Compare(walked[k - 1].first, walked[k].first), 0) << ix.Name();
    }
    auto by_key_and_record = walked;
    std::stable_sort(by_key_and_record.begin(), by_key_and_record.end(),
                     [&](const auto& a, const auto& b) {
                       const int c = ix.Compare(a.first, b.first);
                       return c < 0 || (c == 0 && a.second < b.second);
                     });
    ASSERT_EQ(by_key_and_record, expected) << ix.Name();
    ExpectEntriesFound(t, ix, walked);
  }
  t.Close();
  ExpectSound(path, names);
}

// The in-order walk of a raw NTX file: the file offsets of the record numbers of all entries,
// in index order.
void CollectEntries(const std::vector<uint8_t>& f, uint32_t page, std::vector<size_t>& out) {
  const uint32_t n = Le16(f, page);
  for (uint32_t i = 0; i <= n; ++i) {
    const size_t item = page + Le16(f, page + 2 + 2 * i);
    if (uint32_t child = Le32(f, item); child != 0) CollectEntries(f, child, out);
    if (i < n) out.push_back(item + 4);
  }
}

// An index whose equal keys stand in falling record order, as a file another program wrote may
// hold them (any order of equal keys is a valid index): changes, deletes and appends
// still find and replace each record's entry, and walks that seek their place again (a dropped
// path) go on from the right entry.
TEST(NtxEqualKeysTest, EqualKeysOutOfRecordOrderAreStillFound) {
  TempDir dir;
  std::string path = MakeTable(dir);
  const std::string ntx = dir / "CODES.ntx";
  {
    DbfTable t;
    t.Open(path, true, true);
    for (int i = 1; i <= 2000; ++i) Append(t, i, i % 3 == 0 ? "A" : "");
    NtxIndex::Create(t, "CODES", "CODE", false, false, "!Deleted()");
  }
  // Reverse the record numbers within each key's run (entries 1..1334 blank, then the "A"s).
  std::vector<uint8_t> f = ReadBytes(ntx);
  std::vector<size_t> at;
  CollectEntries(f, Le32(f, 4), at);
  ASSERT_EQ(at.size(), 2000u);
  const std::ptrdiff_t blanks = 2000 - 2000 / 3;
  std::vector<uint32_t> records;
  for (size_t a : at) records.push_back(Le32(f, a));
  std::reverse(records.begin(), records.begin() + blanks);
  std::reverse(records.begin() + blanks, records.end());
  for (size_t i = 0; i < at.size(); ++i) {
    for (int b = 0; b < 4; ++b) f[at[i] + b] = static_cast<uint8_t>(records[i] >> (8 * b));
  }
  WriteBytes(ntx, f);
  ExpectSound(path, {"CODES"});

  DbfTable t;
  t.Open(path, true, true);
  t.AddIndex(NtxIndex::Open(t, "CODES"));
  NtxIndex& ix = At(t, 0);
  auto before = Walked(ix);
  ASSERT_EQ(before.front().second, 2000u);  // the file is what it is meant to be
  ASSERT_EQ(before.back().second, 3u);

  std::mt19937 rng(5);
  for (int step = 0; step < 1500; ++step) {
    const uint32_t r = 1 + rng() % t.RecordCount();
    t.ReadRecord(r);
    switch (rng() % 4) {
      case 0:
        if (t.Deleted()) {
          t.Recall();
        } else {
          t.MarkDeleted();
        }
        break;
      case 1:
        Append(t, 3000 + step, rng() % 2 ? "A" : "");
        break;
      default:
        t.SetRaw(t.FieldOf("CODE"), t.GetRaw(t.FieldOf("CODE"))[0] == 'A' ? "" : "A");
        t.WriteRecord(r);
    }
  }

  // Each live record once, under its key (equal keys in whatever order the updates left).
  auto expected = Expected(t, ix);
  auto walked = Walked(ix);
  ASSERT_EQ(walked.size(), expected.size());
  auto by_record = [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  };
  std::vector<std::pair<std::string, uint32_t>> sorted = walked;
  std::sort(sorted.begin(), sorted.end(), by_record);
  std::sort(expected.begin(), expected.end(), by_record);
  EXPECT_EQ(sorted, expected);
  for (const auto& [key, record] : walked) {
    t.ReadRecord(record);
    ASSERT_TRUE(ix.PositionOnRecord(record)) << record;
  }
  // A walk that seeks its entry again before every step still meets every entry in order.
  std::vector<std::pair<std::string, uint32_t>> relocated;
  for (uint32_t r = ix.First(); r != 0; r = ix.Next()) {
    relocated.emplace_back(ix.CurrentKey(), r);
    ix.DropPath();
  }
  EXPECT_EQ(relocated, walked);
  t.Close();
  ExpectSound(path, {"CODES"});
}

}  // namespace
}  // namespace kelvane
