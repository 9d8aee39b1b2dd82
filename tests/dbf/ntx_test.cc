// NTX index files: layout to the byte, key encodings, order, seeks, updates with splits and
// deletes, corrupted files, and randomized runs checked by DbCheck (one handle, two handles,
// two processes).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dbf/dbcheck.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/keysorter.h"
#include "dbf/ntxindex.h"
#include "dbf/tableerror.h"
#include "dbf/testutil.h"
#include "platform/dbfdate.h"

namespace kelvane {
namespace {

using testing::Le16;
using testing::Le32;
using testing::ReadBytes;
using testing::TempDir;
using testing::Text;

// A page as stored: key count, then each item through the offset table.
struct RawPage {
  // Number of keys on the page. The three vectors below hold n + 1 elements, because a page has
  // one more child than it has keys.
  int n = 0;
  std::vector<uint32_t> child, record;
  std::vector<std::string> key;
};

// Reads the page at byte `offset`. The page starts with a 16-bit key count, followed by 16-bit
// item offsets relative to the page start. An item is a 4-byte child offset, a 4-byte record
// number and then the key. The loop runs to i == n to pick up the rightmost child; the record and
// key read from that last item are not an entry, so callers must stop at n - 1 for those.
RawPage PageAt(const std::vector<uint8_t>& file, uint32_t offset, int key_size) {
  RawPage p;
  p.n = static_cast<int>(Le16(file, offset));
  for (int i = 0; i <= p.n; ++i) {
    uint32_t at = offset + Le16(file, offset + 2 + 2 * i);
    p.child.push_back(Le32(file, at));
    p.record.push_back(Le32(file, at + 4));
    p.key.push_back(Text(file, at + 8, static_cast<size_t>(key_size)));
  }
  return p;
}

// Fixture that gives each test its own directory and a table with a C, N and D field to index.
// Tests write through DbfTable and NtxIndex, then either read the .ntx bytes back directly or let
// DbCheck judge the closed files.
class NtxTest : public ::testing::Test {
 protected:
  // The field widths are part of the expected numbers below: NAME with 16 bytes gives items of 24
  // bytes and 38 keys to a page, and PRICE with 5 bytes and 2 decimals gives the five-character
  // numeric keys.
  std::string MakeTable(const std::string& name = "ITEMS") {
    return DbfBuilder::Create(dir_ / name, DbfKind::Clipper,
                              {{"NAME", 'C', 16, 0},
                               {"QTY", 'N', 8, 2},
                               {"DAY", 'D', 8, 0},
                               {"CODE", 'C', 4, 0},
                               {"PRICE", 'N', 5, 2}});
  }
  // Records are numbered in the order of these calls, starting at 1, which is what the expected
  // walks rely on. A day of 0 stands for an empty date.
  void Append(DbfTable& t, const std::string& name, double qty = 0, int64_t day = 0) {
    t.BlankRecord();
    t.SetRaw(t.FieldOf("NAME"), name);
    t.SetNumber(t.FieldOf("QTY"), qty);
    t.SetJulian(t.FieldOf("DAY"), day);
    t.AppendRecord();
  }
  // Record numbers in index order, walking forward.
  static std::vector<uint32_t> Walk(NtxIndex& ix) {
    std::vector<uint32_t> out;
    for (uint32_t r = ix.First(); r != 0; r = ix.Next()) out.push_back(r);
    return out;
  }
  // Prints the checker's report when it finds something, so a failure names the damage and not
  // just the test.
  static void ExpectSound(const std::string& table, const std::vector<std::string>& indexes) {
    DbCheck::Report report = DbCheck::Check(table, indexes);
    EXPECT_TRUE(report.Sound()) << report.Text();
  }
  TempDir dir_;
};

TEST_F(NtxTest, HeaderOfAnEmptyTableIndex) {
  std::string path = MakeTable();
  DbfTable t;
  t.Open(path, true, true);
  auto ix = NtxIndex::Create(t, "BYNAME", "Upper(NAME)", false, false);
  std::vector<uint8_t> f = ReadBytes(dir_ / "BYNAME.ntx");
  // A header block of 1024 bytes and one empty root page.
  ASSERT_EQ(f.size(), 2048u);
  EXPECT_EQ(Le16(f, 0), 6u);
  EXPECT_EQ(Le16(f, 2), 1u);     // counter
  EXPECT_EQ(Le32(f, 4), 1024u);  // root
  EXPECT_EQ(Le32(f, 8), 0u);
  // Key size 16 plus 4 bytes for the child offset and 4 for the record number.
  EXPECT_EQ(Le16(f, 12), 24u);  // item size
  EXPECT_EQ(Le16(f, 14), 16u);  // key size
  EXPECT_EQ(Le16(f, 18), 38u);  // maximum
  EXPECT_EQ(Le16(f, 20), 19u);  // half
  // The 12 bytes are the 11 characters of the expression and its terminating zero.
  EXPECT_EQ(Text(f, 22, 12), std::string("Upper(NAME)") + '\0');
  // Byte 278 is the unique flag and byte 279 the descending flag;
  // EqualKeysGoAfterAndUniqueKeepsOne checks them when set.
  EXPECT_EQ(f[278], 0);
  EXPECT_EQ(f[279], 0);
  EXPECT_EQ(Le16(f, 1024), 0u);           // empty root
  // The offset table needs 38 + 1 slots of 2 bytes after the 2-byte count, so the first item
  // starts at 2 + 78 = 80 and the next one at 104. The slots are filled in even while the page has
  // no keys.
  EXPECT_EQ(Le16(f, 1026), 2u * 38 + 4);  // slot 0 at 2 x maximum + 4
  EXPECT_EQ(Le16(f, 1028), 2u * 38 + 4 + 24);
  EXPECT_EQ(ix->Name(), "BYNAME");
  EXPECT_EQ(ix->First(), 0u);
  EXPECT_TRUE(ix->Eof());
}

TEST_F(NtxTest, PageMaximaFollowTheKeySize) {
  struct {
    // A page must hold max + 1 items and their offsets in 1024 bytes, and the maximum is even. For
    // key size 16, 80 + 39 x 24 = 1016 fits. For key size 8, 55 keys would still fit (114 + 56 x
    // 16 = 1010), but the answer is 54; likewise 240 gives 2 and not 3.
    int key_size, max;
  } cases[] = {{10, 50}, {8, 54}, {16, 38}, {100, 8}, {240, 2}};
  for (auto c : cases) EXPECT_EQ(NtxIndex::MaxKeysFor(c.key_size), c.max) << c.key_size;
  EXPECT_EQ(NtxIndex::NextCounter(1), 2);
  // The counter wraps to 1, not to 0 or into the sign bit of a 16-bit value.
  EXPECT_EQ(NtxIndex::NextCounter(0x7FFF), 1);
}

TEST_F(NtxTest, BuildOfHundredRecordsUsesPageFill34) {
  std::string path = MakeTable();
  DbfTable t;
  t.Open(path, true, true);
  for (int i = 0; i < 100; ++i) {
    // Record 1 gets K099 and record 100 gets K000, so the build has to sort and record numbers
    // differ from key positions. The zero padding keeps text order equal to number order.
    std::string n = std::to_string(99 - i);  // reverse physical order
    Append(t, "K" + std::string(3 - n.size(), '0') + n);
  }
  std::vector<int> progress_kinds;
  // Collects the second argument of the calls whose first argument is -1; the build must send
  // exactly two of them, 1 and then 2.
  t.SetStatusCallback([&](int a, int b, int c) {
    if (a == -1) progress_kinds.push_back(b);
  });
  auto ix = NtxIndex::Create(t, "BYNAME", "NAME", false, false);
  EXPECT_EQ(progress_kinds, (std::vector<int>{1, 2}));
  std::vector<uint8_t> f = ReadBytes(dir_ / "BYNAME.ntx");
  uint32_t root = Le32(f, 4);
  RawPage r = PageAt(f, root, 16);
  // 34 + 1 + 34 + 1 + 30 = 100: two entries move up as separators and three leaves hold the rest.
  // A separator is a real entry with its own record, not a copy of a leaf key.
  ASSERT_EQ(r.n, 2);
  // Leaves of 34, 34 and 30 entries with the 35th and 70th entries above them.
  EXPECT_EQ(r.key[0].substr(0, 4), "K034");
  EXPECT_EQ(r.key[1].substr(0, 4), "K069");
  // K034 was written when i was 65, which makes it record 66.
  EXPECT_EQ(r.record[0], 100u - 34);
  std::vector<int> leaf_sizes;
  for (int i = 0; i <= 2; ++i) {
    RawPage leaf = PageAt(f, r.child[i], 16);
    leaf_sizes.push_back(leaf.n);
    for (uint32_t c : leaf.child) EXPECT_EQ(c, 0u);
  }
  EXPECT_EQ(leaf_sizes, (std::vector<int>{34, 34, 30}));
  EXPECT_EQ(PageAt(f, r.child[0], 16).key[0].substr(0, 4), "K000");
  EXPECT_EQ(f.size(), 5u * 1024);  // header, three leaves, root last
  EXPECT_EQ(root, 4u * 1024);
  EXPECT_EQ(ix->KeyCount(), 100u);
  ExpectSound(path, {"BYNAME"});
}

TEST_F(NtxTest, KeyEncodingsAndTheirOrder) {
  std::string path = MakeTable();
  DbfTable t;
  t.Open(path, true, true);
  auto put = [&](double price, int64_t day) {
    t.BlankRecord();
    t.SetNumber(t.FieldOf("PRICE"), price);
    t.SetJulian(t.FieldOf("DAY"), day);
    t.AppendRecord();
  };
  // The prices and days are chosen so that both indexes give the same record order, 2, 3, 4, 1,
  // which differs from the order of appending.
  put(5, DbfDate::ToJulian(2020, 1, 2));
  put(-5, 0);
  put(-1.5, DbfDate::ToJulian(1999, 12, 31));
  put(0, DbfDate::ToJulian(2020, 1, 1));
  auto price = NtxIndex::Create(t, "PRICE", "PRICE", false, false);
  auto day = NtxIndex::Create(t, "DAY", "DAY", false, false);
  EXPECT_EQ(price->KeyType(), 'N');
  EXPECT_EQ(price->KeySize(), 5);
  EXPECT_EQ(price->HeaderValues().decimals, 2);

  std::vector<uint8_t> f = ReadBytes(dir_ / "PRICE.ntx");
  RawPage leaf = PageAt(f, Le32(f, 4), 5);
  ASSERT_EQ(leaf.n, 4);
  // -5 (larger magnitude first), -1.50, 0, 5.
  EXPECT_EQ(leaf.key[0], std::string("\x2C\x27\x2E\x2C\x2C"));
  EXPECT_EQ(leaf.key[1], ",+.',");
  EXPECT_EQ(leaf.key[2], "00.00");
  EXPECT_EQ(leaf.key[3], "05.00");
  EXPECT_EQ(Walk(*price), (std::vector<uint32_t>{2, 3, 4, 1}));

  std::vector<uint8_t> d = ReadBytes(dir_ / "DAY.ntx");
  RawPage dleaf = PageAt(d, Le32(d, 4), 8);
  // An empty date is stored as eight zeros, so it comes before every real date.
  EXPECT_EQ(dleaf.key[0], "00000000");
  EXPECT_EQ(Walk(*day), (std::vector<uint32_t>{2, 3, 4, 1}));
}

TEST_F(NtxTest, ComparisonIgnoresTrailingSpacesAndPutsPrefixesFirst) {
  EXPECT_EQ(NtxIndex::CompareKeys("AB  ", "AB"), 0);
  EXPECT_LT(NtxIndex::CompareKeys("AB", "ABC"), 0);
  // A plain byte comparison would say the opposite, since a space (0x20) is greater than 0x01. The
  // trailing space is dropped first, and then AB is a prefix of the longer key.
  EXPECT_LT(NtxIndex::CompareKeys("AB ", std::string("AB\x01", 3)), 0);
  EXPECT_GT(NtxIndex::CompareKeys("\xE9", "z"), 0);  // unsigned bytes
  KeySorter sorter(4, false);
  // The sorter must agree with CompareKeys, or a built index would be out of order for later
  // seeks. Records 0 and 2 have equal keys once spaces are ignored; they come out by record number
  // although 2 was added first.
  sorter.Add(std::string("AB\x01 ", 4), 1);
  sorter.Add("AB  ", 2);
  sorter.Add("AA", 3);
  sorter.Add("AB", 0);
  sorter.Sort();
  std::vector<uint32_t> order;
  for (size_t i = 0; i < sorter.Size(); ++i) order.push_back(sorter.Record(i));
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 0, 2, 1}));
  EXPECT_THROW(KeySorter(241, false), ETableError);
  try {
    KeySorter(241, false);
  } catch (const ETableError& e) {
    EXPECT_STREQ(e.what(), "Sort key length must be 1-240 bytes, is 241");
  }
}

TEST_F(NtxTest, EqualKeysGoAfterAndUniqueKeepsOne) {
  std::string path = MakeTable();
  DbfTable t;
  t.Open(path, true, true);
  // One record exists before the indexes are built; the other four are appended with the indexes
  // open, so their entries come from single inserts and not from the build.
  Append(t, "B");
  auto plain = NtxIndex::Create(t, "PLAIN", "NAME", false, false);
  auto unique = NtxIndex::Create(t, "UNIQ", "NAME", true, false);
  auto desc = NtxIndex::Create(t, "DESC", "NAME", false, true);
  EXPECT_TRUE(unique->Unique());
  t.CloseIndexes();
  t.AddIndex(NtxIndex::Open(t, "PLAIN"));
  t.AddIndex(NtxIndex::Open(t, "UNIQ"));
  t.AddIndex(NtxIndex::Open(t, "DESC"));
  auto& p = dynamic_cast<NtxIndex&>(t.Index(0));
  auto& u = dynamic_cast<NtxIndex&>(t.Index(1));
  auto& d = dynamic_cast<NtxIndex&>(t.Index(2));
  Append(t, "A");
  Append(t, "B");
  Append(t, "C");
  Append(t, "B");
  // Records 1, 3 and 5 share the key B and stay in the order they were added.
  EXPECT_EQ(Walk(p), (std::vector<uint32_t>{2, 1, 3, 5, 4}));
  // The unique index keeps the first B, record 1, and skips records 3 and 5.
  EXPECT_EQ(Walk(u), (std::vector<uint32_t>{2, 1, 4}));
  // Descending order turns the keys around but not the records within one key: B is still 1, 3, 5.
  EXPECT_EQ(Walk(d), (std::vector<uint32_t>{4, 1, 3, 5, 2}));
  std::vector<uint8_t> f = ReadBytes(dir_ / "UNIQ.ntx");
  EXPECT_EQ(f[278], 1);
  EXPECT_EQ(ReadBytes(dir_ / "DESC.ntx")[279], 1);
  t.Close();
  ExpectSound(path, {"PLAIN", "UNIQ", "DESC"});
}

TEST_F(NtxTest, SeeksExactPartialAndNear) {
  std::string path = MakeTable();
  DbfTable t;
  t.Open(path, true, true);
  t.SetLockProtocol(LockProtocol::ClipLock);
  Append(t, "ABC");
  Append(t, "ABD");
  Append(t, "X");
  auto ix = NtxIndex::Create(t, "BYNAME", "NAME", false, false);
  // An exact seek does not accept a longer key that merely starts with the search text, so AB
  // misses ABC and leaves the index at EOF.
  EXPECT_EQ(ix->Seek("AB"), 0u);
  EXPECT_TRUE(ix->Eof());
  EXPECT_EQ(ix->Seek("ABC  "), 1u);
  EXPECT_EQ(ix->Next(), 2u);
  // With the exact flag false the search text is a prefix, and the first entry that starts with it
  // wins. The reverse does not hold: ABCD on the next line is longer than the stored ABC and finds
  // nothing.
  EXPECT_EQ(ix->Seek("AB", false), 1u);
  EXPECT_EQ(ix->Seek("ABCD", false), 0u);
  // A near seek still returns 0 on a miss, so the caller has to ask CurrentRecord for the
  // position. It ends at EOF when no key is greater, as with Z below.
  EXPECT_EQ(ix->Seek("ABCA", true, true), 0u);
  EXPECT_EQ(ix->CurrentRecord(), 2u);  // near: on the first entry after the search key
  EXPECT_EQ(ix->Seek("Z", true, true), 0u);
  EXPECT_TRUE(ix->Eof());
  EXPECT_EQ(ix->Previous(), 3u);  // from EOF back to the last entry
  EXPECT_EQ(ix->Last(), 3u);
  EXPECT_EQ(ix->Previous(), 2u);
  EXPECT_EQ(ix->Previous(), 1u);
  EXPECT_EQ(ix->Previous(), 0u);
  EXPECT_TRUE(ix->Bof());
  // Both ends of a range belong to it, and First and Next stay inside, so the walk sees just ABD.
  ix->SetRange("ABD", "ABD");
  EXPECT_EQ(Walk(*ix), (std::vector<uint32_t>{2}));
  ix->ClearRange();
  t.ReadRecord(3);
  EXPECT_TRUE(ix->PositionOnRecord(3));
  EXPECT_EQ(ix->Previous(), 2u);
}

TEST_F(NtxTest, UnchangedKeyLeavesPagesButBumpsCounter) {
  std::string path = MakeTable();
  DbfTable t;
  t.Open(path, true, true);
  for (int i = 0; i < 50; ++i) Append(t, "N" + std::to_string(i), i);
  t.AddIndex(NtxIndex::Create(t, "BYNAME", "NAME", false, false));
  std::vector<uint8_t> before = ReadBytes(dir_ / "BYNAME.ntx");
  t.ReadRecord(7);
  // QTY is not part of the key. The record changes, the index entry does not, yet the counter in
  // the header must still go up by one.
  t.SetNumber(t.FieldOf("QTY"), 99);
  t.WriteRecord(7);
  std::vector<uint8_t> after = ReadBytes(dir_ / "BYNAME.ntx");
  ASSERT_EQ(before.size(), after.size());
  EXPECT_EQ(Le16(after, 2), Le16(before, 2) + 1);
  // Copies the two counter bytes back so that the comparison covers every other byte of the file.
  after[2] = before[2];
  after[3] = before[3];
  EXPECT_TRUE(before == after);
  // A rewrite that changes nothing is no update at all.
  t.ReadRecord(8);
  t.WriteRecord(8);
  EXPECT_EQ(Le16(ReadBytes(dir_ / "BYNAME.ntx"), 2), Le16(before, 2) + 1);
}

TEST_F(NtxTest, RootSplitKeepsItsOffset) {
  std::string path = MakeTable();
  DbfTable t;
  t.Open(path, true, true);
  t.AddIndex(NtxIndex::Create(t, "BYNAME", "NAME", false, false));
  // 38 keys fill the root page, and the 39th append forces the split.
  for (int i = 0; i < 39; ++i) {
    Append(t, (i < 10 ? "K0" : "K") + std::to_string(i));
  }
  std::vector<uint8_t> f = ReadBytes(dir_ / "BYNAME.ntx");
  EXPECT_EQ(Le32(f, 4), 1024u);
  EXPECT_EQ(Le16(f, 2), 40u);  // built with 1, then 39 updates
  // Header, the root still at 1024, and two new leaves at 2048 and 3072. The root's items move out
  // to the new pages, so the root offset in the header never has to change.
  ASSERT_EQ(f.size(), 4u * 1024);
  RawPage root = PageAt(f, 1024, 16);
  ASSERT_EQ(root.n, 1);
  // m = 39: the first 20 items leave, the 20th (K19) moves up; 19 stay.
  EXPECT_EQ(root.key[0].substr(0, 3), "K19");
  EXPECT_EQ(root.record[0], 20u);
  EXPECT_EQ(root.child[0], 2048u);
  EXPECT_EQ(root.child[1], 3072u);
  EXPECT_EQ(PageAt(f, 2048, 16).n, 19);
  EXPECT_EQ(PageAt(f, 3072, 16).n, 19);
  EXPECT_EQ(PageAt(f, 3072, 16).key[0].substr(0, 3), "K20");
  // The next split of a leaf appends one page and adds a separator to the root.
  for (int i = 39; i < 60; ++i) Append(t, "K" + std::to_string(i));
  f = ReadBytes(dir_ / "BYNAME.ntx");
  EXPECT_EQ(Le32(f, 4), 1024u);
  EXPECT_EQ(PageAt(f, 1024, 16).n, 2);
  EXPECT_EQ(f.size(), 5u * 1024);
  t.Close();
  ExpectSound(path, {"BYNAME"});
}

TEST_F(NtxTest, DeletesUnlinkEmptiedPagesWithoutMerging) {
  std::string path = MakeTable();
  DbfTable t;
  t.Open(path, true, true);
  for (int i = 0; i < 300; ++i) Append(t, "K" + std::to_string(1000 + i), i + 1);
  t.AddIndex(NtxIndex::Create(t, "LIVE", "NAME", false, false, "QTY > 0"));
  auto& ix = dynamic_cast<NtxIndex&>(t.Index(0));
  // The signature is 7 when a FOR condition is stored, where an index without one has 6.
  EXPECT_EQ(ReadBytes(dir_ / "LIVE.ntx")[0], 7);
  EXPECT_EQ(ix.ForCondition(), "QTY > 0");
  size_t size = ReadBytes(dir_ / "LIVE.ntx").size();
  // Records leave the index one after the other, from the middle out and then all of them.
  std::vector<int> order(300);
  // 137 and 300 have no common factor, so each record turns up exactly once: 1, 138, 275, 112 and
  // so on. Removals are scattered over the leaves and also hit separators in upper pages.
  for (int i = 0; i < 300; ++i) order[i] = (i * 137) % 300 + 1;
  for (int k = 0; k < 300; ++k) {
    t.ReadRecord(order[k]);
    // QTY 0 makes the FOR condition false, so the write removes the entry though the key itself is
    // unchanged.
    t.SetNumber(t.FieldOf("QTY"), 0);
    t.WriteRecord(order[k]);
    if (k % 50 == 0) {
      EXPECT_EQ(ix.KeyCount(), static_cast<uint64_t>(300 - k - 1));
    }
  }
  EXPECT_EQ(ix.KeyCount(), 0u);
  EXPECT_EQ(ix.First(), 0u);
  EXPECT_EQ(ReadBytes(dir_ / "LIVE.ntx").size(), size);  // deletes here append no page
  t.Close();
  ExpectSound(path, {"LIVE"});
  t.Open(path, true, true);
  t.AddIndex(NtxIndex::Open(t, "LIVE"));
  // Puts every third record, 100 in total, back into the emptied tree through a fresh handle. This
  // shows that the pages left by the deletes can take inserts again.
  for (int i = 1; i <= 300; i += 3) {
    t.ReadRecord(i);
    t.SetNumber(t.FieldOf("QTY"), 5);
    t.WriteRecord(i);
  }
  EXPECT_EQ(dynamic_cast<NtxIndex&>(t.Index(0)).KeyCount(), 100u);
  t.Close();
  ExpectSound(path, {"LIVE"});
}

TEST_F(NtxTest, RebuildAfterPackAndReindex) {
  std::string path = MakeTable();
  uint32_t counter = 0;
  {
    DbfTable t;
    t.Open(path, false, true);
    // Only 97 different names, so the rebuild has to cope with runs of five or six equal keys.
    for (int i = 0; i < 500; ++i) Append(t, "R" + std::to_string(i % 97), i);
    t.AddIndex(NtxIndex::Create(t, "BYNAME", "NAME", false, false));
    // Marks the odd record numbers, which leaves 250 of the 500 for Pack to keep.
    for (int i = 1; i <= 500; i += 2) {
      t.ReadRecord(i);
      t.MarkDeleted();
    }
    t.Pack();
    EXPECT_EQ(t.RecordCount(), 250u);
    // Pack itself already brings the open index in line with the renumbered records; the explicit
    // Rebuild comes after it.
    EXPECT_EQ(dynamic_cast<NtxIndex&>(t.Index(0)).KeyCount(), 250u);
    // Read after Pack, so that a new value further down cannot be credited to Pack.
    counter = Le16(ReadBytes(dir_ / "BYNAME.ntx"), 2);
    t.Index(0).Rebuild(t);
  }
  std::vector<uint8_t> f = ReadBytes(dir_ / "BYNAME.ntx");
  EXPECT_NE(Le16(f, 2), counter);  // readers of the old tree must not keep its pages
  EXPECT_EQ(Le16(f, 1024), 0u);  // the empty root of the rebuild stays behind, unused
  EXPECT_NE(Le32(f, 4), 1024u);
  ExpectSound(path, {"BYNAME"});
}

TEST_F(NtxTest, OpenErrors) {
  std::string path = MakeTable();
  DbfTable t;
  t.Open(path, true, true);
  try {
    NtxIndex::Open(t, "NOPE");
    // Reached when Open does not throw; FAIL ends the test there.
    FAIL();
  } catch (const ETableError& e) {
    EXPECT_EQ(std::string(e.what()), "File " + (dir_ / "NOPE.ntx") + " could not be found");
  }
  EXPECT_THROW(NtxIndex::Create(t, "BAD", "NAME +", false, false), ETableExpression);
  // The key would be 300 bytes long, over the limit of 240.
  EXPECT_THROW(NtxIndex::Create(t, "LONG", "PadR(NAME, 300)", false, false), ETableError);
}

// Damaged files: a clear error, never a crash, a hang or a write somewhere else.
TEST_F(NtxTest, CorruptedFilesGiveAClearError) {
  std::string path = MakeTable();
  {
    DbfTable t;
    t.Open(path, true, true);
    for (int i = 0; i < 200; ++i) Append(t, "K" + std::to_string(1000 + i));
    NtxIndex::Create(t, "GOOD", "NAME", false, false);
  }
  const std::vector<uint8_t> good = ReadBytes(dir_ / "GOOD.ntx");
  const uint32_t root = Le32(good, 4);
  RawPage r = PageAt(good, root, 16);
  ASSERT_GT(r.n, 0);
  const uint32_t leaf = r.child[0];
  auto put16 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
  };
  // Takes item offsets from the undamaged file, so a case can still address an item after it has
  // changed other bytes.
  auto item = [&](uint32_t page, int i) { return page + Le16(good, page + 2 + 2 * i); };
  // Each case spoils one thing in a copy of the good file. Where two fields depend on each other
  // both are changed, as with key size 241 and item size 249, so that the mismatch is not what
  // gets noticed.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"key size 0", [&](auto& b) { put16(b, 14, 0); }},
      {"key size 241", [&](auto& b) { put16(b, 14, 241), put16(b, 12, 249); }},
      {"maximum too large", [&](auto& b) { put16(b, 18, 60); }},
      {"root outside", [&](auto& b) { put32(b, 4, 1 << 30); }},
      {"item offset outside", [&](auto& b) { put16(b, root + 2, 1020); }},
      {"n above maximum", [&](auto& b) { put16(b, leaf, 39); }},
      {"child outside", [&](auto& b) { put32(b, item(root, 0), 99 * 1024); }},
      {"child not a page", [&](auto& b) { put32(b, item(root, 0), 1500); }},
      {"cycle", [&](auto& b) { put32(b, item(leaf, 0), root); }},
      {"self", [&](auto& b) { put32(b, item(leaf, 0), leaf); }},
      {"signature", [&](auto& b) { put16(b, 0, 9); }},
      {"entry of record 0", [&](auto& b) { put32(b, item(leaf, 3) + 4, 0); }},
      {"pages reached many times",  // each leaf's children all lead to the leaf before it
       [&](auto& b) {
         // There is no cycle here, so remembering the path from the root is not enough to notice
         // it. A leaf with 34 keys has 35 children, which makes 35 ways into the leaf before it,
         // 35 x 35 into the one before that, and so on. The walk has to be refused long before it
         // has followed them all.
         for (int l = 1; l <= r.n; ++l) {
           const int n = static_cast<int>(Le16(good, r.child[l]));
           for (int i = 0; i <= n; ++i) put32(b, item(r.child[l], i), r.child[l - 1]);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    c.damage(bad);
    testing::WriteBytes(dir_ / "BAD.ntx", bad);
    DbfTable t;
    t.Open(path, true, true);
    // Stays empty if nothing throws, and the comparison after the block then fails. The error may
    // come from any step: opening, walking, counting or updating.
    std::string message;
    try {
      auto ix = NtxIndex::Open(t, "BAD");
      int steps = 0;
      for (uint32_t rec = ix->First(); rec != 0; rec = ix->Next()) {
        // Far above the 200 entries of the good file; turns an endless walk into a failure and not
        // a hanging test.
        if (++steps > 100000) {
          ADD_FAILURE() << "the walk does not end";
          break;
        }
      }
      ix->KeyCount();
      t.AddIndex(std::move(ix));
      t.ReadRecord(5);
      // K0000 sorts before all other keys and K1100 in the middle of them, so the two writes go
      // down to different parts of the tree.
      t.SetRaw(t.FieldOf("NAME"), "K0000");
      t.WriteRecord(5);
      Append(t, "K1100");
    } catch (const ETableError& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "Index file " + (dir_ / "BAD.ntx") + " is corrupted");
    t.Close();
    std::vector<uint8_t> after = ReadBytes(dir_ / "BAD.ntx");
    // The damaged file must not have grown: no page may be appended on the strength of bad
    // offsets.
    EXPECT_EQ(after.size(), bad.size());
    EXPECT_FALSE(DbCheck::Check(path, {"BAD"}).Sound());
  }
}

// --- Randomized runs -----------------------------------------------------------------------------

int OperationCount() {
  const char* env = std::getenv("KELVANE_NTX_RANDOM_OPS");
  // A value that is not a number gives 0 from atoi, and 0 or a negative number falls back to
  // 20000.
  int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 20000;
}

const char* const kIndexNames[] = {"RNAME", "RQTY", "RDAY"};

// Opens the three indexes of the randomized runs: a C key, a descending N key and a D key
// with a FOR condition.
void OpenRandomIndexes(DbfTable& t) {
  // Opens in array order, so t.Index(k) belongs to kIndexNames[k].
  for (const char* name : kIndexNames) t.AddIndex(NtxIndex::Open(t, name));
}

void CreateRandomIndexes(DbfTable& t) {
  // The two flags are unique, then descending. Creating here just writes the files; each handle
  // attaches them later with OpenRandomIndexes.
  NtxIndex::Create(t, "RNAME", "Upper(NAME)+CODE", false, false);
  NtxIndex::Create(t, "RQTY", "QTY", false, true);
  // The condition depends on the deletion mark and on QTY, so entries come and go here while the
  // DAY key stays the same.
  NtxIndex::Create(t, "RDAY", "DAY", false, false, "!Deleted() .and. QTY >= 0");
}

// One random operation: append, key change or delete/recall. Rewrites hold the record lock
// and re-read the record under it, as every writer must.
void RandomStep(DbfTable& t, std::mt19937& rng) {
  // One to six letters out of four: many equal names and many that are prefixes of others, the
  // cases where ordering is easiest to get wrong.
  auto name = [&] {
    std::string s;
    int len = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < len; ++i) s += static_cast<char>('a' + rng() % 4);
    return s;
  };
  auto fill = [&] {
    t.SetRaw(t.FieldOf("NAME"), name());
    t.SetRaw(t.FieldOf("CODE"), std::to_string(rng() % 10));
    // Quarter steps from -250 to 250, which two decimals hold exactly. The cast to int comes
    // before the subtraction because rng() is unsigned and would wrap below zero.
    t.SetNumber(t.FieldOf("QTY"), static_cast<double>(static_cast<int>(rng() % 2001) - 1000) / 4);
    // One in five dates is empty and the rest fall on 40 days, so the DAY index gets long runs of
    // equal keys.
    t.SetJulian(t.FieldOf("DAY"), rng() % 5 == 0 ? 0 : DbfDate::ToJulian(2020, 1, 1) + rng() % 40);
  };
  uint32_t count = t.RecordCount();
  int op = static_cast<int>(rng() % 10);
  // Appends until there are 20 records, so that later steps have something to pick. After that
  // about 40% of steps append, 40% change a field and 20% delete or recall.
  if (count < 20 || op < 4) {
    t.BlankRecord();
    fill();
    t.AppendRecord();
    return;
  }
  uint32_t r = 1 + rng() % count;
  if (!t.LockRecord(r)) return;  // the other writer has it
  t.ReadRecord(r);
  if (op < 8) {
    // Changes one field per step, so usually one index gets a new key while the others see a write
    // that leaves theirs alone.
    int which = static_cast<int>(rng() % 3);
    if (which == 0) t.SetRaw(t.FieldOf("NAME"), name());
    if (which == 1) {
      t.SetNumber(t.FieldOf("QTY"), static_cast<double>(static_cast<int>(rng() % 2001) - 1000) / 4);
    }
    if (which == 2) t.SetJulian(t.FieldOf("DAY"), DbfDate::ToJulian(2020, 1, 1) + rng() % 40);
    t.WriteRecord(r);
  } else if (t.Deleted()) {
    t.Recall();
  } else {
    t.MarkDeleted();
  }
  // An exception from the write skips this line; a caller that catches one must release the locks
  // itself, as the forked writers below do.
  t.Unlock();
}

std::vector<std::string> RandomIndexList() {
  return std::vector<std::string>(std::begin(kIndexNames), std::end(kIndexNames));
}

// The index order equals a plain sort of the table's keys (equal keys in any order).
void ExpectOrderMatchesSort(DbfTable& t, NtxIndex& ix) {
  // Builds the expected order from the table alone, using the index just for its key expression,
  // FOR condition and comparison. Compare follows the direction of the index, so the descending
  // RQTY needs no special case.
  std::vector<std::pair<std::string, uint32_t>> expected;
  std::string key;
  for (uint32_t n = 1; n <= t.RecordCount(); ++n) {
    t.ReadRecord(n);
    if (!ix.ForHolds()) continue;
    ix.KeyOfCurrent(key);
    expected.emplace_back(key, n);
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [&](const auto& a, const auto& b) { return ix.Compare(a.first, b.first) < 0; });
  // Keeps the keys without record numbers, since the position of a record among equal keys is not
  // fixed here.
  std::vector<std::string> walked;
  for (uint32_t r = ix.First(); r != 0; r = ix.Next()) walked.push_back(ix.CurrentKey());
  ASSERT_EQ(walked.size(), expected.size()) << ix.Name();
  for (size_t i = 0; i < walked.size(); ++i) {
    ASSERT_EQ(walked[i], expected[i].first) << ix.Name() << " entry " << i;
  }
  // And backwards.
  size_t i = walked.size();
  for (uint32_t r = ix.Last(); r != 0; r = ix.Previous()) {
    // Stops the index i from going below zero if the backward walk yields more entries than the
    // forward one; the check after the loop catches a walk that yields fewer.
    ASSERT_GT(i, 0u);
    ASSERT_EQ(ix.CurrentKey(), walked[--i]);
  }
  EXPECT_EQ(i, 0u);
}

TEST_F(NtxTest, RandomizedUpdatesOneHandle) {
  std::string path = MakeTable("RAND");
  DbfTable t;
  t.Open(path, true, true);
  t.SetLockProtocol(LockProtocol::ClipLock);
  CreateRandomIndexes(t);
  OpenRandomIndexes(t);
  // A fixed seed, so a failing run can be repeated.
  std::mt19937 rng(7);
  const int ops = OperationCount();
  for (int i = 0; i < ops; ++i) RandomStep(t, rng);
  for (size_t k = 0; k < t.IndexCount(); ++k) {
    ExpectOrderMatchesSort(t, dynamic_cast<NtxIndex&>(t.Index(k)));
  }
  t.Close();
  ExpectSound(path, RandomIndexList());
}

// Two handles of one process take turns: each must notice the other's splits (a new root
// offset never changes, but the pages under it do) through the header's change counter.
TEST_F(NtxTest, TwoHandlesTakingTurns) {
  std::string path = MakeTable("TURNS");
  DbfTable a, b;
  a.Open(path, true, true);
  CreateRandomIndexes(a);
  b.Open(path, true, true);
  // Both handles keep their indexes open for the whole run, so whatever one of them remembers
  // about a page goes stale as soon as the other writes.
  for (DbfTable* t : {&a, &b}) {
    t->SetLockProtocol(LockProtocol::ClipLock);
    OpenRandomIndexes(*t);
  }
  std::mt19937 rng(11);
  const int ops = std::max(2000, OperationCount() / 5);
  // Steps never overlap: each one ends, with its record lock released, before the next handle is
  // chosen.
  for (int i = 0; i < ops; ++i) RandomStep(rng() % 2 ? a : b, rng);
  a.Close();
  b.Close();
  ExpectSound(path, RandomIndexList());
}

// A reader walking the order notices another handle's rebuild and its appends, and finds its
// place again by key and record.
TEST_F(NtxTest, ReaderFollowsAnotherHandlesRebuild) {
  std::string path = MakeTable();
  DbfTable writer, reader;
  writer.Open(path, true, true);
  for (int i = 0; i < 400; ++i) Append(writer, "K" + std::to_string(1000 + i));
  writer.AddIndex(NtxIndex::Create(writer, "BYNAME", "NAME", false, false));
  reader.Open(path, true, false);
  auto ix = NtxIndex::Open(reader, "BYNAME");
  EXPECT_EQ(ix->First(), 1u);
  // First is on record 1 with K1000, so 99 steps lead to record 100 with K1099.
  for (int i = 0; i < 99; ++i) ix->Next();
  EXPECT_EQ(ix->CurrentRecord(), 100u);
  writer.Index(0).Rebuild(writer);
  // Records 401 to 600 get keys from K10990 to K1099199. They all sort after K1099 and before
  // K1100, directly in front of the reader.
  for (int i = 0; i < 200; ++i) Append(writer, "K1099" + std::to_string(i));
  std::vector<uint32_t> rest;
  for (uint32_t r = ix->Next(); r != 0; r = ix->Next()) rest.push_back(r);
  // The 200 new entries plus the old records 101 to 400. A reader that went on from its old pages
  // would miss the new ones.
  ASSERT_EQ(rest.size(), 500u);
  EXPECT_EQ(rest[0], 401u);  // "K10990" follows "K1099"
  EXPECT_EQ(rest[200], 101u);
}

TEST_F(NtxTest, TwoProcessesWritingAtOnce) {
  std::string path = MakeTable("PROCS");
  {
    // This handle is gone before the fork, so the children do not inherit its open files; each one
    // opens its own.
    DbfTable t;
    t.Open(path, true, true);
    CreateRandomIndexes(t);
  }
  const int ops = std::max(2000, OperationCount() / 2);
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A failed expectation in a child would be recorded in the child's memory and lost, so the
      // result goes back to the parent as the exit status.
      int status = 0;
      try {
        DbfTable t;
        t.Open(path, true, true);
        t.SetLockProtocol(LockProtocol::ClipLock);
        OpenRandomIndexes(t);
        // Different seeds, so the two writers do not issue the same sequence of operations.
        std::mt19937 rng(100 + c);
        int refused = 0;
        for (int i = 0; i < ops; ++i) {
          try {
            RandomStep(t, rng);
          } catch (const ETableError& e) {
            // Two writers in tight loops can keep an index file from the other for longer than
            // the 100 x 50 ms retries: that write is abandoned before anything is written.
            if (std::string(e.what()).rfind("Can not Lock file", 0) != 0) throw;
            // The exception left RandomStep before its Unlock. The loop below gives back whatever
            // is still held, or the other process could be shut out of that record.
            ++refused;
            while (t.LockCount() > 0) t.Unlock();
          }
        }
        t.Close();
        // Some refusals are normal under this load, but more than one in ten means the writers are
        // hardly getting through.
        if (refused > ops / 10) {
          std::fprintf(stderr, "child %d: %d of %d writes refused\n", c, refused, ops);
          status = 1;
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child %d: %s\n", c, e.what());
        status = 1;
      }
      // _exit does not flush stdio. It is used because a normal return would run the rest of the
      // test program a second time in the child and destroy the fixture, directory included, under
      // the parent.
      std::fflush(stderr);
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails this too, since WIFEXITED is false then.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ExpectSound(path, RandomIndexList());
  DbfTable t;
  t.Open(path, true, false);
  OpenRandomIndexes(t);
  // Two writers with about 40% appends each should add some 0.8 x ops records. Half of ops leaves
  // room for refused writes and still shows that the children did real work.
  EXPECT_GT(t.RecordCount(), static_cast<uint32_t>(ops / 2));
  for (size_t k = 0; k < t.IndexCount(); ++k) {
    ExpectOrderMatchesSort(t, dynamic_cast<NtxIndex&>(t.Index(k)));
  }
}

}  // namespace
}  // namespace kelvane
