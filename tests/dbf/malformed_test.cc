// Damaged files as other programs or a crash leave them: tables cut inside a record or with a
// header count that disagrees with the size, memo files cut short, index files cut inside a
// page. Reading them gives the whole records, or a clear ETableError; never a crash, a hang or a
// write to the file.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/ntxindex.h"
#include "dbf/tableerror.h"
#include "dbf/testutil.h"

namespace kelvane {
namespace {

using testing::ErrorOf;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

constexpr int kRecords = 4;
constexpr size_t kHeaderLength = 33 + 3 * 32;  // NAME, QTY, NOTE
constexpr size_t kRecordLength = 1 + 16 + 8 + 10;

std::string NameOf(int n) { return "ITEM" + std::to_string(n); }
// Record n's memo: record 4's runs over two blocks.
std::string MemoOf(int n) { return n == kRecords ? std::string(700, 'm') : "memo " + NameOf(n); }

class MalformedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = DbfBuilder::Create(dir_ / "ITEMS.DBF", DbfKind::Clipper,
                               {{"NAME", 'C', 16, 0}, {"QTY", 'N', 8, 2}, {"NOTE", 'M', 10, 0}});
    memo_path_ = dir_ / "ITEMS.DBT";
    DbfTable t;
    t.Open(path_, false, true);
    for (int n = 1; n <= kRecords; ++n) {
      t.BlankRecord();
      t.SetRaw(t.FieldOf("NAME"), NameOf(n));
      t.SetNumber(t.FieldOf("QTY"), n);
      t.SetMemo(t.FieldOf("NOTE"), MemoOf(n));
      t.AppendRecord();
    }
    t.Close();
    table_ = ReadBytes(path_);
    memo_ = ReadBytes(memo_path_);
    ASSERT_EQ(table_.size(), kHeaderLength + kRecords * kRecordLength + 1);
  }

  // Opens the table shared and writable, as the server does.
  void Open(DbfTable& t) { t.Open(path_, true, true); }

  TempDir dir_;
  std::string path_, memo_path_;
  std::vector<uint8_t> table_, memo_;
};

TEST_F(MalformedTest, WholeRecordsAreReadWhateverTheHeaderCountSays) {
  auto with_count = [&](uint8_t count, size_t size) {
    std::vector<uint8_t> b = table_;
    b[4] = count;
    b.resize(size);
    return b;
  };
  const size_t records_end = kHeaderLength + kRecords * kRecordLength;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t records;  // the whole records in the file
  } cases[] = {
      {"last record cut in half", with_count(4, records_end - kRecordLength / 2), 3},
      {"last record cut after its flag", with_count(4, records_end - kRecordLength + 1), 3},
      {"no end-of-file mark", with_count(4, records_end), 4},
      {"header count larger than the file", with_count(200, records_end + 1), 4},
      {"header count smaller than the file", with_count(1, records_end + 1), 4},
      {"header count 0, two records and a half", with_count(0, records_end - 3 * 17), 2},
      {"only a part of record 1", with_count(4, kHeaderLength + 5), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(path_, c.bytes);
    {
      DbfTable t;
      Open(t);
      EXPECT_EQ(t.RecordCount(), c.records);
      std::vector<std::string> names;
      for (t.ReadRecord(DbfTable::Move::First); !t.Eof(); t.ReadRecord(DbfTable::Move::Next)) {
        names.push_back(t.GetDisplay(t.FieldOf("NAME")));
        EXPECT_EQ(t.GetNumber(t.FieldOf("QTY")), t.RecNo());
        EXPECT_EQ(t.GetMemo(t.FieldOf("NOTE")), MemoOf(static_cast<int>(t.RecNo())));
      }
      ASSERT_EQ(names.size(), c.records);
      for (uint32_t n = 1; n <= c.records; ++n) EXPECT_EQ(names[n - 1], NameOf(n));
      // The cut record is not one: one past the whole ones is EOF, further is refused.
      t.ReadRecord(int64_t{c.records} + 1);
      EXPECT_TRUE(t.Eof());
      EXPECT_EQ(ErrorOf([&] { t.ReadRecord(int64_t{c.records} + 2); }),
                "Record number " + std::to_string(c.records + 2) + " is not in table " + path_);
      t.ReadRecord(DbfTable::Move::Last);
      EXPECT_EQ(t.RecNo(), c.records);
      t.Close();
    }
    EXPECT_EQ(ReadBytes(path_), c.bytes) << "a read wrote to the table";
  }
}

TEST_F(MalformedTest, ACutMemoFileSpoilsOnlyTheMemosItLost) {
  auto cut = [&](size_t size) { return std::vector<uint8_t>(memo_.begin(), memo_.begin() + size); };
  // Memos 1-3 fill blocks 1-3; memo 4 starts at block 4 and ends inside block 5.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int first_lost;  // records from this one on have lost their memo
  } cases[] = {
      {"cut inside memo 4's second block", cut(5 * 512 + 100), 4},
      {"cut at the end of memo 4's first block", cut(5 * 512), 4},
      {"cut before memo 4's block", cut(4 * 512 - 200), 4},
      {"cut inside memo 2", cut(2 * 512 + 3), 2},
      {"only the header block", cut(512), 1},
      {"empty", {}, 1},
  };
  const std::string read_error = "Error on Read of file " + memo_path_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(path_, table_);
    WriteBytes(memo_path_, c.bytes);
    {
      DbfTable t;
      Open(t);
      ASSERT_EQ(t.RecordCount(), uint32_t{kRecords});
      for (int n = 1; n <= kRecords; ++n) {
        t.ReadRecord(n);
        const DbfField& note = t.FieldOf("NOTE");
        EXPECT_EQ(t.GetDisplay(t.FieldOf("NAME")), NameOf(n));  // the record itself is whole
        if (n < c.first_lost) {
          EXPECT_EQ(t.GetMemo(note), MemoOf(n));
          EXPECT_EQ(t.GetMemoLength(note), MemoOf(n).size());
        } else {
          EXPECT_EQ(ErrorOf([&] { t.GetMemo(note); }), read_error) << "record " << n;
          EXPECT_EQ(ErrorOf([&] { t.GetMemoLength(note); }), read_error) << "record " << n;
          EXPECT_EQ(ErrorOf([&] { t.GetDisplay(note); }), read_error) << "record " << n;
        }
      }
      t.Close();
    }
    EXPECT_EQ(ReadBytes(path_), table_) << "a read wrote to the table";
    EXPECT_EQ(ReadBytes(memo_path_), c.bytes) << "a read wrote to the memo file";
  }
}

TEST_F(MalformedTest, AMemoPointerPastTheEndOrOutOfRangeReadsNoMemo) {
  // Record 2's pointer: a block past the end of the file, the largest block number, and a
  // number no block number can be.
  struct Case {
    const char* pointer;
    std::string error;  // empty: read as no memo
  } cases[] = {
      {"        40", "Error on Read of file " + memo_path_},
      {"4294967295", "Error on Read of file " + memo_path_},
      {"9999999999", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    std::vector<uint8_t> b = table_;
    const size_t at = kHeaderLength + kRecordLength + 1 + 16 + 8;
    std::copy(c.pointer, c.pointer + 10, b.begin() + static_cast<std::ptrdiff_t>(at));
    WriteBytes(path_, b);
    WriteBytes(memo_path_, memo_);
    {
      DbfTable t;
      Open(t);
      t.ReadRecord(2);
      if (c.error.empty()) {
        EXPECT_EQ(t.GetMemo(t.FieldOf("NOTE")), "");
      } else {
        EXPECT_EQ(ErrorOf([&] { t.GetMemo(t.FieldOf("NOTE")); }), c.error);
      }
      t.ReadRecord(3);
      EXPECT_EQ(t.GetMemo(t.FieldOf("NOTE")), MemoOf(3));
      t.Close();
    }
    EXPECT_EQ(ReadBytes(path_), b);
    EXPECT_EQ(ReadBytes(memo_path_), memo_);
  }
}

// An index over 200 records, either built in one pass (the root is the last page of the file)
// or grown by appends (the root stays at 1024, splits append leaves), then cut inside a page.
TEST_F(MalformedTest, AnIndexCutInsideAPageIsRefusedAsCorrupted) {
  auto make_index = [&](bool grown) {
    WriteBytes(path_, table_);
    WriteBytes(memo_path_, memo_);
    DbfTable t;
    t.Open(path_, false, true);
    if (grown) t.AddIndex(NtxIndex::Create(t, "BYNAME", "NAME", false, false));
    for (int n = kRecords + 1; n <= 200; ++n) {
      t.BlankRecord();
      char name[16];
      std::snprintf(name, sizeof name, "K%05d", (n * 7919) % 10007);
      t.SetRaw(t.FieldOf("NAME"), name);
      t.AppendRecord();
    }
    if (!grown) NtxIndex::Create(t, "BYNAME", "NAME", false, false);
    t.Close();
    return ReadBytes(dir_ / "BYNAME.ntx");
  };
  const std::vector<uint8_t> built = make_index(false), grown = make_index(true);
  const std::vector<uint8_t> table = ReadBytes(path_);
  ASSERT_GT(grown.size(), 4u * NtxIndex::kPageSize);
  auto cut = [](const std::vector<uint8_t>& b, size_t size) {
    return std::vector<uint8_t>(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(size));
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool opens;  // the header and root are whole: the damage shows on the walk
  } cases[] = {
      {"inside the header", cut(built, 600), false},
      {"after the header", cut(built, NtxIndex::kPageSize), false},
      {"inside the root, the last page", cut(built, built.size() - 300), false},
      {"inside the last leaf", cut(grown, grown.size() - 300), true},
      {"inside the third page", cut(grown, 3 * NtxIndex::kPageSize + 10), true},
  };
  const std::string corrupted = "Index file " + dir_ / "BYNAME.ntx" + " is corrupted";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(dir_ / "BYNAME.ntx", c.bytes);
    {
      DbfTable t;
      Open(t);
      if (!c.opens) {
        EXPECT_EQ(ErrorOf([&] { NtxIndex::Open(t, "BYNAME"); }), corrupted);
      } else {
        std::unique_ptr<NtxIndex> ix = NtxIndex::Open(t, "BYNAME");
        EXPECT_EQ(ErrorOf([&] {
                    for (uint32_t r = ix->First(); r != 0; r = ix->Next()) {
                    }
                  }),
                  corrupted);
        EXPECT_EQ(ErrorOf([&] {
                    for (uint32_t r = ix->Last(); r != 0; r = ix->Previous()) {
                    }
                  }),
                  corrupted);
        EXPECT_EQ(ErrorOf([&] { ix->KeyCount(); }), corrupted);
      }
      // The table itself is unharmed.
      EXPECT_EQ(t.RecordCount(), 200u);
      t.Close();
    }
    EXPECT_EQ(ReadBytes(dir_ / "BYNAME.ntx"), c.bytes) << "a read wrote to the index";
    EXPECT_EQ(ReadBytes(path_), table);
  }
}

}  // namespace
}  // namespace kelvane
