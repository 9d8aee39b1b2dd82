// The head-office imports of a store's PLU update turn: each file written into its table (update
// or add by the right key, or the whole menu replaced), the indexes kept current, the file
// deleted only after a run that went through, and records or tables that other programs hold
// left alone with the file kept for the next turn.

#include <signal.h>

#include <string>

#include "dbf/peer.h"
#include "hq_fixture.h"
#include "support/child.h"

namespace kelvane {
namespace {

const std::string CRLF = "\r\n";

TEST_F(HqImportTest, TransactionSummaryUpdatesOrAddsBySectionKey) {
  Seed("Trsum100.dbf",
       {{{"CATEG", "1"}, {"NUMBR", "   23"}, {"DESCRIP", "DRINKS"}, {"P1", "keep"}},
        {{"CATEG", "D"}, {"NUMBR", "    7"}, {"DESCRIP", "OLD"}, {"P1", "keep"}, {"P2", "gone"}}});
  // Columns in any case, one that names no field, a quoted name, an empty item that clears P2,
  // and a row without a key.
  WriteFile("trsum.pos", "Categ" + S + "NUMBR" + S + "descrip" + S + "p2" + S + "Colour" + CRLF +
                             "D" + S + "7" + S + "\"NEW NAME\"" + S + S + "red" + CRLF +   //
                             "E" + S + "12" + S + "ADDED" + S + "x" + S + "blue" + CRLF +  //
                             " " + S + " " + S + "SKIPPED" + S + S + CRLF);
  ASSERT_EQ(Import(), "");
  EXPECT_FALSE(FileThere("trsum.pos"));
  const std::vector<std::string> fields = {"CATEG", "NUMBR", "DESCRIP", "P1", "P2"};
  // The section D / 7 is the record keyed "D    7"; the new one is stored right-aligned too.
  EXPECT_EQ(Records("Trsum100.dbf", "", fields),
            (Lines{"1|   23|DRINKS|keep|", "D|    7|NEW NAME|keep|", "E|   12|ADDED||x"}));
  EXPECT_EQ(Records("Trsum100.dbf", "TRNUM100", {"CATEG", "NUMBR"}),
            (Lines{"1|   23", "D|    7", "E|   12"}));
  ExpectIndexesSound("Trsum100.dbf");  // TRNUM100 and TRNAM100
}

TEST_F(HqImportTest, PluItemsUpdateOrAddByRightAlignedNumberWithChangeStamp) {
  Seed("PLU__100.DBF",
       {{{"PLU_NUM", "             123"}, {"CAPTION", "OLD"}, {"COST", "1.5"}, {"PSTATUS", "A"}},
        {{"PLU_NUM", "             999"}, {"CAPTION", "OTHER"}, {"COST", "7"}}});
  // LF line ends; a quoted caption with quotes and a blank in it.
  WriteFile("plu__.pos", "PLU_NUM" + S + "caption" + S + "Cost" + S + "pstatus" + S + "extra\n" +
                             "123" + S + "\"Cola \"\"Zero\"\"\"" + S + "2.25" + S + S + "x\n" +
                             "456" + S + "Chips" + S + "1" + S + S + "\n" +  //
                             S + "NoNumber" + S + "3" + S + S + "\n");
  std::string before = hq::ChangeStamp(Now());
  ASSERT_EQ(Import(), "");
  std::string after = hq::ChangeStamp(Now());
  EXPECT_FALSE(FileThere("plu__.pos"));

  Lines items = Records("PLU__100.DBF", "", {"PLU_NUM", "CAPTION", "COST", "PSTATUS"});
  EXPECT_EQ(items, (Lines{"             123|Cola \"Zero\"|2.25|", "             999|OTHER|7|",
                          "             456|Chips|1|"}));
  Lines stamps = Records("PLU__100.DBF", "", {"LASTCHANGE"});
  ASSERT_EQ(stamps.size(), 3u);
  EXPECT_EQ(stamps[1], "");  // not in the file: untouched
  for (const std::string& stamp : {stamps[0], stamps[2]}) {
    EXPECT_EQ(stamp.size(), 13u) << stamp;
    EXPECT_LE(std::stoll(before), std::stoll(stamp));
    EXPECT_LE(std::stoll(stamp), std::stoll(after));
  }
  ExpectIndexesSound("PLU__100.DBF");  // all eight orders
}

TEST_F(HqImportTest, BadRowSetsTheWholeFileAsideAndTheImportsAfterItGoOn) {
  Seed("PLU__100.DBF", {{{"PLU_NUM", "             123"}, {"CAPTION", "OLD"}}});
  const std::string header = "plu_num" + S + "caption" + S + "cost" + "\r\n";
  // The unquoted "Hot Dog" shifts "Dog" into the cost column.
  const std::string bad = header + "123" + S + "Tea" + S + "2\r\n" + "789" + S + "Hot Dog" + S +
                          "3\r\n" + "456" + S + "Chips" + S + "1\r\n";
  WriteFile("plu__.pos", bad);
  // A later import of the same turn goes on.
  WriteFile("clerkgrp.pos", "number" + S + "store" + S + "name\n3" + S + "100" + S + "Bar\n");

  EXPECT_EQ(Import(), "");
  // Checked whole before the table changed: not even the good first row is written.
  EXPECT_EQ(Records("PLU__100.DBF", "", {"PLU_NUM", "CAPTION", "COST"}),
            Lines{"             123|OLD|0"});
  EXPECT_FALSE(FileThere("plu__.pos"));
  std::vector<std::string> aside = SetAside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].rfind("plu__.pos.bad-", 0), 0u) << aside[0];
  EXPECT_EQ(ReadFileText(dir_ / aside[0]), bad);
  EXPECT_NE(Log().find("plu__.pos: line 3: 'Dog' is not a valid floating point value; set aside "
                       "as " +
                       aside[0]),
            std::string::npos)
      << Log();
  EXPECT_FALSE(FileThere("clerkgrp.pos"));
  EXPECT_NE(Log().find("clerkgrp.pos: 1 rows imported into CLERKGRP.DBF"), std::string::npos);
  ExpectIndexesSound("PLU__100.DBF");

  WriteFile("plu__.pos", header + "123" + S + "Tea" + S + "2\r\n" + "789" + S + "\"Hot Dog\"" + S +
                             "3\r\n" + "456" + S + "Chips" + S + "1\r\n");
  ASSERT_EQ(Import(), "");
  EXPECT_EQ(
      Records("PLU__100.DBF", "PLNUL100", {"PLU_NUM", "CAPTION", "COST"}),
      (Lines{"             123|Tea|2", "             456|Chips|1", "             789|Hot Dog|3"}));
  EXPECT_FALSE(FileThere("plu__.pos"));
  EXPECT_NE(Log().find("plu__.pos: 3 rows imported into PLU__100.DBF"), std::string::npos);
  ExpectIndexesSound("PLU__100.DBF");
}

TEST_F(HqImportTest, FilesThatCannotBeReadAreSetAsideAndTheTablesStayAsTheyWere) {
  struct {
    std::string file, text, failure;
  } cases[] = {
      {"trsum.pos", "", "trsum.pos: the file is empty"},
      {"plu__.pos", "caption" + S + "cost\n", "plu__.pos: no column PLU_NUM"},
      {"wposmenu.pos", "menu_no" + S + "title\r\n", "wposmenu.pos: no column ITEM_NO"},
      // One colour that is no number: the menu is not cut down to the rows before it.
      {"wposmenu.pos",
       "menu_no" + S + "item_no" + S + "title" + S + "fg_colour\r\n1" + S + "1" + S + "Soup" + S +
           "12\r\n1" + S + "2" + S + "Salad" + S + "red\r\n",
       "wposmenu.pos: line 3: 'red' is not a valid integer value"},
      {"clerkgrp.pos", "number" + S + "store" + S + "name\n3" + S + "100\n",
       "clerkgrp.pos: line 2: the row has 2 items, too few for its column name"},
  };
  // No file: nothing to do.
  EXPECT_EQ(Import(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    WriteFile(c.file, c.text);
    EXPECT_EQ(Import(), "");
    EXPECT_FALSE(FileThere(c.file));
    std::vector<std::string> aside = SetAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFileText(dir_ / aside[0]), c.text);
    EXPECT_NE(Log().find(c.failure + "; set aside as " + aside[0]), std::string::npos) << Log();
    std::filesystem::remove(dir_ / aside[0]);
  }
  EXPECT_EQ(Records("WPOSMENU.DBF", "", {"MENU_NO", "ITEM_NO"}), (Lines{"1|1", "9|9"}));
}

// A producer that still holds the file (flock, as a Clipper-compatible program on Linux opens
// it) keeps it, whole as it may look: nothing is imported and nothing deleted until it lets go.
TEST_F(HqImportTest, FileItsWriterStillHoldsWaits) {
  WriteFile("trsum.pos",
            "categ" + S + "numbr" + S + "descrip" + CRLF + "E" + S + "12" + S + "FIRST" + CRLF);
  Child writer = Spawn({"/usr/bin/python3", "-c",
                        "import fcntl, sys, time\n"
                        "f = open(sys.argv[1], 'ab')\n"
                        "fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                        "print('ready', flush=True)\n"
                        "time.sleep(60)\n",
                        dir_ / "trsum.pos"});
  ASSERT_EQ(ReadLines(writer.out, 1), "ready\n");
  EXPECT_EQ(Import(), "");
  EXPECT_EQ(Import(), "");
  EXPECT_TRUE(FileThere("trsum.pos"));
  EXPECT_EQ(Records("Trsum100.dbf", "", {"CATEG"}), Lines{});
  ::kill(writer.pid, SIGTERM);
  Wait(writer.pid);
  ::close(writer.out);
  EXPECT_EQ(Import(), "");
  EXPECT_FALSE(FileThere("trsum.pos"));
  EXPECT_EQ(Records("Trsum100.dbf", "", {"CATEG", "NUMBR", "DESCRIP"}), Lines{"E|   12|FIRST"});
}

TEST_F(HqImportTest, MenuIsReplacedWhileNoTerminalHasItOpen) {
  const std::string file = "MENU_NO" + S + "ITEM_NO" + S + "Title" + S + "plu_num" + CRLF +  //
                           "20" + S + "1" + S + "Soup" + S + "7" + CRLF +                    //
                           "10" + S + "2" + S + "Salad" + S + CRLF +                         //
                           "10" + S + S + "\"No item number\"" + S + "5" + CRLF +            //
                           "10" + S + "1" + S + "\"Fish " + S + " Chips\"" + S + "123" + CRLF +
                           CRLF;
  // A terminal (a Clipper-compatible program on Linux) has the menu open.
  testing::RawFile* held = nullptr;
  testing::Peer terminal({[&] {
                            held = new testing::RawFile(dir_ / "WPOSMENU.DBF", true);
                            return held->Flock(LOCK_SH) ? 1 : 0;
                          },
                          [&] {
                            delete held;
                            return 1;
                          }});
  ASSERT_EQ(terminal.Step(), 1);
  WriteFile("wposmenu.pos", file);
  std::string failure = Import();
  EXPECT_EQ(failure.rfind("failed: wposmenu.pos: ", 0), 0u) << failure;
  EXPECT_EQ(Records("WPOSMENU.DBF", "", {"MENU_NO", "ITEM_NO", "TITLE"}),
            (Lines{"1|1|OLD ONE", "9|9|OLD NINE"}));
  EXPECT_TRUE(FileThere("~kv-wposmenu.pos"));  // claimed: the next turn takes it up

  ASSERT_EQ(terminal.Step(), 1);  // the terminal closes the menu
  ASSERT_EQ(Import(), "");
  EXPECT_FALSE(FileThere("wposmenu.pos"));
  EXPECT_EQ(Records("WPOSMENU.DBF", "WPOSMENU", {"MENU_NO", "ITEM_NO", "TITLE", "PLU_NUM"}),
            (Lines{"10|1|Fish \xA6 Chips|123", "10|2|Salad|", "20|1|Soup|7"}));
  ExpectIndexesSound("WPOSMENU.DBF");
}

TEST_F(HqImportTest, ClerkGroupsUpdateOrAddByNumberAndStore) {
  // The store's load made groups 0 to 9 of store 100.
  WriteFile("clerkgrp.pos", "Number" + S + "STORE" + S + "Name" + S + "MaxDisc" + S + "Options\n" +
                                "3" + S + "100" + S + "Managers" + S + "15" + S + "\"A B\"\n" +
                                "12" + S + "100" + S + "Extra" + S + S + "\n" +       //
                                "3" + S + "200" + S + "Other" + S + "5" + S + "\n" +  //
                                S + "100" + S + "NoNumber" + S + S + "\n");
  {
    // The PLU update turn runs the imports holding the store lock already.
    auto hold = s_->Lock(StoreLockKind::kStore);
    ASSERT_EQ(Import(), "");
  }
  EXPECT_FALSE(FileThere("clerkgrp.pos"));
  Lines groups = Records("CLERKGRP.DBF", "", {"STORE", "NUMBER", "NAME", "MAXDISC", "OPTIONS"});
  Lines expected;
  for (int g = 0; g < 10; ++g) {
    expected.push_back(g == 3 ? "100|3|Managers|15|A B"
                              : "100|" + std::to_string(g) + "|Group " + std::to_string(g) + "|0|");
  }
  expected.push_back("100|12|Extra|0|");
  expected.push_back("200|3|Other|5|");
  EXPECT_EQ(groups, expected);
}

TEST_F(HqImportTest, RecordLockedByAnotherProgramStopsTheImportUntilReleased) {
  Seed("Trsum100.dbf", {{{"CATEG", "1"}, {"NUMBR", "   23"}, {"DESCRIP", "DRINKS"}},
                        {{"CATEG", "D"}, {"NUMBR", "    7"}, {"DESCRIP", "OLD"}}});
  // A terminal holds the record lock of section D / 7 at the Clipper offset.
  const uint32_t record = RecordOf("Trsum100.dbf", "DESCRIP", "OLD");
  ASSERT_NE(record, 0u);
  testing::RawFile* held = nullptr;
  testing::Peer terminal({[&] {
                            held = new testing::RawFile(dir_ / "Trsum100.dbf", true);
                            return held->Lock(1000000000 + record, 1) ? 1 : 0;
                          },
                          [&] {
                            delete held;
                            return 1;
                          }});
  ASSERT_EQ(terminal.Step(), 1);
  WriteFile("trsum.pos", "categ" + S + "numbr" + S + "descrip" + CRLF +  //
                             "E" + S + "12" + S + "FIRST" + CRLF +       //
                             "D" + S + "7" + S + "LOCKED" + CRLF);
  EXPECT_EQ(Import(), "failed: trsum.pos line 3: Server Lock Failed in Trsum100.dbf");
  EXPECT_EQ(Records("Trsum100.dbf", "", {"CATEG", "NUMBR", "DESCRIP"}),
            (Lines{"1|   23|DRINKS", "D|    7|OLD", "E|   12|FIRST"}));
  EXPECT_TRUE(FileThere("~kv-trsum.pos"));  // claimed: the next turn takes it up

  ASSERT_EQ(terminal.Step(), 1);  // the terminal lets go
  ASSERT_EQ(Import(), "");
  EXPECT_EQ(Records("Trsum100.dbf", "", {"CATEG", "NUMBR", "DESCRIP"}),
            (Lines{"1|   23|DRINKS", "D|    7|LOCKED", "E|   12|FIRST"}));
  EXPECT_FALSE(FileThere("trsum.pos"));
  ExpectIndexesSound("Trsum100.dbf");
}

}  // namespace
}  // namespace kelvane
