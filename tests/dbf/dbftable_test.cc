/*
 * Exercises the building, opening, reading, editing and packing of DBF tables by comparing what
 * DbfTable reports with the exact bytes on disk. A test typically creates a table with DbfBuilder
 * in its own TempDir, opens it with DbfTable and reads the raw file back through ReadBytes, Le16,
 * Le32 and Text. Edits go through one record buffer: BlankRecord or ReadRecord fills it, the Set
 * calls change it, and AppendRecord or WriteRecord puts it in the file, in that order. The second
 * argument of Open is true for a shared handle, and the third is true wherever a test writes.
 */
#include "dbf/dbftable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <tuple>

using namespace std::string_literals;

#include "dbf/dbfbuilder.h"
#include "dbf/tableerror.h"
#include "dbf/testutil.h"
#include "platform/dbfdate.h"
#include "platform/textfmt.h"

namespace kelvane {
namespace {

using testing::ErrorOf;
using testing::Le16;
using testing::Le32;
using testing::ReadBytes;
using testing::TempDir;
using testing::Text;

// The table of the examples: NAME C 16, QTY N 8.2.
std::string MakeNameQty(const TempDir& dir, const std::string& name = "T.DBF") {
  // The offsets used throughout follow from these two fields: the header is 32 + 2 * 32 + 1 = 97
  // bytes, and a record is 1 flag byte + 16 + 8 = 25 bytes, so record n starts at 97 + (n - 1) *
  // 25.
  return DbfBuilder::Create(dir / name, DbfKind::Clipper,
                            {{"name", 'C', 16, 0}, {"qty", 'N', 8, 2}});
}

TEST(DbfBuilderTest, FreshTableIsExactlyHeaderDescriptorsTerminatorAndEof) {
  TempDir dir;
  std::string path = MakeNameQty(dir);
  auto b = ReadBytes(path);
  // 97 header bytes plus the single 0x1A end mark; the later fixed indexes rely on this size, so
  // the test stops here if it is wrong.
  ASSERT_EQ(b.size(), 98u);
  DateTime now = Now();
  EXPECT_EQ(b[0], 0x03);
  EXPECT_EQ(b[1], now.year % 100);
  EXPECT_EQ(b[2], now.month);
  EXPECT_EQ(b[3], now.day);
  EXPECT_EQ(Le32(b, 4), 0u);
  EXPECT_EQ(Le16(b, 8), 97u);
  EXPECT_EQ(Le16(b, 10), 25u);
  for (int i = 12; i < 32; ++i) EXPECT_EQ(b[i], 0) << i;
  // The explicit length keeps the NUL in the expected text; a plain literal would stop before it
  // and the terminator would go unchecked.
  EXPECT_EQ(Text(b, 32, 5), std::string("NAME\0", 5));
  // Descriptors are 32 bytes each and start at 32; within one, the type is at +11, the width at
  // +16 and the decimals at +17.
  EXPECT_EQ(b[43], 'C');
  EXPECT_EQ(b[48], 16);
  EXPECT_EQ(Text(b, 64, 4), "QTY\0"s);
  EXPECT_EQ(b[64 + 11], 'N');
  EXPECT_EQ(b[64 + 16], 8);
  EXPECT_EQ(b[64 + 17], 2);
  EXPECT_EQ(b[96], 0x0D);
  EXPECT_EQ(b[97], 0x1A);
  // Neither field is a memo type, so no memo file may appear beside the table.
  EXPECT_FALSE(std::filesystem::exists(dir / "T.DBT"));
}

TEST(DbfBuilderTest, LongCharacterFieldAndMemoFile) {
  TempDir dir;
  // The name has no extension, so the builder must add .DBF. NOTE asks for width 4 and 2 decimals
  // to show that a memo field's own numbers are overridden.
  std::string path = DbfBuilder::Create(dir / "memo100", DbfKind::Clipper,
                                        {{"TEXT", 'C', 300, 0}, {"NOTE", 'M', 4, 2}});
  EXPECT_EQ(path, dir / "memo100.DBF");
  auto b = ReadBytes(path);
  EXPECT_EQ(b[0], 0x83);
  // A character width above 255 spills into the decimals byte: 300 = 1 * 256 + 44, low byte first.
  EXPECT_EQ(b[32 + 16], 44);
  EXPECT_EQ(b[32 + 17], 1);
  EXPECT_EQ(b[64 + 16], 10);  // memo fields are always 10 wide
  EXPECT_EQ(b[64 + 17], 0);
  auto m = ReadBytes(dir / "memo100.DBT");
  // One 512-byte header block plus an end mark. The first four bytes hold the next free block,
  // which is 1 because block 0 is the header.
  ASSERT_EQ(m.size(), 513u);
  EXPECT_EQ(Le32(m, 0), 1u);
  EXPECT_EQ(Text(m, 8, 8), "memo100\0"s.substr(0, 8));
  EXPECT_EQ(m[512], 0x1A);

  DbfTable t;
  t.Open(path, true, false);
  // Opening joins the two width bytes again and reports no decimals; read as a plain byte, the
  // width would be 44 and every later offset wrong. Offsets count the flag byte: 1 + 300 = 301,
  // and 301 + 10 gives the record length.
  EXPECT_EQ(t.Field(0).length, 300u);
  EXPECT_EQ(t.Field(0).decimals, 0u);
  EXPECT_EQ(t.Field(1).offset, 301u);
  EXPECT_EQ(t.RecordLength(), 311u);
}

TEST(DbfBuilderTest, RefusesBadFieldLists) {
  TempDir dir;
  // In turn: no fields, an unknown type, a zero-width character field, a numeric width that does
  // not fit one byte, and a record of 1 + 65535 = 65536 bytes, one more than the 16-bit record
  // length can hold.
  std::vector<std::vector<DbfFieldDef>> bad = {
      {}, {{"A", 'X', 5, 0}}, {{"A", 'C', 0, 0}}, {{"A", 'N', 300, 0}}, {{"A", 'C', 65535, 0}}};
  for (const auto& fields : bad) {
    EXPECT_EQ(ErrorOf([&] { DbfBuilder::Create(dir / "BAD", DbfKind::Clipper, fields); }),
              "Field list is invalid");
  }
}

TEST(DbfTableTest, AppendWritesRecordAndEofAndRewritesHeader) {
  TempDir dir;
  std::string path = MakeNameQty(dir);
  DbfTable t;
  t.Open(path, true, true);
  t.BlankRecord();
  // The first 17 blanks are the flag byte and the 16 characters of NAME. A blank numeric field
  // holds a formatted zero, not spaces.
  EXPECT_EQ(std::string(t.RecordBuffer(), 25), std::string(17, ' ') + "    0.00");
  t.SetRaw(t.FieldOf("NAME"), "Flat white");
  t.AppendRecord();
  EXPECT_EQ(t.RecNo(), 1u);
  auto b = ReadBytes(path);
  // The new record overwrites the old end mark at 97 and a fresh one follows it, hence 25 + 1
  // bytes after the header.
  ASSERT_EQ(b.size(), 97u + 26u);
  EXPECT_EQ(Text(b, 97, 26), " Flat white          0.00\x1A");
  EXPECT_EQ(Le32(b, 4), 1u);
}

TEST(DbfTableTest, NumbersAreFormattedToTheFieldOrRefused) {
  TempDir dir;
  std::string path = DbfBuilder::Create(dir / "N.DBF", DbfKind::Clipper,
                                        {{"QTY", 'N', 8, 2}, {"CODE", 'N', 5, 0}});
  DbfTable t;
  t.Open(path, false, true);
  t.BlankRecord();
  const DbfField& qty = t.FieldOf("qty");
  const DbfField& code = t.FieldOf("code");
  // A value is rounded to the field's decimals first and then measured: 99999.995 becomes
  // 100000.00, nine characters for a width of 8, and is refused. 2.675 must give 2.68 although its
  // binary value lies just below the half, and -0.001 must lose its sign along with its digits.
  struct Case {
    const DbfField* field;
    double value;
    bool fits;
    const char* stored;
  } cases[] = {
      {&qty, 12345.678, true, "12345.68"}, {&qty, -1.5, true, "   -1.50"},
      {&qty, 2.675, true, "    2.68"},     {&qty, 0.125, true, "    0.13"},
      {&qty, -0.001, true, "    0.00"},    {&qty, 99999.995, false, nullptr},
      {&code, 42, true, "   42"},          {&code, -9999.4, true, "-9999"},
      {&code, 99999.5, false, nullptr},
  };
  for (const Case& c : cases) {
    // A copy of the old content, since a refused number must leave the field exactly as it was.
    std::string before(t.GetRaw(*c.field));
    EXPECT_EQ(t.SetNumber(*c.field, c.value), c.fits) << c.value;
    EXPECT_EQ(t.GetRaw(*c.field), c.fits ? c.stored : before) << c.value;
  }
  ASSERT_TRUE(t.SetNumber(qty, 12345.678));
  // 123456.78 needs nine characters; the stored text, and so the number read back, stays at the
  // rounded 12345.68.
  EXPECT_FALSE(t.SetNumber(qty, 123456.78));
  EXPECT_EQ(t.GetRaw(qty), "12345.68");
  EXPECT_DOUBLE_EQ(t.GetNumber(qty), 12345.68);
  // Text that is no number, or blank, reads as 0 without an error; the display still shows the
  // field's two decimals.
  t.SetRaw(qty, "abc");
  EXPECT_EQ(t.GetNumber(qty), 0);
  t.SetRaw(qty, "");
  EXPECT_EQ(t.GetNumber(qty), 0);
  EXPECT_EQ(t.GetDisplay(qty), "0.00");
}

// Gives each test a shared, writable table with one field of each non-numeric type and a blank
// record in the buffer. No record is appended, so field tests work on the buffer alone, while memo
// text goes straight to TYPES.DBT. t_ is declared after dir_ and is therefore destroyed before it.
class FieldTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Widths of 0 are accepted for the types with a fixed width: DAY comes out 8 wide, FLAG 1,
    // NOTE and PIC 10.
    path_ = DbfBuilder::Create(dir_ / "TYPES.DBF", DbfKind::Clipper,
                               {{"DAY", 'D', 0, 0},
                                {"FLAG", 'L', 0, 0},
                                {"NAME", 'C', 6, 0},
                                {"NOTE", 'M', 0, 0},
                                {"PIC", 'B', 0, 0},
                                {"OLE", 'G', 0, 0}});
    t_.Open(path_, true, true);
    t_.BlankRecord();
  }
  TempDir dir_;
  std::string path_;
  DbfTable t_;
};

// Blank and all-zero dates read as 0, and 0 is written back as blanks. A well-formed date that
// does not exist gives a fixed substitute day, and 21/06/16 is taken as day, month and a year in
// the 2000s.
TEST_F(FieldTypesTest, DatesReadAndWrite) {
  const DbfField& day = t_.FieldOf("DAY");
  struct Case {
    const char* raw;
    int64_t julian;
  } cases[] = {
      {"        ", 0},
      {"00000000", 0},
      {"20160621", DbfDate::ToJulian(2016, 6, 21)},
      {"20160631", 2415019},  // impossible: 30 December 1899
      {"21/06/16", DbfDate::ToJulian(2016, 6, 21)},
  };
  for (const Case& c : cases) {
    t_.SetRaw(day, c.raw);
    EXPECT_EQ(t_.GetJulian(day), c.julian) << c.raw;
  }
  // SetRaw stores any text; only the conversion in GetJulian raises, naming the table, the field
  // and the stored characters.
  t_.SetRaw(day, "garbage!");
  EXPECT_EQ(ErrorOf([&] { t_.GetJulian(day); }), "Invalid date in field TYPES->DAY (garbage!)");
  t_.SetJulian(day, DbfDate::ToJulian(2016, 6, 21));
  EXPECT_EQ(t_.GetRaw(day), "20160621");
  EXPECT_EQ(t_.GetDisplay(day), "21/06/2016");
  t_.SetJulian(day, 0);
  EXPECT_EQ(t_.GetRaw(day), "        ");
  EXPECT_EQ(t_.GetDisplay(day), "");
  EXPECT_EQ(ErrorOf([&] { t_.SetJulian(day, -1); }), "Invalid Date value for field DAY");
}

// Reading accepts T, Y and J in either case as true and takes the other characters tried here,
// even an unknown one, as false. Writing from text is stricter: words and numbers are understood,
// with 2.5 true because it is not zero, but an unknown word raises.
TEST_F(FieldTypesTest, LogicalsReadAndWrite) {
  const DbfField& flag = t_.FieldOf("FLAG");
  for (const char* yes : {"T", "t", "Y", "y", "J", "j"}) {
    t_.SetRaw(flag, yes);
    EXPECT_TRUE(t_.GetLogical(flag)) << yes;
  }
  for (const char* no : {" ", "F", "N", "?"}) {
    t_.SetRaw(flag, no);
    EXPECT_FALSE(t_.GetLogical(flag)) << no;
  }
  t_.SetLogical(flag, true);
  EXPECT_EQ(t_.GetRaw(flag), "T");
  struct Case {
    const char* text;
    const char* stored;
  } texts[] = {{"yes", "T"}, {"no", "F"}, {"Ja", "T"}, {"0", "F"}, {"2.5", "T"}};
  for (const Case& c : texts) {
    t_.SetLogicalText(flag, c.text);
    EXPECT_EQ(t_.GetRaw(flag), c.stored) << c.text;
  }
  EXPECT_EQ(ErrorOf([&] { t_.SetLogicalText(flag, "maybe"); }),
            "Invalid Logical value for field FLAG");
}

TEST_F(FieldTypesTest, LookupTypesAndDisplay) {
  // Lookup ignores case and trailing blanks. Field numbers start at 1, which leaves 0 free to mean
  // not found; 7 is one past the six fields.
  EXPECT_EQ(t_.FieldNumber("name  "), 3);
  EXPECT_EQ(t_.FieldNumber("Flag"), 2);
  EXPECT_EQ(t_.FieldNumber("NOPE"), 0);
  EXPECT_EQ(t_.FieldByNumber(7), nullptr);
  EXPECT_EQ(ErrorOf([&] { t_.FieldOf("NOPE"); }), "There is no field name " + path_ + "->NOPE");
  // A getter checks the field's type before use, so a character field is not quietly parsed as a
  // number.
  EXPECT_EQ(ErrorOf([&] { t_.GetNumber(t_.FieldOf("NAME")); }), "Field NAME is the incorrect type");
  EXPECT_EQ(ErrorOf([&] { t_.GetMemo(t_.FieldOf("DAY")); }), "Field DAY is the incorrect type");
  // Raw text is cut to the field width of 6; shorter text is padded in the record, and the padding
  // is trimmed again for display.
  t_.SetRaw(t_.FieldOf("NAME"), "abcdefgh");
  EXPECT_EQ(t_.GetRaw(t_.FieldOf("NAME")), "abcdef");
  t_.SetRaw(t_.FieldOf("NAME"), "ab");
  EXPECT_EQ(t_.GetDisplay(t_.FieldOf("NAME")), "ab");
  EXPECT_EQ(t_.GetDisplay(t_.FieldOf("PIC")), "--binary--");
  // The marker's case tells whether there is content: lower case for an empty block number, upper
  // case for a non-zero one. Block numbers are stored right-aligned in the 10 characters.
  t_.SetRaw(t_.FieldOf("PIC"), "3");
  EXPECT_EQ(t_.GetRaw(t_.FieldOf("PIC")), "         3");
  EXPECT_EQ(t_.GetDisplay(t_.FieldOf("PIC")), "--BINARY--");
  EXPECT_EQ(t_.GetDisplay(t_.FieldOf("OLE")), "-general--");
}

TEST_F(FieldTypesTest, MemoInPlaceNewBlocksAndEmpty) {
  const DbfField& note = t_.FieldOf("NOTE");
  std::string dbt = dir_ / "TYPES.DBT";
  // 5 characters plus two 0x1A end marks fit one 512-byte block, so the memo takes block 1 and the
  // next free block moves to 2.
  t_.SetMemo(note, "hello");
  EXPECT_EQ(t_.GetRaw(note), "         1");
  EXPECT_EQ(Le32(ReadBytes(dbt), 0), 2u);
  t_.SetMemo(note, "hi");  // fits the old block: written in place
  EXPECT_EQ(t_.MemoBlock(note), 1u);
  auto m = ReadBytes(dbt);
  // The rest of the block is cleared, so the "o" of the longer "hello", which stood at this fifth
  // position, is gone.
  EXPECT_EQ(Text(m, 512, 5), "hi\x1A\x1A\0"s);
  EXPECT_EQ(m[1023], 0);
  EXPECT_EQ(t_.GetMemo(note), "hi");
  // 600 + 2 end marks = 602 bytes, more than one block holds. The memo moves to blocks 2 and 3,
  // and the next free block becomes 4.
  std::string big(600, 'x');
  t_.SetMemo(note, big);  // needs two blocks: new blocks at the end
  EXPECT_EQ(t_.MemoBlock(note), 2u);
  EXPECT_EQ(Le32(ReadBytes(dbt), 0), 4u);
  EXPECT_EQ(t_.GetMemo(note), big);
  EXPECT_EQ(t_.GetMemoLength(note), 600u);
  EXPECT_EQ(t_.GetDisplay(note), big);
  // An empty memo sets the field to block 0 and also overwrites the start of the old text at 2 *
  // 512 = 1024 with end marks.
  t_.SetMemo(note, "");
  EXPECT_EQ(t_.GetRaw(note), "         0");
  m = ReadBytes(dbt);
  EXPECT_EQ(Text(m, 1024, 3), "\x1A\x1A\0"s);
  EXPECT_EQ(Le32(m, 0), 4u);  // freed blocks are never reused
}

TEST_F(FieldTypesTest, BrokenMemosRaiseReadErrors) {
  const DbfField& note = t_.FieldOf("NOTE");
  t_.SetRaw(note, "99");  // past the end of the memo file
  EXPECT_EQ(ErrorOf([&] { t_.GetMemo(note); }), "Error on Read of file " + dir_ / "TYPES.DBT");
  testing::WriteBytes(dir_ / "TYPES.DBT", std::vector<uint8_t>(600, 'z'));  // no 0x1A at all
  // Block 1 starts at 512 and has only 88 bytes before the file ends. With no end mark in them the
  // read must fail rather than return the text found so far.
  t_.SetRaw(note, "1");
  EXPECT_EQ(ErrorOf([&] { t_.GetMemo(note); }), "Error on Read of file " + dir_ / "TYPES.DBT");
}

TEST(DbfTableOpenTest, CountComesFromTheFileSize) {
  TempDir dir;
  std::string path = MakeNameQty(dir);
  {
    DbfTable t;
    t.Open(path, false, true);
    for (int i = 0; i < 12; ++i) {
      t.BlankRecord();
      t.AppendRecord();
    }
  }
  // The inner scope has destroyed the writing handle by now. The file is 97 + 12 * 25 + 1 = 398
  // bytes, and the three added below make 401: (401 - 97) / 25 = 12 whole records, whatever the
  // header says.
  auto b = ReadBytes(path);
  b[4] = 10;                           // header says 10
  b.insert(b.end(), {'x', 'y', 'z'});  // a partly written 13th record
  testing::WriteBytes(path, b);
  DbfTable t;
  t.Open(path, true, false);
  EXPECT_EQ(t.RecordCount(), 12u);
}

TEST(DbfTableOpenTest, BadHeadersAreRefusedAndNothingIsWritten) {
  TempDir dir;
  std::string good_path = MakeNameQty(dir, "GOOD.DBF");
  const auto good = ReadBytes(good_path);
  std::string path = dir / "BAD.DBF";
  // Works on a copy of the valid file, so each case differs from it in one place and its error can
  // only come from that place.
  auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    auto b = good;
    for (size_t i = 0; i < bytes.size(); ++i) b[at + i] = bytes[i];
    return b;
  };
  std::string invalid = "Table Header for " + path + " is invalid";
  // A file too short for the 32-byte header is a read error; the others can be read in full but
  // contradict themselves. 255 lies past the 98 bytes of the file, and 24 falls one short of 1 +
  // 16 + 8.
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error;
  } cases[] = {
      {std::vector<uint8_t>(good.begin(), good.begin() + 20), "Error on Read of file " + path},
      {patched(0, {0x02}), invalid},
      {patched(8, {32, 0}), invalid},       // header length below 33
      {patched(8, {0xFF, 0x00}), invalid},  // header length past the end of the file
      {patched(10, {0, 0}), invalid},       // record length 0
      {patched(10, {24, 0}), invalid},      // record length not 1 + the field lengths
      {patched(96, {0x20}), invalid},       // no 0x0D after the descriptors
  };
  for (const Case& c : cases) {
    testing::WriteBytes(path, c.bytes);
    DbfTable t;
    // Opened exclusive and writable on purpose, so a repair or header rewrite during a failed open
    // would be possible and show up in the byte comparison.
    EXPECT_EQ(ErrorOf([&] { t.Open(path, false, true); }), c.error);
    EXPECT_FALSE(t.IsOpen());
    EXPECT_EQ(ReadBytes(path), c.bytes);
  }
  DbfTable t;
  EXPECT_EQ(ErrorOf([&] { t.Open(dir / "MISSING", true, true); }),
            "File " + dir / "MISSING.DBF" + " could not be found");
  // The name is matched without regard to case.
  EXPECT_NO_THROW(t.Open(dir / "good.dbf", true, true));
}

TEST(DbfTableTest, HeaderRewriteStampsDateCountAndKeepsReservedBytes) {
  TempDir dir;
  std::string path = MakeNameQty(dir);
  auto b = ReadBytes(path);
  // An old date and odd bytes are planted so that each byte shows whether the rewrite keeps it
  // (12, 14, 24, 29, 31) or replaces it (1 to 3, 15, 16 to 19, 28).
  b[1] = 80, b[2] = 1, b[3] = 1;
  b[12] = 0x11, b[14] = 0x22, b[24] = 0x33, b[29] = 0x57, b[31] = 0x44;
  b[15] = 1;
  b[28] = 0xFF;
  for (int i = 16; i < 20; ++i) b[i] = 0xFF;
  testing::WriteBytes(path, b);

  DbfTable t;
  t.Open(path, true, true);
  t.SetUserID(7);
  t.BlankRecord();
  DateTime before = Now();
  t.AppendRecord();
  DateTime after = Now();
  auto h = ReadBytes(path);
  EXPECT_EQ(h[1], after.year % 100);
  EXPECT_EQ(h[2], after.month);
  EXPECT_EQ(h[3], after.day);
  EXPECT_EQ(Le32(h, 4), 1u);
  EXPECT_EQ(h[12], 0x11);
  EXPECT_EQ(h[14], 0x22);
  EXPECT_EQ(h[15], 0);
  EXPECT_EQ(h[24], 0x33);
  EXPECT_EQ(h[28], 0x07);
  EXPECT_EQ(h[29], 0x57);
  EXPECT_EQ(h[31], 0x44);
  EXPECT_EQ(Le32(h, 20), 7u);
  // Minutes and seconds stay below 64 and milliseconds below 1024, so no part runs into the next
  // and stamps of one day compare in time order. 13:45:30.123 gives ((13 * 64 + 45) * 64 + 30) *
  // 1024 + 123 = 57505915.
  auto stamp = [](const DateTime& d) {
    return static_cast<uint32_t>(((d.hour * 64 + d.minute) * 64 + d.second) * 1024 + d.millisecond);
  };
  uint32_t s = Le32(h, 16);
  if (stamp(before) <= stamp(after)) {  // not across midnight
    EXPECT_GE(s, stamp(before));
    EXPECT_LE(s, stamp(after));
  }
  EXPECT_EQ(t.ChangeStamp(), s);

  // A rewrite of record 1 rewrites the date and stamp again, but leaves the count to the
  // appenders (who write it under the header lock).
  {
    // Only the first 8 bytes are written back, with an old year and a count of 0, while t still
    // knows of one record. The count must still be 0 at the end: a rewrite that stored its own
    // count could undo another program's append.
    auto x = ReadBytes(path);
    x[1] = 80;
    x[4] = 0;
    OsFile f = OsFile::Open(path, true, true);  // as another program could
    ASSERT_TRUE(f.WriteAt(0, x.data(), 8));
  }
  t.ReadRecord(1);
  t.SetRaw(t.FieldOf("NAME"), "X");
  t.WriteRecord(1);
  h = ReadBytes(path);
  EXPECT_EQ(h[1], Now().year % 100);
  EXPECT_EQ(Le32(h, 20), 7u);
  EXPECT_EQ(Le32(h, 16), t.ChangeStamp());
  EXPECT_EQ(Le32(h, 4), 0u);
}

// A pass of many rewrites stamps the header once, when it ends or the table closes; appends
// inside it still write the header (with the count, under the header lock) at once.
TEST(DbfTableTest, PostponedStampIsWrittenWhenThePassEnds) {
  TempDir dir;
  std::string path = MakeNameQty(dir);
  DbfTable t;
  t.Open(path, true, true);
  for (const char* name : {"a", "b"}) {
    t.BlankRecord();
    t.SetRaw(t.FieldOf("NAME"), name);
    t.AppendRecord();
  }
  // Another program's date and stamp, which a postponed rewrite leaves in place.
  auto mark_header = [&] {
    // The header is read afresh each time so that the current record count goes back unchanged.
    // 0xFFFFFFFF is above the largest time stamp, 100397031 for 23:59:59.999, so it cannot be
    // mistaken for a real one.
    auto x = ReadBytes(path);
    x[1] = 80, x[2] = 1, x[3] = 1;
    for (int i = 16; i < 20; ++i) x[i] = 0xFF;
    OsFile f = OsFile::Open(path, true, true);
    ASSERT_TRUE(f.WriteAt(0, x.data(), 32));
  };
  auto rewrite = [&](uint32_t n, const char* name) {
    t.ReadRecord(int64_t{n});
    t.SetRaw(t.FieldOf("NAME"), name);
    t.WriteRecord(n);
  };
  // True when the file carries today's year and the stamp that t says it wrote last; both are
  // needed, as mark_header spoils both.
  auto stamped_now = [&] {
    auto h = ReadBytes(path);
    return h[1] == Now().year % 100 && Le32(h, 16) == t.ChangeStamp();
  };
  mark_header();
  t.PostponeHeaderStamp(true);
  rewrite(1, "x");
  rewrite(2, "y");
  auto h = ReadBytes(path);
  EXPECT_EQ(h[1], 80);
  EXPECT_EQ(Le32(h, 16), 0xFFFFFFFFu);
  EXPECT_EQ(Text(h, 97 + 1, 1), "x");  // the records themselves are written at once
  EXPECT_EQ(Text(h, 97 + 25 + 1, 1), "y");

  // An append cannot wait for the end of the pass, because other handles need the new count; date
  // and stamp go out with it.
  t.BlankRecord();
  t.SetRaw(t.FieldOf("NAME"), "c");
  t.AppendRecord();
  EXPECT_TRUE(stamped_now());
  EXPECT_EQ(Le32(ReadBytes(path), 4), 3u);

  mark_header();
  // This rewrite makes a stamp pending again after the append; ending the pass must write it and
  // leave the count of 3 alone.
  rewrite(3, "z");
  EXPECT_EQ(ReadBytes(path)[1], 80);
  t.PostponeHeaderStamp(false);
  EXPECT_TRUE(stamped_now());
  EXPECT_EQ(Le32(ReadBytes(path), 4), 3u);

  // Without the postponement every rewrite stamps; a pending stamp goes out on close.
  mark_header();
  rewrite(1, "p");
  EXPECT_TRUE(stamped_now());
  mark_header();
  t.PostponeHeaderStamp(true);
  rewrite(2, "q");
  EXPECT_EQ(ReadBytes(path)[1], 80);
  t.Close();
  h = ReadBytes(path);
  EXPECT_EQ(h[1], Now().year % 100);
  EXPECT_NE(Le32(h, 16), 0xFFFFFFFFu);
}

TEST(DbfTableTest, NavigationAndOtherHandlesAppends) {
  TempDir dir;
  std::string path = MakeNameQty(dir);
  DbfTable t, other;
  t.Open(path, true, true);
  other.Open(path, true, true);
  // In an empty table there is no record to stand on, so both ends are reported at once.
  t.ReadRecord(DbfTable::Move::First);
  EXPECT_TRUE(t.Bof());
  EXPECT_TRUE(t.Eof());
  for (const char* name : {"a", "b", "c"}) {
    t.BlankRecord();
    t.SetRaw(t.FieldOf("NAME"), name);
    t.AppendRecord();
  }
  t.ReadRecord(DbfTable::Move::First);
  EXPECT_EQ(t.GetDisplay(t.FieldOf("NAME")), "a");
  // Moving back from record 1 sets Bof but stays on record 1, whereas moving on from the last
  // record leaves the handle past the end.
  t.ReadRecord(DbfTable::Move::Previous);
  EXPECT_TRUE(t.Bof());
  EXPECT_EQ(t.RecNo(), 1u);
  t.ReadRecord(DbfTable::Move::Last);
  EXPECT_EQ(t.GetDisplay(t.FieldOf("NAME")), "c");
  t.ReadRecord(DbfTable::Move::Next);
  EXPECT_TRUE(t.Eof());
  EXPECT_EQ(ErrorOf([&] { t.ReadRecord(int64_t{5}); }), "Record number 5 is not in table " + path);
  EXPECT_EQ(ErrorOf([&] { t.ReadRecord(int64_t{0}); }), "Record number 0 is not in table " + path);

  // Two records appended by another handle appear on the next move past the end.
  EXPECT_EQ(other.RecordCount(), 0u);
  // The other handle still reports 0 records although three exist, so its appends must look at the
  // file again: with the old count it would write over records 1 and 2.
  for (int i = 0; i < 2; ++i) {
    other.BlankRecord();
    other.SetRaw(other.FieldOf("NAME"), "d");
    other.AppendRecord();
  }
  EXPECT_EQ(other.RecNo(), 5u);        // its count was re-read before the append
  t.ReadRecord(DbfTable::Move::Next);  // still at the end-of-file position
  EXPECT_FALSE(t.Eof());
  EXPECT_EQ(t.RecNo(), 4u);
  EXPECT_EQ(t.RecordCount(), 5u);
}

TEST(DbfTableTest, DeleteRecallAndReadAhead) {
  TempDir dir;
  std::string path = MakeNameQty(dir);
  DbfTable t;
  t.Open(path, false, true);
  // With 1310 records to a buffer the walk below needs three fills, 1310 + 1310 + 380, and record
  // 1500 lies inside the second.
  const int n = 3000;  // several read-ahead buffers of 1310 records
  for (int i = 1; i <= n; ++i) {
    t.BlankRecord();
    t.SetNumber(t.FieldOf("QTY"), i);
    t.AppendRecord();
  }
  t.ReadRecord(int64_t{2});
  t.MarkDeleted();
  // 97 + 25 is the flag byte of record 2: an asterisk marks it deleted, a blank makes it live, and
  // either reaches the file at once.
  EXPECT_EQ(ReadBytes(path)[97 + 25], '*');
  t.Recall();
  EXPECT_EQ(ReadBytes(path)[97 + 25], ' ');

  t.SetReadAhead(true);
  double sum = 0;
  for (t.ReadRecord(DbfTable::Move::First); !t.Eof(); t.ReadRecord(DbfTable::Move::Next)) {
    sum += t.GetNumber(t.FieldOf("QTY"));
    // The value is added to the sum before it is cleared, so the total stays 4501500. The write in
    // mid-walk must not disturb the position: a skipped or repeated record would change the sum.
    if (t.RecNo() == 1500) {
      t.SetNumber(t.FieldOf("QTY"), 0);
      t.WriteRecord(1500);
    }
  }
  EXPECT_EQ(sum, n * (n + 1) / 2.0);
  t.ReadRecord(int64_t{1500});  // served from the buffer, which the write updated
  EXPECT_EQ(t.GetNumber(t.FieldOf("QTY")), 0);
  t.SetReadAhead(false);
  t.ReadRecord(int64_t{1500});
  EXPECT_EQ(t.GetNumber(t.FieldOf("QTY")), 0);
}

// A shared handle walking through its read-ahead window reads a record from the file once it has
// locked it, even when the window was filled before another program changed that record, and a
// window that reaches the last record does not read past it.
TEST(DbfTableTest, LockedRecordIsReadFromTheFileNotFromTheWindow) {
  TempDir dir;
  std::string path = MakeNameQty(dir);
  DbfTable t, other;
  t.Open(path, true, true);
  t.SetLockProtocol(LockProtocol::ClipLock);
  other.Open(path, true, true);
  other.SetLockProtocol(LockProtocol::ClipLock);
  for (int i = 1; i <= 5; ++i) {
    t.BlankRecord();
    t.SetNumber(t.FieldOf("QTY"), i);
    t.AppendRecord();
  }
  t.SetReadAhead(true);
  t.ReadRecord(DbfTable::Move::First);  // the window now holds records 1 to 5
  // Records 3 and 4 become 33 and 34 in the file while the window of t was filled with 3 and 4.
  for (int64_t n : {3, 4}) {
    other.ReadRecord(n);
    other.SetNumber(other.FieldOf("QTY"), 30 + static_cast<double>(n));
    ASSERT_TRUE(other.LockRecord(static_cast<uint32_t>(n)));
    other.WriteRecord(static_cast<uint32_t>(n));
    other.Unlock();
  }
  // The lock has to come before the read. Without it the read may be answered from the window, and
  // the write that follows would put stale fields over the other handle's change.
  ASSERT_TRUE(t.LockRecord(3));
  t.ReadRecord(int64_t{3});
  EXPECT_EQ(t.GetNumber(t.FieldOf("QTY")), 33);
  t.SetNumber(t.FieldOf("QTY"), 300);
  t.WriteRecord(3);
  t.Unlock();
  ASSERT_TRUE(t.LockRecord(4));
  t.ReadRecord(int64_t{4});
  EXPECT_EQ(t.GetNumber(t.FieldOf("QTY")), 34);
  t.Unlock();
  other.ReadRecord(int64_t{3});
  EXPECT_EQ(other.GetNumber(other.FieldOf("QTY")), 300);
  // A record appended by the other program after the window was filled is still found.
  other.BlankRecord();
  other.SetNumber(other.FieldOf("QTY"), 6);
  other.AppendRecord();
  double sum = 0;
  for (t.ReadRecord(DbfTable::Move::First); !t.Eof(); t.ReadRecord(DbfTable::Move::Next)) {
    sum += t.GetNumber(t.FieldOf("QTY"));
  }
  // Adds up to 348; the five original values alone would give 15, so stale or missing records
  // show.
  EXPECT_EQ(sum, 1 + 2 + 300 + 34 + 5 + 6);
}

TEST(DbfTableTest, ZapWithMemo) {
  TempDir dir;
  std::string path = DbfBuilder::Create(dir / "Z.DBF", DbfKind::Clipper,
                                        {{"NAME", 'C', 4, 0}, {"NOTE", 'M', 10, 0}});
  DbfTable t;
  t.Open(path, false, true);
  for (int i = 0; i < 3; ++i) {
    t.BlankRecord();
    // 700 characters and the end marks take two blocks per record, so the memo file has really
    // grown before Zap cuts it back.
    t.SetMemo(t.FieldOf("NOTE"), std::string(700, 'm'));
    t.AppendRecord();
  }
  t.Zap();
  EXPECT_EQ(t.RecordCount(), 0u);
  EXPECT_TRUE(t.Bof() && t.Eof());
  auto m = ReadBytes(dir / "Z.DBT");
  // Only the header block is left, with the next free block back at 1. Unlike a newly built memo
  // file, it has no end mark after it.
  ASSERT_EQ(m.size(), 512u);
  EXPECT_EQ(Le32(m, 0), 1u);
  EXPECT_EQ(Text(m, 8, 2), "Z\0"s);
  auto b = ReadBytes(path);
  ASSERT_EQ(b.size(), t.HeaderLength() + 1);
  EXPECT_EQ(b.back(), 0x1A);
  EXPECT_EQ(Le32(b, 4), 0u);

  DbfTable shared;
  t.Close();
  shared.Open(path, true, true);
  // Both operations rebuild the files, so a shared handle is refused even when it is writable and
  // nobody else has the table open.
  EXPECT_EQ(ErrorOf([&] { shared.Zap(); }), "Zap requires full access to file " + path);
  EXPECT_EQ(ErrorOf([&] { shared.Pack(); }), "Pack requires full access to file " + path);
}

TEST(DbfTableTest, PackDropsDeletedRecordsAndCopiesMemos) {
  TempDir dir;
  std::string path = DbfBuilder::Create(dir / "P.DBF", DbfKind::Clipper,
                                        {{"NAME", 'C', 300, 0}, {"NOTE", 'M', 10, 0}});
  DbfTable t;
  t.Open(path, false, true);
  for (int i = 1; i <= 5; ++i) {
    t.BlankRecord();
    t.SetRaw(t.FieldOf("NAME"), "rec" + std::to_string(i));
    // Each memo has its own length and letter, for example 200 times "c" for record 2, so a memo
    // attached to the wrong record would be noticed. Record 4 has none, to check that an empty
    // memo stays empty.
    if (i != 4) t.SetMemo(t.FieldOf("NOTE"), std::string(100 * i, static_cast<char>('a' + i)));
    t.AppendRecord();
  }
  for (int64_t r : {1, 3}) {
    t.ReadRecord(r);
    t.MarkDeleted();
  }
  std::vector<std::tuple<int, int, int>> progress;
  t.SetStatusCallback([&](int a, int b, int c) { progress.emplace_back(a, b, c); });
  t.Pack();
  EXPECT_EQ(t.RecordCount(), 3u);
  EXPECT_EQ(t.RecNo(), 1u);
  std::vector<std::string> names, memos;
  for (t.ReadRecord(DbfTable::Move::First); !t.Eof(); t.ReadRecord(DbfTable::Move::Next)) {
    EXPECT_FALSE(t.Deleted());
    names.emplace_back(t.GetDisplay(t.FieldOf("NAME")));
    memos.push_back(t.GetMemo(t.FieldOf("NOTE")));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"rec2", "rec4", "rec5"}));
  EXPECT_EQ(memos, (std::vector<std::string>{std::string(200, 'c'), "", std::string(500, 'f')}));
  auto m = ReadBytes(dir / "P.DBT");
  // The kept memos need 202 and 502 bytes with their end marks, one block each, and the empty one
  // needs none: 1 + 1 + 1 = 3 is the next free block.
  EXPECT_EQ(Le32(m, 0), 1u + 1 + 1);  // one block each, in order
  EXPECT_EQ(t.Field(0).length, 300u);
  EXPECT_EQ(ReadBytes(path)[0], 0x83);
  // Only the table's own files are left in the folder.
  int files = 0;
  // Adds 1 for each regular file; P.DBF and P.DBT make 2, so a temporary file left by Pack would
  // fail the check.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
  // Seven calls match one at the start, one for each of the 5 records and one at the end. The
  // entry for record 3 is there although that record is dropped.
  ASSERT_EQ(progress.size(), 7u);
  EXPECT_EQ(progress.front(), std::make_tuple(-1, 6, 5));
  EXPECT_EQ(progress[3], std::make_tuple(6, 3, 0));
  EXPECT_EQ(progress.back(), std::make_tuple(0, 0, 0));
}

// Damaged files never crash the engine or read outside the file: they open and read, or raise
// ETableError (run under the address sanitizer).
TEST(DbfTableOpenTest, DamagedFilesGiveErrorsNotCrashes) {
  TempDir dir;
  std::string path = DbfBuilder::Create(
      dir / "D.DBF", DbfKind::Clipper,
      {{"NAME", 'C', 300, 0}, {"QTY", 'N', 8, 2}, {"DAY", 'D', 8, 0}, {"NOTE", 'M', 10, 0}});
  {
    DbfTable t;
    t.Open(path, false, true);
    for (int i = 0; i < 4; ++i) {
      t.BlankRecord();
      t.SetMemo(t.FieldOf("NOTE"), std::string(100 * i, 'n'));
      t.AppendRecord();
    }
  }
  const auto table = ReadBytes(path), memo = ReadBytes(dir / "D.DBT");
  // A fixed seed makes the same damage on every run, so a failing round can be repeated. The
  // unsigned arithmetic wraps, and the middle 16 bits are used as the next value.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 8) & 0xFFFF; };
  int opened = 0;
  for (int round = 0; round < 400; ++round) {
    auto t_bytes = table;
    auto m_bytes = memo;
    for (int k = 0; k < 3; ++k) {
      // The header is 32 + 4 * 32 + 1 = 161 bytes, so this write always hits the header or a
      // descriptor; the next one may land anywhere in the file.
      t_bytes[next() % std::min<size_t>(t_bytes.size(), 140)] = static_cast<uint8_t>(next());
      t_bytes[next() % t_bytes.size()] = static_cast<uint8_t>(next());
      m_bytes[next() % m_bytes.size()] = static_cast<uint8_t>(next());
    }
    // Every seventh round also cuts the file short, possibly to nothing. Both copies are taken
    // afresh each round, so the size is not 0 when it is used as a divisor.
    if (round % 7 == 0) t_bytes.resize(next() % t_bytes.size());
    testing::WriteBytes(path, t_bytes);
    testing::WriteBytes(dir / "D.DBT", m_bytes);
    try {
      DbfTable t;
      t.Open(path, true, false);
      ++opened;
      for (t.ReadRecord(DbfTable::Move::First); !t.Eof(); t.ReadRecord(DbfTable::Move::Next)) {
        for (const DbfField& f : t.Fields()) {
          // A bad field only skips that field, while an error from Open or ReadRecord ends the
          // round in the outer handler. An exception of another type is not caught and fails the
          // test.
          try {
            t.GetDisplay(f);
          } catch (const ETableError&) {
          }
        }
      }
    } catch (const ETableError&) {
    }
  }
  // Guards against a run in which every damaged table is refused and the reading code is not
  // reached at all.
  EXPECT_GT(opened, 0);
}

TEST(DbfTableTest, PackOfMegabytesKeepsOrderCountAndEndMark) {
  // More records than one write of the copy holds: the writes must join without a gap.
  TempDir dir;
  std::string path = DbfBuilder::Create(dir / "BIG.DBF", DbfKind::Clipper, {{"N", 'C', 300, 0}});
  DbfTable t;
  t.Open(path, false, true);
  constexpr int kRecords = 9000;  // 2.7 MB
  for (int i = 1; i <= kRecords; ++i) {
    t.BlankRecord();
    t.SetRaw(t.FieldOf("N"), std::to_string(i));
    t.AppendRecord();
    // MarkDeleted acts on the current record, which after AppendRecord is the one just added.
    // Every third record goes, leaving 6000.
    if (i % 3 == 0) t.MarkDeleted();
  }
  t.Pack();
  const uint32_t kept = kRecords - kRecords / 3;
  EXPECT_EQ(t.RecordCount(), kept);
  int expected = 0;
  uint32_t seen = 0;
  for (t.ReadRecord(DbfTable::Move::First); !t.Eof(); t.ReadRecord(DbfTable::Move::Next), ++seen) {
    // Steps over the dropped multiples of 3: after 2 the counter reaches 3 and moves on to 4. A
    // gap, repeat or swap at a write boundary breaks the match at that record.
    if (++expected % 3 == 0) ++expected;
    ASSERT_EQ(t.GetDisplay(t.FieldOf("N")), std::to_string(expected)) << "record " << t.RecNo();
  }
  EXPECT_EQ(seen, kept);
  t.Close();
  auto bytes = ReadBytes(path);
  EXPECT_EQ(Le32(bytes, 4), kept);
  // 65 + 6000 * 301 + 1 = 1806066 bytes; the 301 is the 300-character field and its flag byte.
  EXPECT_EQ(bytes.size(), t.HeaderLength() + size_t{kept} * 301 + 1);
  EXPECT_EQ(bytes.back(), 0x1A);
}

// The first character is a letter taken from the remainder by 26: 10621 = 408 * 26 + 13 gives "n".
// The rest is base 36 with a = 10, so 408 = 11 * 36 + 12 is written as "c" then "b".
TEST(DbfTableTest, PackTempNames) {
  // d = 10621 -> "n" and 408 = "cb"; t = 23453123 -> base 36, least significant digit first.
  EXPECT_EQ(DbfTable::PackTempName(6, 21, 13, 45, 30, 123), "ncbnjoyd");
  // The last moment of the year gives the largest inputs, so this checks that the longest name
  // still keeps to eight characters.
  EXPECT_LE(DbfTable::PackTempName(12, 31, 23, 59, 59, 999).size(), 8u);
}

}  // namespace
}  // namespace kelvane
