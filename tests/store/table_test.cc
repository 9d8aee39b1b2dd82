// The TABLE service's table records and hold list through the dispatcher: listings and the
// selection of tables, the GROUP cache, SET and NEW, DELETE, UNLOCK, VALUE and COVERS, DRAG,
// HOLD and UNHOLD, and the sub-commands that do not exist.

#include <gtest/gtest.h>

#include "table_fixture.h"

namespace kelvane {
namespace {

// Sends TABLE requests for one store as different terminals and checks the reply lines, the
// records left in the DBF file and at times the log. A test first writes the file with Tables and
// then sends its requests with Ask. The order of requests within a test matters, because holds,
// cached replies and edits carry over from one to the next. WriteBehind changes the file without
// going through the server, which is how a cached reply is told from one read afresh.
const std::string kTerminalA = "127.0.0.1";
const std::string kTerminalB = "127.0.0.2";
const std::string kTerminalC = "127.0.0.3";

// Rewrites one field of the first table of that name, as a terminal would behind the server.
void WriteBehind(const std::string& path, const std::string& name, const std::string& field,
                 const std::string& value) {
  // Works through a dataset of its own, so the server gets no notice of the change. The ASSERT
  // only leaves this helper: if the name is missing, the calling test runs on with the file
  // unchanged.
  TableDataSet ds;
  ds.SetDatabaseName(DirName(path));
  ds.SetTableName(BaseName(path));
  ds.SetLockProtocol(LockProtocol::ClipLock);
  ds.Open();
  ASSERT_TRUE(ds.Locate("NAME", name));
  ds.Edit();
  ds.FieldByName(field).SetAsString(value);
  ds.Post();
  ds.Close();
}

// The first n fields of a reply line.
std::string Head(const std::string& line, int n) {
  // Finds the nth separator and cuts before it. The first search starts at 0 and later ones one
  // past the last hit, so n = 2 on "101", "T1", "5" gives "101" and "T1" with the separator
  // between them. If the line has fewer than n separators, the search ends at npos and the whole
  // line comes back.
  size_t end = 0;
  for (int i = 0; i < n && end != std::string::npos; ++i) end = line.find(S, end + (i > 0));
  return line.substr(0, end);
}

// STAT-STATX is one heading over two values, and the leading F has no value in the rows. The row
// of table 12 therefore has seven values under six names.
const std::string kAllHeader = T({"F", "ID", "NAME", "STAT-STATX", "RESVD", "VALUE", "TERMINAL"});

// IDs from 9990 up are left out when the selector is "0": T9 (9995) is missing from the ALL
// listing but is found when its own ID is given.
TEST_F(TableServiceTest, ListingsShowHeldTablesAndSelectByIdBelow9990) {
  // Stored blanks around RESVD (" Smith ") are gone in the replies. T3 has "." as DISPTEXT, and
  // the GROUP reply shows its RESVD, "Party", in that place.
  Tables({{{"ID", "12"}, {"NAME", "T1"}, {"STAT", "U"}, {"RESVD", " Smith "}, {"VALUE", "12.5"}},
          {{"ID", "13"}, {"NAME", "T2"}, {"TERMINAL", "4"}},
          {{"ID", "301"}, {"NAME", "T3"}, {"STATX", "R"}, {"DISPTEXT", "."}, {"RESVD", "Party"}},
          {{"ID", "9995"}, {"NAME", "T9"}, {"VALUE", "3"}}});
  // The hold is taken before the cases run, so T1 (stored STAT "U") and T3 (no STAT) both show "B"
  // where holds are taken into account.
  ASSERT_TRUE(EndsOk(Ask(TableCmd({"HOLD", "T1", "T3"}), kTerminalB)));

  // GROUP goes by the hundreds of the ID: 3 finds 301 and 99 finds 9995, so the limit of 9990 does
  // not apply to groups.
  struct Case {
    std::string request;
    Lines body;
  } cases[] = {
      {TableCmd({"ALL", "0"}),
       {kAllHeader, "DATA", T({"12", "T1", "B", "", "Smith", "12.5", ""}),
        T({"13", "T2", "", "", "", "0", "4"}), T({"301", "T3", "B", "R", "Party", "0", ""}),
        S + "DATA"}},
      // Another selector than "0" shows the stored state even of a held table.
      {TableCmd({"ALL", "12"}),
       {kAllHeader, "DATA", T({"12", "T1", "U", "", "Smith", "12.5", ""}), S + "DATA"}},
      {TableCmd({"GET", "T9", "9995"}),
       {T({"STORE", "100", "TABLE", "T9", "9995", "", "", "", "3", "", "0", "0", "0", "0", "0",
           ""})}},
      {TableCmd({"GET", "T1", "0"}),
       {T({"STORE", "100", "TABLE", "T1", "12", "B", "", "Smith", "12.5", "", "0", "0", "0", "0",
           "0", ""})}},
      {TableCmd({"GROUP", "3"}),
       {T({"F", "ID", "NAME", "STAT-STATX", "VALUE", "DISPTEXT", "POSX", "POSY", "SIZEX", "SIZEY",
           "SHAPE", "DRAGTO", "TERMINAL"}),
        "DATA", T({"301", "T3", "B", "R", "0", "Party", "0", "0", "0", "0", "0", "", "", "", "0"}),
        S + "DATA"}},
      {TableCmd({"GROUP", "99"}).substr(0),
       {T({"F", "ID", "NAME", "STAT-STATX", "VALUE", "DISPTEXT", "POSX", "POSY", "SIZEX", "SIZEY",
           "SHAPE", "DRAGTO", "TERMINAL"}),
        "DATA", T({"9995", "T9", "", "", "3", "", "0", "0", "0", "0", "0", "", "", "", "0"}),
        S + "DATA"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Body(Ask(c.request)), c.body) << c.request;
  // The same table was found above by its ID 9995. With "0" only the name and the limit of 9990
  // count, so it is missed.
  EXPECT_EQ(Ask(TableCmd({"GET", "T9", "0"})), Lines{StatLine("TABLE_GetOne - \"T9\" not found.")});
}

// VALUE goes from 5 to 7, 8 and 9 behind the server, so the number in the reply tells which state
// of the file it was built from.
TEST_F(TableServiceTest, GroupReplyIsCachedUntilTheTableIsOpenedOrAHoldChanges) {
  Tables({{{"ID", "101"}, {"NAME", "T1"}, {"VALUE", "5"}}, {{"ID", "102"}, {"NAME", "T2"}}});
  const std::string group = TableCmd({"GROUP", "1"});
  Lines first = Body(Ask(group));
  // Five lines are the header, DATA, the two tables and the end mark. The checks below rely on T1
  // being at index 2.
  ASSERT_EQ(first.size(), 5u);
  // A terminal changes the table behind the server: the cached reply is still given.
  WriteBehind(dir_ / "TABLE100.DBF", "T1", "VALUE", "7");
  EXPECT_EQ(Body(Ask(group)), first);
  // Any operation that opens the table drops the cache.
  ASSERT_TRUE(EndsOk(Ask(TableCmd({"GET", "T2", "0"}))));
  // Five fields reach as far as VALUE, since STAT and STATX each take one.
  EXPECT_EQ(Head(Body(Ask(group))[2], 5), T({"101", "T1", "", "", "7"}));
  // So does a hold, and its release.
  WriteBehind(dir_ / "TABLE100.DBF", "T1", "VALUE", "8");
  ASSERT_TRUE(EndsOk(Ask(TableCmd({"HOLD", "T1", "T2"}))));
  // "B" comes from the hold alone, as the stored STAT of T1 is still empty.
  EXPECT_EQ(Head(Body(Ask(group))[2], 5), T({"101", "T1", "B", "", "8"}));
  // The reply with 8 is cached by now, so 9 can only appear below if UNHOLD drops the cache too.
  WriteBehind(dir_ / "TABLE100.DBF", "T1", "VALUE", "9");
  ASSERT_TRUE(EndsOk(Ask(TableCmd({"UNHOLD", "T1", "T2"}))));
  EXPECT_EQ(Head(Body(Ask(group))[2], 5), T({"101", "T1", "", "", "9"}));
}

// An empty field in a SET keeps what is stored, while "." clears DISPTEXT. T1 starts with both a
// DISPTEXT and a VALUE so that the two can be told apart.
TEST_F(TableServiceTest, SetAndNewApplyTheFieldsGiven) {
  Tables({{{"ID", "12"}, {"NAME", "T1"}, {"DISPTEXT", "Window"}, {"VALUE", "4"}},
          {{"ID", "13"}, {"NAME", "T2"}}});
  // T8 has no record in the table: HOLD works on names and does not ask for an existing table.
  ASSERT_TRUE(EndsOk(Ask(TableCmd({"HOLD", "T2", "T8"}), kTerminalB)));
  // Fills all thirteen parts of the request, since a shorter SET or NEW is refused as incomplete
  // before anything else is tested. The parts without a parameter stay empty.
  auto set = [](const std::string& sub, const std::string& name, const std::string& id,
                const std::string& stat, const std::string& value, const std::string& disp,
                const std::string& posx) {
    return TableCmd({sub, name, id, stat, "", "", value, disp, posx, "", "", "", ""});
  };
  // The cases run in order on one file. A refused request must leave nothing behind, or the record
  // count and the values checked at the end would differ.
  struct Case {
    std::string request;
    Lines reply;  // empty: OK
  } cases[] = {
      // "0" finds the table among all below 9990 and leaves its ID; "." clears DISPTEXT.
      {set("SET", "T1", "0", "P", "", ".", "40"), {}},
      {set("SET", "T1", "12", "", "abc", "", ""),
       {StatLine("Table_SetOne - 'abc' is not a valid floating point value")}},
      {set("SET", "T7", "0", "P", "", "", ""), {StatLine("Table_SetOne - \"T7\" not found.")}},
      // The table is looked up before any value is read.
      {set("SET", "NOPE", "0", "", "abc", "", "x"),
       {StatLine("Table_SetOne - \"NOPE\" not found.")}},
      {set("NEW", "T1", "0", "", "abc", "", "x"),
       {StatLine("Table_SetOne - That name (\"T1\") already exists.")}},
      {set("SET", "T2", "0", "P", "", "", ""), {StatLine("Table_SetOne - \"T2\" is being held.")}},
      {set("NEW", "T1", "0", "", "", "", ""),
       {StatLine("Table_SetOne - That name (\"T1\") already exists.")}},
      // A name the tables' code page (850) cannot hold would come back as another name.
      {set("NEW", "Caf\xE9\x80", "60", "", "", "", ""),
       {StatLine("Table_SetOne - \"Caf\xE9\x80\" holds characters that code page 850 cannot "
                 "store: \x80")}},
      // Under another ID a second table of the same name may be made.
      {set("NEW", "T1", "50", "U", "2.25", "Bar", "7"), {}},
  };
  for (const Case& c : cases) {
    Lines reply = Ask(c.request);
    // Success is judged by an empty body. An error is compared with the whole reply, so nothing
    // may follow it.
    if (c.reply.empty()) {
      EXPECT_EQ(Body(reply), Lines{}) << c.request;
    } else {
      EXPECT_EQ(reply, c.reply) << c.request;
    }
  }
  std::vector<Row> rows = Rows(dir_ / "TABLE100.DBF");
  // The two starting records and the one from the last NEW; the refused NEW requests appended
  // nothing. It is an ASSERT because rows[2] is read below.
  ASSERT_EQ(rows.size(), 3u);
  // ID 12 survives the "0" of the request, STAT is P, DISPTEXT is empty, POSX is 40. VALUE is
  // still 4, because the first SET left it empty and the second, with "abc", was refused.
  EXPECT_EQ(rows[0].at("ID") + rows[0].at("STAT") + rows[0].at("DISPTEXT") + rows[0].at("POSX") +
                "/" + rows[0].at("VALUE"),
            "12P40/4");
  // The parts are T1, 50, U, 2.25, Bar and 7, run together in the order they are read here.
  EXPECT_EQ(rows[2].at("NAME") + rows[2].at("ID") + rows[2].at("STAT") + rows[2].at("VALUE") +
                rows[2].at("DISPTEXT") + rows[2].at("POSX"),
            "T150U2.25Bar7");
}

TEST_F(TableServiceTest, DeleteRemovesOnlyAFreeEmptyTableAndPacks) {
  // T1, T2 and T3 each fail for a single reason: a STAT, a VALUE or a STATX. T4's STAT is only a
  // blank, which counts as none.
  Tables({{{"ID", "1"}, {"NAME", "T1"}, {"STAT", "U"}},
          {{"ID", "2"}, {"NAME", "T2"}, {"VALUE", "3.5"}},
          {{"ID", "3"}, {"NAME", "T3"}, {"STATX", "R"}},
          {{"ID", "4"}, {"NAME", "T4"}, {"STAT", " "}}});
  struct Case {
    std::string name;
    Lines reply;
  } cases[] = {
      {"T1", {StatLine("TABLE_Delete - \"T1\" could not be deleted.")}},
      {"T2", {StatLine("TABLE_Delete - \"T2\" could not be deleted.")}},
      {"T3", {StatLine("TABLE_Delete - \"T3\" could not be deleted.")}},
      {"T5", {StatLine("TABLE_Delete - \"T5\" not found.")}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(TableCmd({"DELETE", c.name, "0"})), c.reply);
  // The blanks around the name are dropped before the lookup, otherwise " T4 " would not be found.
  EXPECT_EQ(Body(Ask(TableCmd({"DELETE", " T4 ", "0"}))), Lines{});
  EXPECT_EQ(TableStates(), (Lines{"T1[U]=0", "T2[]=3.5", "T3[]=0"}));
  DbfTable t;
  // Deleting in a DBF file only marks the record, which would leave four in the file. Three show
  // that the space was really given up.
  t.Open(ResolvePath(dir_ / "TABLE100.DBF"), true, false);
  EXPECT_EQ(t.RecordCount(), 3u);  // packed
}

TEST_F(TableServiceTest, UnlockFreesTheTableAndReleasesItsHold) {
  Tables({{{"ID", "1"},
           {"NAME", "T1"},
           {"STAT", "B"},
           {"TERMINAL", "3"},
           {"VALUE", "9"},
           {"COVERS", "4"},
           {"DISPTEXT", "Joined"}},
          {{"ID", "2"}, {"NAME", "T2"}}});
  ASSERT_TRUE(EndsOk(Ask(TableCmd({"HOLD", "T1", "T2"}), kTerminalB)));
  // The request does not come from the terminal that took the hold, yet the hold is released:
  // UNLOCK does not ask who owns it.
  EXPECT_EQ(Body(Ask(TableCmd({"UNLOCK", "T1", "0"}))), Lines{});
  std::vector<Row> rows = Rows(dir_ / "TABLE100.DBF");
  // STAT, TERMINAL and DISPTEXT are emptied, while VALUE and COVERS become 0, which gives
  // "||0|0|".
  EXPECT_EQ(rows[0].at("STAT") + "|" + rows[0].at("TERMINAL") + "|" + rows[0].at("VALUE") + "|" +
                rows[0].at("COVERS") + "|" + rows[0].at("DISPTEXT"),
            "||0|0|");
  // T1's hold went with the unlock; T2 is still held by the other terminal.
  EXPECT_EQ(Ask(TableCmd({"HOLD", "T1", "T2"}), kTerminalC),
            Lines{StatLine("TABLE_Hold - \"T2\" is already being held.")});
  // A HOLD takes both names or neither. Had the refused request above kept T1, this one would be
  // refused as well, because a terminal cannot hold a name twice either.
  EXPECT_EQ(Body(Ask(TableCmd({"HOLD", "T1", "T5"}), kTerminalC)), Lines{});
  // T2 is held by another terminal, so it counts as locked for this one.
  EXPECT_EQ(Body(Ask(TableCmd({"UNLOCK", "T2", "0"}))), Lines{});
  // T2 has no STAT of its own, so once the hold is gone there is nothing left to unlock.
  EXPECT_EQ(Ask(TableCmd({"UNLOCK", "T2", "0"})),
            Lines{StatLine("TABLE_Unlock - \"T2\" is not locked.")});
  // The error of the lock check is already a status line and is carried whole inside the outer
  // one.
  EXPECT_EQ(Ask(TableCmd({"UNLOCK", "T7", "0"})),
            Lines{StatLine("TABLE_Unlock - " + StatLine("IntTABLE_IsLocked - \"T7\" not found."))});
}

TEST_F(TableServiceTest, ValueCoversAndDrag) {
  Tables({{{"ID", "1"}, {"NAME", "T1"}, {"VALUE", "21"}, {"COVERS", "4"}},
          {{"ID", "5"}, {"NAME", "T5"}, {"DRAGTO", "T1"}, {"DISPTEXT", "Joined to #T1"}},
          {{"ID", "9100"}, {"NAME", "T9"}}});
  // The order matters: COVERS GET gives 6 because the SET before it replaced the stored 4. For the
  // unknown table X, GET gives 0 and SET is accepted without effect, while VALUE puts its error
  // line in the body.
  struct Case {
    std::string request;
    Lines reply;
  } cases[] = {
      {TableCmd({"VALUE", "T1", "0"}), {"VALUE" + S + "21", "COVERS" + S + "4"}},
      {TableCmd({"VALUE", "X", "0"}), {StatLine("TABLE_Value - Could not find this table X/0")}},
      {TableCmd({"COVERS", "SET", "T1", "6"}), {}},
      {TableCmd({"COVERS", "GET", "T1"}), {"COVERS" + S + "6"}},
      {TableCmd({"COVERS", "GET", "X"}), {"COVERS" + S + "0"}},
      {TableCmd({"COVERS", "SET", "X", "2"}), {}},
      {TableCmd({"DRAG", "T1", "T5"}), {}},
      {TableCmd({"DRAG", "T5", "T5"}), {}},
      {TableCmd({"DRAG", "T9", "T1"}), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Body(Ask(c.request)), c.reply) << c.request;
  EXPECT_EQ(Ask(TableCmd({"COVERS", "PUT", "T1"})),
            Lines{StatLine("TABLE_Covers - Command should be SET or GET, was PUT")});
  std::vector<Row> rows = Rows(dir_ / "TABLE100.DBF");
  // T1 took the name of its target both as DRAGTO and in its text. T5 has lost its old link to T1
  // after the drags, one of them onto itself, and T9 (ID 9100) stays unlinked although its DRAG
  // was answered without an error.
  EXPECT_EQ(rows[0].at("DRAGTO") + "|" + rows[0].at("DISPTEXT"), "T5|Joined to #T5");
  EXPECT_EQ(rows[1].at("DRAGTO") + "|" + rows[1].at("DISPTEXT"), "|");
  EXPECT_EQ(rows[2].at("DRAGTO") + "|" + rows[2].at("DISPTEXT"), "|");
}

TEST_F(TableServiceTest, HoldNamesAreBoundedInLengthAndCount) {
  Tables({{{"ID", "1"}, {"NAME", "T1"}}});
  // One character over the limit of 16. The loop puts an overlong name first and then second, the
  // latter of 1,048,576 characters, so both places are checked.
  const std::string too_long(17, 'x');
  for (const auto& [first, second] : {std::pair{too_long, std::string("T2")},
                                      std::pair{std::string("T2"), std::string(1 << 20, 'y')}}) {
    EXPECT_EQ(Ask(TableCmd({"HOLD", first, second})),
              Lines{StatLine("TABLE_Hold - Table name longer than 16 characters.")});
  }
  // Nothing of the refused names reached the list or the log.
  EXPECT_EQ(Body(Ask(TableCmd({"HOLD", "T2", std::string(16, 'y')}))), Lines{});
  EXPECT_EQ(Log().find(too_long), std::string::npos);
  // A store keeps up to 2,000 entries (two per HOLD); one more HOLD is refused.
  for (int i = 1; i < 1000; ++i) {
    // The accepted HOLD above and these 999 make 1,000 requests, which is 2,000 entries. Every
    // name is new, as a name already held would be refused for that reason instead.
    ASSERT_EQ(Body(Ask(TableCmd({"HOLD", "A" + std::to_string(i), "B" + std::to_string(i)}))),
              Lines{})
        << i;
  }
  EXPECT_EQ(Ask(TableCmd({"HOLD", "C1", "C2"})),
            Lines{StatLine("TABLE_Hold - Too many tables held.")});
  // Releasing one pair makes room for exactly the pair that was refused.
  EXPECT_EQ(Body(Ask(TableCmd({"UNHOLD", "A1", "B1"}))), Lines{});
  EXPECT_EQ(Body(Ask(TableCmd({"HOLD", "C1", "C2"}))), Lines{});
}

TEST_F(TableServiceTest, HoldsBelongToTheTerminalThatTookThem) {
  Tables({{{"ID", "1"}, {"NAME", "T1"}},
          {{"ID", "2"}, {"NAME", "T2"}},
          {{"ID", "3"}, {"NAME", "T3"}}});
  EXPECT_EQ(Body(Ask(TableCmd({"HOLD", "T1", "T2"}), kTerminalB)), Lines{});
  // Even the terminal that holds T1 cannot take it again, and T3 is not kept from the refused
  // pair: terminal C gets it below.
  EXPECT_EQ(Ask(TableCmd({"HOLD", "T1", "T3"}), kTerminalB),
            Lines{StatLine("TABLE_Hold - \"T1\" is already being held.")});
  // Another terminal's UNHOLD leaves the holds in place.
  EXPECT_EQ(Body(Ask(TableCmd({"UNHOLD", "T1", "T2"}), kTerminalC)), Lines{});
  EXPECT_EQ(Ask(TableCmd({"HOLD", "T2", "T3"}), kTerminalC),
            Lines{StatLine("TABLE_Hold - \"T2\" is already being held.")});
  EXPECT_EQ(Body(Ask(TableCmd({"UNHOLD", "T1", "T2"}), kTerminalB)), Lines{});
  EXPECT_EQ(Body(Ask(TableCmd({"HOLD", "T2", "T3"}), kTerminalC)), Lines{});
  EXPECT_NE(Log().find("Holding tables T2, T3 < " + kTerminalC), std::string::npos);
}

TEST_F(TableServiceTest, MalformedNumbersAndShortRequestsAreAnsweredNotThrown) {
  Tables({{{"ID", "1"}, {"NAME", "T1"}, {"COVERS", "4"}}});
  // Nine parts where SET needs thirteen.
  const std::string short_set = TableCmd({"SET", "T1", "1", "U", "", "", "5", "", "1"});
  // The second GROUP number has digits only but is near 1e20, beyond 64 bits (about 1.8e19).
  // Overflow gets the same answer as letters.
  struct Case {
    std::string request;
    Lines reply;
  } cases[] = {
      {TableCmd({"GROUP", "x"}), {StatLine("TABLE_GetGroup - 'x' is not a valid integer value")}},
      {TableCmd({"GROUP", "99999999999999999999"}),
       {StatLine("TABLE_GetGroup - '99999999999999999999' is not a valid integer value")}},
      {TableCmd({"COVERS", "SET", "T1", "many"}),
       {StatLine("TABLE_Covers - 'many' is not a valid integer value")}},
      {short_set, {StatLine("Table_SetOne - Incomplete command : " + short_set)}},
      {TableCmd({"NEW", "T2", "2"}),
       {StatLine("Table_SetOne - Incomplete command : " + TableCmd({"NEW", "T2", "2"}))}},
      // The selector of NAMES becomes part of a filter: a number only.
      {TableCmd({"NAMES", "1 .OR. .T."}),
       {StatLine("TABLE_Names - '1 .OR. .T.' is not a valid integer value")}},
  };
  const std::vector<Row> before = Rows(dir_ / "TABLE100.DBF");
  for (const Case& c : cases) EXPECT_EQ(Ask(c.request), c.reply) << c.request;
  // COVERS with a bad number and the incomplete SET and NEW must fail before anything is written.
  EXPECT_EQ(Rows(dir_ / "TABLE100.DBF"), before);
}

TEST_F(TableServiceTest, SubCommandsThatDoNotExistAndHelp) {
  Tables({{{"ID", "1"}, {"NAME", "T1"}}});
  EXPECT_EQ(Ask(TableCmd({"LOCK", "T1"})), Lines{UnknownReply("LOCK")});
  // Sub-commands are matched with their case: "ALL" exists, "all" does not.
  EXPECT_EQ(Ask(TableCmd({"all", "0"})), Lines{UnknownReply("all")});
  EXPECT_EQ(Ask("TABLE" + S + "100"), Lines{StatLine("Incomplete command : TABLE" + S + "100")});
  EXPECT_EQ(Body(Ask(TableCmd({"INIT"}))), Lines{});
  Lines help = Body(Ask(TableCmd({"HELP"})));
  // Must stop the test on a short reply, since front() and back() are undefined on an empty list.
  ASSERT_GT(help.size(), 4u);
  EXPECT_EQ(help.front(), "TEXT");
  EXPECT_EQ(help.back(), S + "TEXT");
}

}  // namespace
}  // namespace kelvane
