// The CLERK service on store 100: log-on and log-off periods in CLERK100.DBF, the clerk's group
// in P10 of its transaction-summary section, the list of logged-on active clerks and its cache.
// Clerks 7 and 8 are active, 9 is not, 12 has no section.

#include "platform/textfmt.h"
#include "server/help_texts.h"
#include "trsum_fixture.h"

namespace kelvane {
namespace {

class ClerkTest : public TrsumTest {
 protected:
  Lines Clerk(const std::string& rest) { return AskOne("CLERK" + S + "100" + S + rest); }
  Lines On(const std::string& clerk, const std::string& group) {
    return Clerk("ON" + S + clerk + S + group);
  }
  Lines Off(const std::string& clerk) { return Clerk("OFF" + S + clerk); }
  // The ALL reply with the given "<number>¦<name>¦<group>" lines.
  static Lines AllReply(const Lines& clerks) {
    Lines out = {"F" + S + "CLKID" + S + "NAME" + S + "ID", "DATA"};
    out.insert(out.end(), clerks.begin(), clerks.end());
    out.insert(out.end(), {S + "DATA", kOK});
    return out;
  }
  std::vector<Row> Periods() { return Rows(dir_ / "CLERK100.DBF"); }
  std::string Group(const std::string& clerk) { return Section("5", clerk)["P10"]; }
};

TEST_F(ClerkTest, LogOnAndOffAcrossGroups) {
  const std::string today = FormatDate(Now());
  EXPECT_EQ(Clerk("ALL"), AllReply({}));

  ASSERT_EQ(On("7", "2"), Lines{kOK});
  EXPECT_EQ(Clerk("ALL"), AllReply({"7" + S + "ALICE" + S + "2"}));
  EXPECT_EQ(Group("7"), "2");
  ASSERT_EQ(Periods().size(), 1u);
  EXPECT_EQ(Periods()[0]["ID"], "2");
  EXPECT_EQ(Periods()[0]["CLKID"], "7");
  EXPECT_EQ(Periods()[0]["ON_DATE"], today);
  EXPECT_EQ(Periods()[0]["ON_TIME"].size(), 4u);
  EXPECT_EQ(Periods()[0]["OFF_DATE"], "");

  // An inactive clerk and one without a section are recorded but not listed.
  ASSERT_EQ(On(" 8 ", "1"), Lines{kOK});
  ASSERT_EQ(On("9", "3"), Lines{kOK});
  ASSERT_EQ(On("12", "4"), Lines{kOK});
  EXPECT_EQ(Periods().size(), 4u);
  EXPECT_EQ(Group("9"), "3");
  EXPECT_EQ(Clerk("ALL"), AllReply({"7" + S + "ALICE" + S + "2", "8" + S + "BOB" + S + "1"}));

  // Logged on again: the same period in the new group; the list is fresh.
  ASSERT_EQ(On("7", "3"), Lines{kOK});
  EXPECT_EQ(Periods().size(), 4u);
  EXPECT_EQ(Periods()[0]["ID"], "3");
  EXPECT_EQ(Group("7"), "3");
  EXPECT_EQ(Clerk("ALL"), AllReply({"7" + S + "ALICE" + S + "3", "8" + S + "BOB" + S + "1"}));

  // Off: the period is closed and the section's group is -1.
  ASSERT_EQ(Off("7"), Lines{kOK});
  EXPECT_EQ(Periods()[0]["OFF_DATE"], today);
  EXPECT_EQ(Periods()[0]["OFF_TIME"].size(), 4u);
  EXPECT_EQ(Group("7"), "-1");
  EXPECT_EQ(Clerk("ALL"), AllReply({"8" + S + "BOB" + S + "1"}));

  // A clerk who is not logged on: nothing recorded, the group is still set to -1.
  ASSERT_EQ(Off("7"), Lines{kOK});
  ASSERT_EQ(Off("12"), Lines{kOK});
  ASSERT_EQ(Off("12"), Lines{kOK});
  EXPECT_EQ(Periods().size(), 4u);

  // On again after off: a new period, listed after the clerk logged on earlier.
  ASSERT_EQ(On("7", "5"), Lines{kOK});
  ASSERT_EQ(Periods().size(), 5u);
  EXPECT_EQ(Periods()[0]["ID"], "3");
  EXPECT_EQ(Periods()[4]["ID"], "5");
  EXPECT_EQ(Periods()[4]["OFF_DATE"], "");
  EXPECT_EQ(Clerk("ALL"), AllReply({"8" + S + "BOB" + S + "1", "7" + S + "ALICE" + S + "5"}));
}

TEST_F(ClerkTest, RequestsAndTheirErrors) {
  Lines help = HelpClerk("100");
  help.push_back(kOK);
  const std::string on = "STAT" + S + "CLERK_On - ";
  struct Case {
    std::string request;
    Lines reply;
  };
  const Case cases[] = {
      {"HELP", help},
      {"ON" + S + "7" + S + "x2", {on + "Expecting integer as group id: 'x2'"}},
      {"ON" + S + "7" + S + "it's", {on + "Expecting integer as group id: 'it''s'"}},
      {"ON" + S + "7" + S, {on + "Expecting integer as group id: ''"}},
      {"ON" + S + "7", {on + "Command Incomplete : CLERK" + S + "100" + S + "ON" + S + "7"}},
      {"OFF", {"STAT" + S + "CLERK_Off - Command Incomplete : CLERK" + S + "100" + S + "OFF"}},
      {"on" + S + "7" + S + "1", {UnknownReply("on")}},
      // A clerk number longer than CLKID, or none at all.
      {"ON" + S + "1234567" + S + "1",
       {on + "Invalid Parameters : CLERK" + S + "100" + S + "ON" + S + "1234567" + S + "1"}},
      {"ON" + S + " " + S + "1",
       {on + "Invalid Parameters : CLERK" + S + "100" + S + "ON" + S + " " + S + "1"}},
      {"OFF" + S + "1234567",
       {"STAT" + S + "CLERK_Off - Invalid Parameters : CLERK" + S + "100" + S + "OFF" + S +
        "1234567"}},
      {"OFF" + S,
       {"STAT" + S + "CLERK_Off - Invalid Parameters : CLERK" + S + "100" + S + "OFF" + S}},
  };
  for (const Case& c : cases) EXPECT_EQ(Clerk(c.request), c.reply) << c.request;
  EXPECT_EQ(AskOne("CLERK" + S + "100"),
            Lines{"STAT" + S + "Incomplete command : CLERK" + S + "100"});
  EXPECT_TRUE(Periods().empty());
  EXPECT_EQ(Group("7"), "");
}

TEST_F(ClerkTest, ListIsCachedUntilTheClerkTableIsOpened) {
  ASSERT_EQ(On("7", "2"), Lines{kOK});
  const Lines first = Clerk("ALL");
  ASSERT_EQ(first, AllReply({"7" + S + "ALICE" + S + "2"}));

  // Another program logs clerk 8 on behind the server's back: the cached list is served.
  {
    TableDataSet ds;
    ds.SetDatabaseName(dir_.path());
    ds.SetTableName("CLERK100.DBF");
    ds.Open();
    ds.Append();
    ds.FieldByName("ID").SetAsInteger(6);
    ds.FieldByName("CLKID").SetAsString("8");
    ds.Post();
    ds.Close();
  }
  EXPECT_EQ(Clerk("ALL"), first);

  // Anything that opens the clerk table drops it.
  ASSERT_EQ(Off("9"), Lines{kOK});
  const Lines fresh = AllReply({"7" + S + "ALICE" + S + "2", "8" + S + "BOB" + S + "6"});
  EXPECT_EQ(Clerk("ALL"), fresh);
  EXPECT_EQ(Clerk("ALL"), fresh);
}

}  // namespace
}  // namespace kelvane
