// Sale lines parked on tables, through the dispatcher: SUSPEND and RESUME of every field type,
// the reuse of free slots, sale lines refused before anything is written, the value check of
// RESUME and PREVIEW, CLEAR, TRANSFER, BISTRO and NAMES.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "table_fixture.h"

namespace kelvane {
namespace {

// A sale line: the SUSPEND fields in table order up to the last one given.
std::string SaleLine(const Row& values) {
  // Walks the field definitions in table order, taking the name in front of the first ';' of each.
  // The first loop finds the last field that has a value, the second writes up to it, so trailing
  // fields are left out and a gap stays as an empty place that keeps later fields in position. A
  // key that is no SUSPEND field is silently dropped, and an empty row gives an empty line.
  std::vector<std::string> defs = Required("tSuspend");
  size_t last = 0;
  for (size_t i = 0; i < defs.size(); ++i) {
    if (values.count(defs[i].substr(0, defs[i].find(';')))) last = i;
  }
  std::string line;
  for (size_t i = 0; i <= last; ++i) {
    std::string name = defs[i].substr(0, defs[i].find(';'));
    if (i > 0) line += S;
    if (values.count(name)) line += values.at(name);
  }
  return line;
}

// Builds the request as a command line followed by one line per sale line. On the wire the
// last-add stamp comes before the selector, the reverse of the parameter order here. With no lines
// only the command is left, which AskFrom sends as a plain line instead of a counted block.
std::vector<std::string> Suspend(const std::string& name, const std::string& selector,
                                 const std::string& last_add, const std::vector<Row>& lines) {
  std::vector<std::string> request{TableCmd({"SUSPEND", name, last_add, selector})};
  for (const Row& r : lines) request.push_back(SaleLine(r));
  return request;
}

// "NAME:CODE" of every SUSPEND record in file order.
Lines SuspendRecords(const std::string& path) {
  // Freeing a slot blanks NAME and keeps the other fields, so a freed record shows up as ":CODE"
  // and can still be told apart in the expected lists.
  Lines out;
  for (const Row& r : Rows(path)) out.push_back(r.at("NAME") + ":" + r.at("CODE"));
  return out;
}

// Frees a slot the way another program would: finds the record by CODE, blanks its NAME under the
// ClipLock protocol and leaves the rest of its contents in place. A failed ASSERT_TRUE returns
// from this helper only, so the calling test carries on.
void FreeSlot(const std::string& path, const std::string& code) {
  TableDataSet ds;
  ds.SetDatabaseName(DirName(path));
  ds.SetTableName(BaseName(path));
  ds.SetLockProtocol(LockProtocol::ClipLock);
  ds.Open();
  ASSERT_TRUE(ds.Locate("CODE", code));
  ds.Edit();
  ds.FieldByName("NAME").SetAsString("");
  ds.Post();
  ds.Close();
}

// Takes the table for the given terminal number, which TableStates then shows with STAT "B".
// SUSPEND, CLEAR and the two BISTRO commands are refused without it, and a successful SUSPEND
// gives the table up again, so each further round needs a new RESUME.
std::string Resume(const std::string& name, const std::string& selector,
                   const std::string& terminal) {
  return TableCmd({"RESUME", name, selector, terminal});
}

class SuspendTest : public TableServiceTest {
 protected:
  std::string susp() { return dir_ / "SUSP_100.DBF"; }
};

TEST_F(SuspendTest, EveryFieldTypeComesBackAsItWasSuspended) {
  Tables({{{"ID", "12"}, {"NAME", "T1"}}});
  ASSERT_TRUE(EndsOk(Ask(Resume("T1", "0", "5"))));
  // The CLERK literal is split because "\x99b" would be read as one hex escape. ENDDATE is not
  // given although it is listed later, so it must come back empty; DESCR has a leading and a
  // double blank that must survive.
  Row line = {{"NAME", "T1"},
              {"ID", "12"},
              {"CLERK",
               "\xC4\x99"
               "b"},
              {"DESCR", " Steak  frites"},
              {"QTY", "2"},
              {"PRICE", "4.5"},
              {"DISCOUNT", "12.5"},
              {"STATUS", "-3"},
              {"LDISC", "True"},
              {"LCALC", "False"},
              {"STARTDATE", "15/06/2016"},
              {"TIME_END", "0.000002"}};
  EXPECT_EQ(Body(AskBlock(Suspend("T1", "0", "2026-12-15 10:00:00", {line}))), Lines{});
  // 2 x 4.5 = 9, less 12.5 per cent = 7.875, stored with two decimals as 7.88.
  EXPECT_EQ(TableStates(), Lines{"T1[U]=7.88"});

  const std::string fields = "FIELDS=NAME" + S + "ID" + S + "CLERK" + S + "DESCR" + S + "QTY" + S +
                             "PRICE" + S + "DISCOUNT" + S + "STATUS" + S + "LDISC" + S + "LCALC" +
                             S + "STARTDATE" + S + "ENDDATE" + S + "TIME_END";
  // The date goes in as 15/06/2016 and comes back as a day number: 42536 days after 30 December
  // 1899. Numbers come back without the padding zeros of their fields. The stamp given to SUSPEND
  // closes the reply on the RESUME line.
  EXPECT_EQ(Body(AskBlock({Resume("T1", "0", "6"), fields})),
            (Lines{"DATA",
                   T({"NAME;C;16;0", "ID;N;4;0", "CLERK;C;5;0", "DESCR;C;40;0", "QTY;N;9;4",
                      "PRICE;N;10;4", "DISCOUNT;N;10;4", "STATUS;N;5;0", "LDISC;L;1;0",
                      "LCALC;L;1;0", "STARTDATE;D;8;0", "ENDDATE;D;8;0", "TIME_END;N;12;6"}),
                   T({"T1", "12",
                      "\xC4\x99"
                      "b",
                      " Steak  frites", "2", "4.5", "12.5", "-3", "True", "False", "42536", "",
                      "0.000002"}),
                   S + "DATA", "RESUME" + S + S + "2026-12-15 10:00:00"}));
  // The text is in the file as the terminal sent it: no code-page translation.
  DbfTable t;
  t.Open(ResolvePath(susp()), true, false);
  t.ReadRecord(1);
  // CLERK is 5 bytes wide: the two bytes of the first character, the "b" and two blanks of
  // padding.
  EXPECT_EQ(t.GetRaw(t.FieldOf("CLERK")),
            "\xC4\x99"
            "b  ");
  // Without a FIELDS line every field is listed (and PREVIEW, which reads no table value, adds
  // the value line).
  Lines all = Body(Ask(TableCmd({"PREVIEW", "T1", "0"})));
  // The six lines are DATA, the field definitions, the one record, the closing DATA, RESUME and
  // ERROR.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[5], "ERROR" + S + "Table Value = $0.00, Resumed Value = $7.88");
  // 73 separators stand between 74 field definitions.
  EXPECT_EQ(std::count(all[1].begin(), all[1].end(), '\xA6'), 73);
}

// Follows the slots through a sale that replaces another. T1 owns records 2, 4 and 5, and record 1
// is freed beforehand, so three new lines find four usable slots: they go into 1, 2 and 4 in file
// order, and record 5 is freed. T2's record 3 must stay untouched in between.
TEST_F(SuspendTest, SuspendReusesSlotsAsNewRecordsAndFreesTheRest) {
  Tables({{{"ID", "1"}, {"NAME", "T1"}, {"STAT", "U"}, {"VALUE", "5"}},
          {{"ID", "2"}, {"NAME", "T2"}},
          {{"ID", "3"}, {"NAME", "T3"}}},
         {{{"NAME", "T3"},
           {"ID", "3"},
           {"CODE", "OLD"},
           {"DESCR", "other sale"},
           {"STOCKCODE", "STK"},
           {"LDISC", "T"}},
          {{"NAME", "T1"}, {"ID", "1"}, {"CODE", "A"}},
          {{"NAME", "T2"}, {"ID", "2"}, {"CODE", "X"}},
          {{"NAME", "T1"}, {"ID", "1"}, {"CODE", "B"}},
          {{"NAME", "T1"}, {"ID", "1"}, {"CODE", "C"}}});
  ASSERT_TRUE(EndsOk(Ask(Resume("T1", "0", "5"))));
  FreeSlot(susp(), "OLD");  // another sale's line, given up: a free slot before T1's lines

  EXPECT_EQ(Body(AskBlock(Suspend(
                "T1", "0", "2026-12-15 10:00:00",
                {{{"NAME", "T1"}, {"ID", "1"}, {"CODE", "N1"}, {"QTY", "2"}, {"PRICE", "4.5"}},
                 {{"NAME", "T1"},
                  {"ID", "1"},
                  {"CODE", "N2"},
                  {"QTY", "1"},
                  {"PRICE", "10"},
                  {"DISCOUNT", "10"}},
                 {{"NAME", "T1"}, {"ID", "1"}, {"CODE", "N3"}, {"QTY", "1"}, {"PRICE", "3"}}}))),
            Lines{});
  EXPECT_EQ(SuspendRecords(susp()), (Lines{"T1:N1", "T1:N2", "T2:X", "T1:N3", ":C"}));
  std::vector<Row> rows = Rows(susp());
  // The reused slot holds nothing of the sale it belonged to before.
  EXPECT_EQ(rows[0].at("DESCR") + "|" + rows[0].at("STOCKCODE") + "|" + rows[0].at("LDISC"),
            "||False");
  // 2 x 4.5 = 9, 10 less 10 per cent = 9, and 3 make 21. The old value of 5 is replaced, not added
  // to.
  EXPECT_EQ(TableStates(), (Lines{"T1[U]=21", "T2[]=0", "T3[]=0"}));
  EXPECT_EQ(Rows(dir_ / "TABLE100.DBF")[0].at("LASTADD"), "2026-12-15 10:00:00");

  // Not taken: nothing is written.
  EXPECT_EQ(AskBlock(Suspend("T2", "0", "", {{{"NAME", "T2"}, {"ID", "2"}, {"CODE", "Y"}}})),
            Lines{StatLine("TABLE_Suspend - \"T2\" is not locked.")});
  // A sale of no lines frees the table's lines and the table.
  ASSERT_TRUE(EndsOk(Ask(Resume("T1", "0", "5"))));
  EXPECT_EQ(Body(AskBlock(Suspend("T1", "0", "", {}))), Lines{});
  // The freed records keep their codes, and the file keeps its five records: slots are blanked,
  // not removed.
  EXPECT_EQ(SuspendRecords(susp()), (Lines{":N1", ":N2", "T2:X", ":N3", ":C"}));
  EXPECT_EQ(TableStates(), (Lines{"T1[]=0", "T2[]=0", "T3[]=0"}));
}

// The faulty line always comes second, after a good one, so a server that wrote line by line would
// already have overwritten record A when it met the error. Both the SUSPEND records and the table
// record are compared after each refusal. The table is taken once and stays with terminal 5
// through all the refusals.
TEST_F(SuspendTest, ASaleLineThatDoesNotFitLeavesTheWholeEarlierSale) {
  Tables({{{"ID", "1"}, {"NAME", "T1"}, {"STAT", "U"}, {"VALUE", "3"}}},
         {{{"NAME", "T1"}, {"ID", "1"}, {"CODE", "A"}, {"QTY", "1"}, {"PRICE", "1"}},
          {{"NAME", "T1"}, {"ID", "1"}, {"CODE", "B"}, {"QTY", "1"}, {"PRICE", "2"}}});
  ASSERT_TRUE(EndsOk(Ask(Resume("T1", "0", "5"))));
  const Row good = {{"NAME", "T1"}, {"ID", "1"}, {"CODE", "N"}, {"QTY", "1"}, {"PRICE", "9"}};
  // QTY is 9 wide with 4 decimals, which leaves four digits before the point: 12345.0000 needs 10
  // characters. The other values fail in conversion: text for a number, a fraction for an integer,
  // and a day that February does not have.
  struct Case {
    std::string field, value, problem;
  } cases[] = {
      {"QTY", "12345", "does not fit 9 characters"},
      {"PRICE", "abc", "is not a valid floating point value"},
      {"ID", "1.5", "is not a valid integer value"},
      {"STARTDATE", "31/02/2020", "is not a valid date"},
  };
  for (const Case& c : cases) {
    // Starts from the good line again for each case, so that only one field is wrong and the
    // message can name it.
    Row bad = good;
    bad[c.field] = c.value;
    EXPECT_EQ(AskBlock(Suspend("T1", "0", "x", {good, bad})),
              Lines{StatLine("TABLE_Suspend - Sale line 2, field " + c.field + ": '" + c.value +
                             "' " + c.problem)});
    EXPECT_EQ(SuspendRecords(susp()), (Lines{"T1:A", "T1:B"})) << c.field;
    EXPECT_EQ(TableStates(), Lines{"T1[B]5=3"}) << c.field;
  }
  // A line of another table (other letters, a stray CR, an ID the selector leaves out), or a
  // sale whose value the table record cannot hold: refused whole, nothing written, the table
  // still busy.
  struct Whole {
    std::string field, value, reply;
  } wholes[] = {
      {"NAME", "t1", "Sale line 2 is for table 't1' (ID 1), not 'T1' (0)"},
      // The wire ends the line at the CR: the line names "T" and no ID.
      {"NAME", "T\r1", "Sale line 2 is for table 'T' (ID ), not 'T1' (0)"},
      {"ID", "9995", "Sale line 2 is for table 'T1' (ID 9995), not 'T1' (0)"},
      {"QTY", "9999", "'999890010' does not fit field VALUE (10,2)"},
  };
  for (const Whole& c : wholes) {
    Row bad = good;
    bad[c.field] = c.value;
    // 9999 and 99999 each fit their own field, so the line passes the field checks and only the
    // total is refused.
    if (c.field == "QTY") bad["PRICE"] = "99999";
    EXPECT_EQ(AskBlock(Suspend("T1", "0", "x", {good, bad})),
              Lines{StatLine("TABLE_Suspend - " + c.reply)});
    EXPECT_EQ(SuspendRecords(susp()), (Lines{"T1:A", "T1:B"})) << c.value;
    EXPECT_EQ(TableStates(), Lines{"T1[B]5=3"}) << c.value;
  }
  // Text longer than its field is cut to it, as every text field is written.
  Row long_text = good;
  // The table is still held after the refusals, so this SUSPEND needs no new RESUME. CODE is cut
  // from 17 to 16 characters and DESCR from 45 to 40; numbers that are too wide are refused
  // instead, as cutting digits would change the amount.
  long_text["CODE"] = std::string(17, 'x');
  long_text["DESCR"] = std::string(45, 'd');
  EXPECT_EQ(Body(AskBlock(Suspend("T1", "0", "x", {long_text}))), Lines{});
  std::vector<Row> rows = Rows(susp());
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].at("CODE"), std::string(16, 'x'));
  EXPECT_EQ(rows[0].at("DESCR"), std::string(40, 'd'));
  EXPECT_EQ(TableStates(), Lines{"T1[U]=9"});
  ASSERT_TRUE(EndsOk(Ask(Resume("T1", "0", "5"))));
  // Only one line comes back because the slot of the second earlier line was freed. The price of 9
  // counts towards the value although only CODE was asked for.
  Lines preview = Body(AskBlock({TableCmd({"PREVIEW", "T1", "0"}), "FIELDS=CODE"}));
  EXPECT_EQ(preview,
            (Lines{"DATA", "CODE;C;16;0", std::string(16, 'x'), S + "DATA", "RESUME" + S + S,
                   "ERROR" + S + "Table Value = $0.00, Resumed Value = $9.00"}));
}

// Separates two limits: a total too wide for the VALUE field, and a total that cannot be computed
// as an amount at all. Both must be found before the first record is written, so line A and the
// value 3 stay and the table remains busy.
TEST_F(SuspendTest, ASaleWhoseValueIsOutOfRangeWritesNothing) {
  Tables({{{"ID", "1"}, {"NAME", "T1"}, {"STAT", "U"}, {"VALUE", "3"}}},
         {{{"NAME", "T1"}, {"ID", "1"}, {"CODE", "A"}, {"QTY", "1"}, {"PRICE", "3"}}});
  ASSERT_TRUE(EndsOk(Ask(Resume("T1", "0", "5"))));
  // The largest line the fields hold: 9999.9999 x 99999.9999 less -9999.9999 per cent.
  const Row big = {{"NAME", "T1"},          {"ID", "1"},
                   {"CODE", "N"},           {"QTY", "9999.9999"},
                   {"PRICE", "99999.9999"}, {"DISCOUNT", "-9999.9999"}};
  // A negative discount adds to the price: 9999.9999 x 99999.9999 is about 999999989, and times
  // 100.999999 that gives 100999997889 for one line. 9200 such lines come to about 929 million
  // million, and the reply then is the range error, not the field width message.
  struct Case {
    size_t lines;
    std::string reply;
  } cases[] = {
      {1, "TABLE_Suspend - '100999997889' does not fit field VALUE (10,2)"},
      // A sum beyond what an amount holds at all.
      {9200, "TABLE_Suspend - Amount out of range"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AskBlock(Suspend("T1", "0", "x", std::vector<Row>(c.lines, big))),
              Lines{StatLine(c.reply)});
    EXPECT_EQ(SuspendRecords(susp()), Lines{"T1:A"}) << c.lines;
    EXPECT_EQ(TableStates(), Lines{"T1[B]5=3"}) << c.lines;
  }
}

// The stored value 21 is wrong on purpose: the lines are worth 9 + 8.50 + 3 = 20.50. The
// difference is reported in an ERROR line, yet the request still ends with OK and the table is
// still taken.
TEST_F(SuspendTest, ResumeTakesTheTableOncePreviewNeverAndBothCheckTheValue) {
  Tables({{{"ID", "4"}, {"NAME", "T4"}, {"STAT", "U"}, {"VALUE", "21"}, {"LASTADD", "L1"}}},
         {{{"NAME", "T4"}, {"ID", "4"}, {"QTY", "2"}, {"PRICE", "4.5"}},
          {{"NAME", "T4"}, {"ID", "4"}, {"QTY", "1"}, {"PRICE", "10"}, {"DISCOUNT", "15"}},
          {{"NAME", "T4"}, {"ID", "4"}, {"QTY", "3"}, {"PRICE", "1"}}});
  // DISCOUNT is left out of the list but still counts in the check: without it the resumed value
  // would be 22.00 instead of 20.50.
  const std::string fields = "FIELDS=QTY" + S + "PRICE";
  const Lines items = {"DATA",          T({"QTY;N;9;4", "PRICE;N;10;4"}),
                       T({"2", "4.5"}), T({"1", "10"}),
                       T({"3", "1"}),   S + "DATA"};
  const std::string error = "ERROR" + S + "Table Value = $21.00, Resumed Value = $20.50";
  Lines expected = items;
  expected.push_back("RESUME" + S + S + "L1");
  expected.push_back(error);
  EXPECT_EQ(Body(AskBlock({Resume("T4", "0", "7"), fields})), expected);
  // The wrong value stays in the table record; RESUME reports it but does not correct it.
  EXPECT_EQ(TableStates(), Lines{"T4[B]7=21"});
  // A refused terminal gets the STAT line alone, without any of the sale lines, and the holder
  // stays terminal 7.
  EXPECT_EQ(AskBlock({Resume("T4", "0", "8"), fields}),
            Lines{StatLine("TABLE_Resume - \"T4\" locking failed.")});
  expected = items;
  expected.push_back("RESUME" + S + S);
  expected.push_back("ERROR" + S + "Table Value = $0.00, Resumed Value = $20.50");
  // PREVIEW works while terminal 7 holds the table and leaves that hold as it is. It reads neither
  // the stamp nor the value of the table, so RESUME ends empty and the table value shows as 0.00.
  EXPECT_EQ(Body(AskBlock({TableCmd({"PREVIEW", "T4", "0"}), fields})), expected);
  EXPECT_EQ(TableStates(), Lines{"T4[B]7=21"});
}

// STAT "U" does not count as locked, so the first CLEAR is refused; after RESUME it blanks T5's
// line and resets STAT, VALUE and COVERS. The line of T6 checks that only the named table is
// cleared.
TEST_F(SuspendTest, ClearFreesTheLinesOfALockedTable) {
  Tables(
      {{{"ID", "5"}, {"NAME", "T5"}, {"STAT", "U"}, {"VALUE", "2"}, {"COVERS", "3"}}},
      {{{"NAME", "T5"}, {"ID", "5"}, {"CODE", "A"}}, {{"NAME", "T6"}, {"ID", "6"}, {"CODE", "B"}}});
  EXPECT_EQ(Ask(TableCmd({"CLEAR", "T5", "0"})),
            Lines{StatLine("TABLE_Clear - \"T5\" is not locked.")});
  ASSERT_TRUE(EndsOk(Ask(Resume("T5", "0", "5"))));
  EXPECT_EQ(Body(Ask(TableCmd({"CLEAR", "T5", "0"}))), Lines{});
  EXPECT_EQ(SuspendRecords(susp()), (Lines{":A", "T6:B"}));
  EXPECT_EQ(TableStates(), Lines{"T5[]=0"});
  EXPECT_EQ(Rows(dir_ / "TABLE100.DBF")[0].at("COVERS"), "0");
}

TEST_F(SuspendTest, TransferMovesTheLinesBetweenTwoHeldTables) {
  Tables({{{"ID", "6"},
           {"NAME", "T6"},
           {"STAT", "U"},
           {"VALUE", "3"},
           {"COVERS", "3"},
           {"DISPTEXT", "Smith"}},
          {{"ID", "7"}, {"NAME", "T7"}, {"STAT", "U"}, {"VALUE", "4"}},
          {{"ID", "8"}, {"NAME", "T8"}}},
         {{{"NAME", "T6"}, {"ID", "6"}, {"CODE", "a"}, {"QTY", "1"}, {"PRICE", "1"}},
          {{"NAME", "T7"}, {"ID", "7"}, {"CODE", "c"}, {"QTY", "1"}, {"PRICE", "4"}},
          {{"NAME", "T6"}, {"ID", "9950"}, {"CODE", "z"}, {"QTY", "1"}, {"PRICE", "50"}},
          {{"NAME", "T6"}, {"ID", "6"}, {"CODE", "b"}, {"QTY", "1"}, {"PRICE", "2"}}});
  ASSERT_TRUE(EndsOk(Ask(TableCmd({"HOLD", "T6", "T7"}))));
  EXPECT_EQ(Ask(TableCmd({"TRANSFER", "T6", "T8"})),
            Lines{StatLine("TABLE_Transfer - \"T8\" is not locked by calling terminal.")});
  EXPECT_EQ(Ask(TableCmd({"TRANSFER", "T6", "T7"}), "127.0.0.2"),
            Lines{StatLine("TABLE_Transfer - \"T6\" is not locked by calling terminal.")});
  EXPECT_EQ(Body(Ask(TableCmd({"TRANSFER", "T6", "T7"}))), Lines{});
  // The lines are renamed where they stand, so the file order does not change. The line with ID
  // 9950 stays on T6 although it has the same name, and its 50 is not moved: T7 gets 1 + 2 + 4 =
  // 7, and T6 goes to 0.
  EXPECT_EQ(SuspendRecords(susp()), (Lines{"T7:a", "T7:c", "T6:z", "T7:b"}));
  EXPECT_EQ(TableStates(), (Lines{"T6[]=0", "T7[U]=7", "T8[]=0"}));
  std::vector<Row> rows = Rows(dir_ / "TABLE100.DBF");
  // The covers and the display text go to the target table along with the lines.
  EXPECT_EQ(rows[1].at("COVERS") + "|" + rows[1].at("DISPTEXT"), "3|Smith");
  // Only the length of the stamp is checked: 19 characters, as in "2026-12-15 10:00:00".
  EXPECT_EQ(rows[1].at("LASTADD").size(), 19u);
}

TEST_F(SuspendTest, BistroAddsAfterTheTableLinesAndResumeHandsThemOver) {
  Tables(
      {{{"ID", "8"}, {"NAME", "T8"}, {"STAT", "U"}, {"VALUE", "5"}}, {{"ID", "9"}, {"NAME", "T9"}}},
      {{{"NAME", "T8"}, {"ID", "8"}, {"CODE", "d"}, {"QTY", "1"}, {"PRICE", "5"}},
       {{"NAME", "T1"}, {"ID", "1"}, {"CODE", "o"}}});
  // Like Suspend(), but ADD keeps the lines already on the table. The stamp is sent as "l2" in
  // small letters and is expected in capitals in LASTADD.
  auto add = [](const std::string& name, const std::string& selector,
                const std::vector<Row>& lines) {
    std::vector<std::string> request{TableCmd({"BISTRO", "ADD", name, "l2", selector})};
    for (const Row& r : lines) request.push_back(SaleLine(r));
    return request;
  };
  EXPECT_EQ(AskBlock(add("T9", "9", {{{"NAME", "T9"}, {"ID", "9"}, {"CODE", "e"}}})),
            Lines{StatLine("IntTABLE_BistroAdd - \"T9\" is not locked.")});
  ASSERT_TRUE(EndsOk(Ask(Resume("T9", "9", "5"))));
  // Lines worth nothing still leave a value on the table.
  EXPECT_EQ(Body(AskBlock(add("T9", "9", {{{"NAME", "T9"}, {"ID", "9"}, {"CODE", "e"}}}))),
            Lines{});
  ASSERT_TRUE(EndsOk(Ask(Resume("T8", "8", "5"))));
  EXPECT_EQ(Body(AskBlock(add(
                "T8", "8",
                {{{"NAME", "T8"}, {"ID", "8"}, {"CODE", "f"}, {"QTY", "2"}, {"PRICE", "1.25"}}}))),
            Lines{});
  // No slot is free, so the new lines go to the end of the file in the order of the requests, and
  // T8:d stays in place.
  EXPECT_EQ(SuspendRecords(susp()), (Lines{"T8:d", "T1:o", "T9:e", "T8:f"}));
  // T8 is worth 5 + 2 x 1.25 = 7.5. T9's line has no quantity or price, and its table gets 0.01
  // instead of 0. ADD also releases the table and marks it "K", which is why BISTRO RESUME is
  // refused further down until T8 is taken again.
  EXPECT_EQ(TableStates(), (Lines{"T8[K]=7.5", "T9[K]=0.01"}));
  EXPECT_EQ(Rows(dir_ / "TABLE100.DBF")[0].at("LASTADD"), "L2");

  const std::string bistro_resume = TableCmd({"BISTRO", "RESUME", "T8"});
  const Lines items = {"DATA", "CODE;C;16;0", "d", "f", S + "DATA"};
  // The lines are already in the reply when the missing lock is reported, so a refusal here is the
  // full DATA block followed by an error STAT line. A caller must look at the last line before
  // using the data.
  Lines refused = items;
  refused.push_back(StatLine("IntTABLE_BistroGET - \"T8\" is not locked."));
  EXPECT_EQ(AskBlock({bistro_resume, "FIELDS=CODE"}), refused);
  ASSERT_TRUE(EndsOk(Ask(Resume("T8", "0", "5"))));
  Lines handed = items;
  handed.push_back("RESUME" + S);
  EXPECT_EQ(Body(AskBlock({bistro_resume, "FIELDS=CODE"})), handed);
  // The plain RESUME left the lines in the file; BISTRO RESUME blanks them once handed over and
  // empties the table record.
  EXPECT_EQ(SuspendRecords(susp()), (Lines{":d", "T1:o", "T9:e", ":f"}));
  EXPECT_EQ(TableStates(), (Lines{"T8[]=0", "T9[K]=0.01"}));
  EXPECT_EQ(Ask(TableCmd({"BISTRO", "GET", "T8"})),
            Lines{StatLine("TABLE_Names - Command should be ADD or RESUME, it was GET")});
}

// The names come from the sale lines, not from the table records, where only T1 exists. They are
// listed in order of first appearance, without regard to case. Selector 0 takes in ID 9950 but not
// 9995, which has to be asked for by its own number.
TEST_F(SuspendTest, NamesListsEachTableWithLinesOnce) {
  Tables({{{"ID", "1"}, {"NAME", "T1"}}}, {{{"NAME", "T2"}, {"ID", "2"}},
                                           {{"NAME", "T1"}, {"ID", "1"}},
                                           {{"NAME", "t2"}, {"ID", "2"}},
                                           {{"NAME", "T9"}, {"ID", "9950"}},
                                           {{"NAME", "T8"}, {"ID", "9995"}}});
  EXPECT_EQ(Body(Ask(TableCmd({"NAMES", "0"}))), (Lines{"DATA", "T2", "T1", "T9", S + "DATA"}));
  EXPECT_EQ(Body(Ask(TableCmd({"NAMES", "9995"}))), (Lines{"DATA", "T8", S + "DATA"}));
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// Another program holds the record lock of a free slot, writes a line of its own table into
// it and lets go while the server waits for that lock: the server looks at the slot again once
// it has the lock and passes it over.
const char* kSlotTaker = R"PY(
import fcntl, os, struct, sys, time
path, record = sys.argv[1], int(sys.argv[2])
fd = os.open(path, os.O_RDWR)
hlen, rlen = struct.unpack('<HH', os.pread(fd, 32, 0)[8:12])
fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1000000000 + record)
print('locked', flush=True)
time.sleep(0.04)
rec = bytearray(os.pread(fd, rlen, hlen + (record - 1) * rlen))
rec[1:17] = b'PX'.ljust(16)
os.pwrite(fd, bytes(rec), hlen + (record - 1) * rlen)
fcntl.lockf(fd, fcntl.LOCK_UN, 1, 1000000000 + record)
)PY";

// T1 has no lines of its own, so the freed record 1 is the first slot the server tries. The script
// fills in the name PX while it holds the lock; a server that trusted its first look would
// overwrite that line. Record 2 belongs to T2, so both new lines must go to the end.
TEST_F(SuspendTest, ASlotTakenByAnotherProgramWhileTheServerWaitsIsPassedOver) {
  Tables({{{"ID", "1"}, {"NAME", "T1"}}},
         {{{"NAME", "T9"}, {"ID", "9"}, {"CODE", "free"}}, {{"NAME", "T2"}, {"ID", "2"}}});
  ASSERT_TRUE(EndsOk(Ask(Resume("T1", "0", "5"))));
  FreeSlot(susp(), "free");
  std::string script = dir_ / "taker.py";
  // The temporary stream is closed at the end of this statement, so the whole script is on disk
  // before python3 starts.
  std::ofstream(script) << kSlotTaker;
  std::FILE* taker = ::popen(("python3 " + script + " " + susp() + " 1").c_str(), "r");
  ASSERT_NE(taker, nullptr);
  char line[64] = "";
  // Blocks until the script has printed, which it does only after it got the lock. Sending SUSPEND
  // earlier could let the server take the slot first.
  ASSERT_NE(std::fgets(line, sizeof line, taker), nullptr);
  ASSERT_EQ(std::string(line), "locked\n");
  EXPECT_EQ(Body(AskBlock(Suspend("T1", "0", "",
                                  {{{"NAME", "T1"}, {"ID", "1"}, {"CODE", "n1"}},
                                   {{"NAME", "T1"}, {"ID", "1"}, {"CODE", "n2"}}}))),
            Lines{});
  // Waits for the script to end. A status of 0 means that it got its lock without waiting and
  // finished writing the record.
  EXPECT_EQ(::pclose(taker), 0);
  // PX keeps the code "free" because the script changes only the 16 bytes of NAME, which follow
  // the record's one-byte delete mark.
  EXPECT_EQ(SuspendRecords(susp()), (Lines{"PX:free", "T2:", "T1:n1", "T1:n2"}));
}

// Parking a resumed sale again leaves its unchanged lines as they stand and writes the changed
// ones; a line that another program changed in the file while the table was held is written
// back with the sale's own values.
TEST_F(SuspendTest, ASaleParkedAgainWritesEveryLineThatDiffersFromTheFile) {
  Tables({{{"ID", "1"}, {"NAME", "T1"}}}, {});
  auto line = [](const std::string& code, const std::string& qty) {
    return Row{{"NAME", "T1"}, {"ID", "1"}, {"CODE", code}, {"QTY", qty}, {"PRICE", "2"}};
  };
  // Reads the file anew at each call, so the same lambda shows the state after each round.
  auto codes_and_qty = [&] {
    Lines out;
    for (const Row& r : Rows(susp())) out.push_back(r.at("CODE") + "x" + r.at("QTY"));
    return out;
  };
  ASSERT_TRUE(EndsOk(Ask(Resume("T1", "0", "5"))));
  ASSERT_EQ(
      Body(AskBlock(Suspend("T1", "0", "", {line("A", "1"), line("B", "1"), line("C", "1")}))),
      Lines{});

  ASSERT_TRUE(EndsOk(Ask(Resume("T1", "0", "5"))));
  ASSERT_EQ(
      Body(AskBlock(Suspend("T1", "0", "", {line("A", "1"), line("B", "3"), line("C", "1")}))),
      Lines{});
  EXPECT_EQ(codes_and_qty(), (Lines{"Ax1", "Bx3", "Cx1"}));
  // Only B changed, from 1 to 3: 2 + 6 + 2 = 10. The value is worked out over the whole sale, not
  // just over the lines that were written.
  EXPECT_EQ(TableStates(), (Lines{"T1[U]=10"}));

  ASSERT_TRUE(EndsOk(Ask(Resume("T1", "0", "5"))));
  {
    // The hold on the table does not lock its line records, so this edit goes through while
    // terminal 5 has the sale.
    TableDataSet other;  // another program changes line A under its record lock
    other.SetDatabaseName(dir_.path());
    other.SetTableName("SUSP_100.DBF");
    other.SetLockProtocol(LockProtocol::ClipLock);
    other.Open();
    ASSERT_TRUE(other.Locate("CODE", "A"));
    other.Edit();
    other.FieldByName("QTY").SetAsString("7");
    other.Post();
    other.Close();
  }
  // Sends the same three lines as the round before. Line A equals what was resumed but no longer
  // what is in the file, so a comparison with the resumed sale would leave the 7 standing; the
  // comparison has to be with the record as it is now.
  ASSERT_EQ(
      Body(AskBlock(Suspend("T1", "0", "", {line("A", "1"), line("B", "3"), line("C", "1")}))),
      Lines{});
  EXPECT_EQ(codes_and_qty(), (Lines{"Ax1", "Bx3", "Cx1"}));
  EXPECT_EQ(TableStates(), (Lines{"T1[U]=10"}));
}

}  // namespace
}  // namespace kelvane
