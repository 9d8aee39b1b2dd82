// The structure check against the catalogue and the rebuild with its carry-over: what is created,
// what is rebuilt and what is left alone, that the data arrive in the new layout, and that a
// rebuild that cannot finish leaves the old table whole.

#include "data/structure_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "data/catalogue.h"
#include "dbf/dbfbuilder.h"
#include "dbf/operator_question.h"
#include "platform/filenames.h"
#include "platform/strutil.h"
#include "support/tables.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

// The returned entry is dereferenced without a test, so the key must be one the catalogue has. The
// required definitions are copied into strings so that they can be compared directly with what
// Layout reads from a table.
std::vector<std::string> Defs(std::string_view key) {
  const CatalogueEntry* e = FindCatalogueEntry(key);
  return {e->required.begin(), e->required.end()};
}

// Each test gets an empty folder and a check object of its own, so hooks set in one test do not
// reach the next. The pending backup offer lives outside the fixture and has to be put in a known
// state by hand.
class StructureCheckTest : public ::testing::Test {
 protected:
  // With the offer cleared, a rebuild goes ahead without the backup question. Only the backup test
  // turns it on again.
  void SetUp() override { SetBackupOfferPending(false); }
  void TearDown() override { SetBackupOfferPending(true); }

  // Runs one check on a closed dataset and gives back its result, which is true when the table was
  // created or rebuilt. When the check throws, the expectations after it are skipped and the
  // exception reaches the test.
  bool Check(const std::string& file, std::string_view key) {
    TableDataSet ds;
    ds.SetDatabaseName(dir_.path());
    ds.SetTableName(file);
    // BYID only marks the order, so that the last expectation can tell whether the check cleared
    // it or restored it.
    ds.SetIndexName("BYID");
    // This has to be read before the check, which may itself create the file.
    bool existed = FileExistsCi(P(file));
    bool result = check_.CheckTableStructure(ds, key);
    EXPECT_FALSE(ds.Active());
    // A new table leaves the order cleared; an existing one gets it back.
    EXPECT_EQ(result && !existed ? "" : "BYID", ds.IndexName());
    return result;
  }
  std::string P(const std::string& name) const { return dir_ / name; }
  bool Exists(const std::string& name) const { return FileExistsCi(P(name)); }

  TempDir dir_;
  TableStructureCheck check_;
};

TEST_F(StructureCheckTest, MissingTableIsCreatedWithTheEntryAndThenLeftAlone) {
  EXPECT_TRUE(Check("CLERK100.DBF", "tClerk"));
  EXPECT_EQ(Defs("tClerk"), Layout(P("CLERK100.DBF")));
  EXPECT_FALSE(Check("CLERK100.DBF", "tClerk"));
  EXPECT_FALSE(Exists("CLERK100.old.dbf"));

  // Mixed-case definitions: stored in capitals, found equal at the next check.
  EXPECT_TRUE(Check("INGENICO.DBF", "tIngenico"));
  EXPECT_EQ("TXNREF;C;16;0", Layout(P("INGENICO.DBF"))[0]);
  // The write time shows up a rewrite that the result alone would hide: the second check must not
  // only return false but also leave the file untouched.
  auto before = std::filesystem::last_write_time(P("INGENICO.DBF"));
  EXPECT_FALSE(Check("INGENICO.DBF", "tIngenico"));
  EXPECT_EQ(before, std::filesystem::last_write_time(P("INGENICO.DBF")));
  EXPECT_FALSE(Exists("INGENICO.old.dbf"));
}

// The progress line comes even for a key the catalogue does not know, but no table is made and the
// result is false.
TEST_F(StructureCheckTest, KeyWithoutEntryIsOnlyShown) {
  std::vector<std::string> lines;
  check_.hooks().progress = [&](const std::string& s) { lines.push_back(s); };
  EXPECT_FALSE(Check("LAYBYHED.DBF", "tLaybyHed"));
  EXPECT_FALSE(Exists("LAYBYHED.DBF"));
  EXPECT_EQ(std::vector<std::string>{"Check Table: LAYBYHED.DBF"}, lines);
}

// One old CLERK table per case: its layout, its record, whether the check rebuilds it, the layout
// afterwards and the record afterwards.
struct UpgradeCase {
  const char* name;
  std::vector<std::string> old_defs;
  // Written twice into the old table. Fields that are not named here are left empty.
  Row old_row;
  // Also decides whether a backup under the .old name is expected.
  bool rebuilt;
  std::vector<std::string> new_defs;
  Row new_row;
};

TEST_F(StructureCheckTest, OldClerkTablesAreUpgradedWithTheirData) {
  const std::vector<std::string> full = Defs("tClerk");
  const std::vector<UpgradeCase> cases = {
      {"extra fields stay in place, no rebuild",
       {"ID;N;4;0", "MINE;C;6;0", "CLKID;C;5;0", "ON_DATE;D;8;0", "ON_TIME;C;4;0", "OFF_DATE;D;8;0",
        "OFF_TIME;C;4;0"},
       {{"ID", "7"}, {"MINE", "keep"}, {"CLKID", "A1"}},
       false,
       {"ID;N;4;0", "MINE;C;6;0", "CLKID;C;5;0", "ON_DATE;D;8;0", "ON_TIME;C;4;0", "OFF_DATE;D;8;0",
        "OFF_TIME;C;4;0"},
       {{"ID", "7"},
        {"MINE", "keep"},
        {"CLKID", "A1"},
        {"ON_DATE", ""},
        {"ON_TIME", ""},
        {"OFF_DATE", ""},
        {"OFF_TIME", ""}}},
      {"missing fields appended after the table's own, empty",
       {"MINE;C;6;0", "ID;N;4;0", "CLKID;C;5;0", "ON_DATE;D;8;0"},
       {{"MINE", "x"}, {"ID", "12"}, {"CLKID", "B2"}, {"ON_DATE", "03/04/2026"}},
       true,
       {"MINE;C;6;0", "ID;N;4;0", "CLKID;C;5;0", "ON_DATE;D;8;0", "ON_TIME;C;4;0", "OFF_DATE;D;8;0",
        "OFF_TIME;C;4;0"},
       {{"MINE", "x"},
        {"ID", "12"},
        {"CLKID", "B2"},
        {"ON_DATE", "03/04/2026"},
        {"ON_TIME", ""},
        {"OFF_DATE", ""},
        {"OFF_TIME", ""}}},
      {"redefined larger and smaller in place, values carried",
       {"ID;N;2;0", "CLKID;C;9;0", "ON_DATE;D;8;0", "ON_TIME;C;4;0", "OFF_DATE;D;8;0",
        "OFF_TIME;C;4;0"},
       {{"ID", "42"}, {"CLKID", "ABCD"}, {"ON_TIME", "1130"}},
       true,
       full,
       {{"ID", "42"},
        {"CLKID", "ABCD"},
        {"ON_DATE", ""},
        {"ON_TIME", "1130"},
        {"OFF_DATE", ""},
        {"OFF_TIME", ""}}},
      {"types converted: text to number, number to text",
       {"ID;C;4;0", "CLKID;N;5;0", "ON_DATE;D;8;0", "ON_TIME;C;4;0", "OFF_DATE;D;8;0",
        "OFF_TIME;C;4;0"},
       {{"ID", "17"}, {"CLKID", "305"}},
       true,
       full,
       {{"ID", "17"},
        {"CLKID", "305"},
        {"ON_DATE", ""},
        {"ON_TIME", ""},
        {"OFF_DATE", ""},
        {"OFF_TIME", ""}}},
      {"names compared without regard to case",
       {"ID;N;4;0", "CLKID;C;5;0", "ON_DATE;D;8;0", "ON_TIME;C;4;0", "OFF_DATE;D;8;0",
        "OFF_TIME;C;4;0"},
       {{"ID", "1"}},
       false,
       full,
       {{"ID", "1"},
        {"CLKID", ""},
        {"ON_DATE", ""},
        {"ON_TIME", ""},
        {"OFF_DATE", ""},
        {"OFF_TIME", ""}}},
  };
  for (const UpgradeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied for each case, because a backup left by the case before would satisfy
    // or break the expectation on CLERK100.old.dbf.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    // Two equal records make sure that the copy goes on past the first one.
    MakeTable(P("CLERK100.DBF"), c.old_defs, {c.old_row, c.old_row});
    EXPECT_EQ(c.rebuilt, Check("CLERK100.DBF", "tClerk"));
    EXPECT_EQ(c.new_defs, Layout(P("CLERK100.DBF")));
    EXPECT_EQ((std::vector<Row>{c.new_row, c.new_row}), Rows(P("CLERK100.DBF")));
    // A backup exists exactly when the table was rebuilt, and it still has the old layout.
    EXPECT_EQ(c.rebuilt, Exists("CLERK100.old.dbf"));
    if (c.rebuilt) {
      EXPECT_EQ(c.old_defs, Layout(P("CLERK100.old.dbf")));
    }
    EXPECT_FALSE(Exists("CLERK100.new.dbf"));
    // The result of a rebuild must itself pass the check. Otherwise the table would be copied
    // again at every check and its backup replaced by an already converted table.
    EXPECT_FALSE(Check("CLERK100.DBF", "tClerk")) << "a second check rebuilds again";
  }
}

TEST_F(StructureCheckTest, UnconvertibleValueIsLeftEmptyAndKeptInTheBackup) {
  // Not a number, and numbers too wide for the narrowed field (as number and as text).
  for (const std::string old_def : {"ID;C;6;0", "ID;N;6;0"}) {
    SCOPED_TRACE(old_def);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    std::vector<Row> old_rows = {{{"ID", "12345"}, {"CLKID", "Z"}}, {{"ID", "77"}}};
    // Character 3 of the definition is the type letter: "ID;C;6;0" has C there. Only a text field
    // can hold "abc", so the numeric pass runs with two records and the text pass with three.
    if (old_def[3] == 'C') old_rows.push_back({{"ID", "abc"}});
    MakeTable(P("CLERK100.DBF"), {old_def, "CLKID;C;5;0"}, old_rows);
    EXPECT_TRUE(Check("CLERK100.DBF", "tClerk"));
    std::vector<Row> rows = Rows(P("CLERK100.DBF"));
    ASSERT_EQ(old_rows.size(), rows.size());
    // 12345 has five digits and the new ID field holds four, so the value is dropped rather than
    // cut short. An empty numeric field reads back as 0, while CLKID in the same record is still
    // carried.
    EXPECT_EQ("0", rows[0]["ID"]);
    EXPECT_EQ("Z", rows[0]["CLKID"]);
    EXPECT_EQ("77", rows[1]["ID"]);
    // Only 77 converts, so the text pass counts 2 failures (12345 and abc) and the numeric pass 1.
    // Both passes use the same check object, so the count has to start afresh with each check; a
    // running total would give 3 in the second pass.
    EXPECT_EQ(old_rows.size() - 1, check_.ConversionFailures());
    EXPECT_EQ("12345", Rows(P("CLERK100.old.dbf"))[0]["ID"]);
  }
}

TEST_F(StructureCheckTest, DroppedFieldsGoAndEverythingElseKeepsItsData) {
  struct DropCase {
    std::string file, key;
    std::vector<std::string> extra;  // old fields before the required ones
  };
  // Of the extra fields only OWN is expected to survive. The others must disappear in the rebuild
  // although the old table has them.
  const std::vector<DropCase> cases = {
      {"DEBTORS.DBF",
       "tDebtors",
       {"STATUS;C;1;0", "LOCKOUT;L;1;0", "DAYS30;N;10;2", "DAYS60;N;10;2", "DAYS90;N;10;2",
        "CURRENT;N;10;2", "SLIPLINE;C;20;0", "UPLOADED;L;1;0", "OWN;C;4;0"}},
      {"SUSP_100.DBF", "tSuspend", {"COVERS;N;2;0"}},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<std::string> required = Defs(c.key);
    std::vector<std::string> old = c.extra;
    // The old table lacks the last required field.
    old.insert(old.end(), required.begin(), required.end() - 1);
    Row row;
    std::string first_name(FieldDefName(required[0]));
    // The first required field of each entry serves as the carried value, so it must be able to
    // hold the text K1.
    row[first_name] = "K1";
    if (c.key == "tDebtors") row["OWN"] = "mine";
    MakeTable(P(c.file), old, {row});
    EXPECT_TRUE(Check(c.file, c.key));

    std::vector<std::string> expected;
    // OWN came before the required fields in the old table and keeps that place. The one missing
    // field is the last required one and is appended at the end, so the rest of the layout follows
    // the order of the catalogue.
    if (c.key == "tDebtors") expected.push_back("OWN;C;4;0");
    expected.insert(expected.end(), required.begin(), required.end());
    std::vector<std::string> layout = Layout(P(c.file));
    std::vector<std::string> upper;
    // Tables store their field names in capitals while catalogue definitions may be in mixed case,
    // so the expected side is raised before comparing.
    for (const std::string& d : expected) upper.push_back(UpperCase(d));
    EXPECT_EQ(upper, layout);
    std::vector<Row> rows = Rows(P(c.file));
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("K1", rows[0][first_name]);
    if (c.key == "tDebtors") {
      EXPECT_EQ("mine", rows[0]["OWN"]);
    }
  }
}

TEST_F(StructureCheckTest, MemoTextsAreCarriedAcross) {
  // With the line break and "end" the text is 1500 + 5 = 1505 bytes, which takes it over several
  // 512-byte memo blocks. The record before it has no memo, which shows that an empty one does not
  // pick up a neighbour's text.
  std::string long_text(1500, 'x');
  long_text += "\r\nend";
  MakeTable(
      P("CLERK100.DBF"), {"ID;N;4;0", "NOTE;M;10;0"},
      {{{"ID", "1"}, {"NOTE", "short note"}}, {{"ID", "2"}}, {{"ID", "3"}, {"NOTE", long_text}}});
  EXPECT_TRUE(Check("CLERK100.DBF", "tClerk"));
  std::vector<Row> rows = Rows(P("CLERK100.DBF"));
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ("short note", rows[0]["NOTE"]);
  EXPECT_EQ("", rows[1]["NOTE"]);
  EXPECT_EQ(long_text, rows[2]["NOTE"]);
  EXPECT_TRUE(Exists("CLERK100.old.dbt"));
  // Reading the memo through the backup proves that its memo file was renamed along with the table
  // and still belongs to it.
  EXPECT_EQ("short note", Rows(P("CLERK100.old.dbf"))[0]["NOTE"]);
}

TEST_F(StructureCheckTest, ProgressEveryHundredRecordsThenComplete) {
  // 250 records give a line after 100 (100/250 = 40%) and after 200 (80%). The last 50 do not fill
  // a hundred, so the 100% line comes from the end of the copy.
  std::vector<Row> rows(250, Row{{"ID", "5"}});
  MakeTable(P("CLERK100.DBF"), {"ID;N;4;0"}, rows);
  std::vector<std::string> lines;
  check_.hooks().progress = [&](const std::string& s) { lines.push_back(s); };
  EXPECT_TRUE(Check("CLERK100.DBF", "tClerk"));
  EXPECT_EQ((std::vector<std::string>{"Check Table: CLERK100.DBF", "Updating Table: CLERK100.DBF",
                                      "+Updating Table: CLERK100.DBF - 40%",
                                      "+Updating Table: CLERK100.DBF - 80%",
                                      "+Updating Table: CLERK100.DBF - 100%"}),
            lines);
  EXPECT_EQ(250u, Rows(P("CLERK100.DBF")).size());
}

TEST_F(StructureCheckTest, TableInUseIsNotRebuilt) {
  MakeTable(P("CLERK100.DBF"), {"ID;N;4;0"}, {{{"ID", "9"}}});
  // A second dataset in the same process is enough to make the table count as in use.
  TableDataSet other;
  other.SetDatabaseName(dir_.path());
  other.SetTableName("CLERK100.DBF");
  other.Open();
  // A try block instead of EXPECT_THROW, because the message is compared as well.
  try {
    Check("CLERK100.DBF", "tClerk");
    ADD_FAILURE() << "no error";
  } catch (const ETableError& e) {
    EXPECT_STREQ("Table CLERK100.DBF is in use; its structure was not upgraded", e.what());
  }
  // The close frees the table for the check at the end of the test. Before that, the refusal must
  // have left the old layout and neither a backup nor a partly built table.
  other.Close();
  EXPECT_EQ(std::vector<std::string>{"ID;N;4;0"}, Layout(P("CLERK100.DBF")));
  EXPECT_FALSE(Exists("CLERK100.old.dbf"));
  EXPECT_FALSE(Exists("CLERK100.new.dbf"));
  // The next check, with the table free, upgrades it.
  EXPECT_TRUE(Check("CLERK100.DBF", "tClerk"));
  EXPECT_EQ("9", Rows(P("CLERK100.DBF"))[0]["ID"]);
}

TEST_F(StructureCheckTest, FailedCopyLeavesTheOldTableWhole) {
  // 150 records bring the first percent line after record 100, so the hook throws with 50 records
  // still to copy. With fewer than 100 the only percent line would be the one for the finished
  // copy.
  std::vector<Row> rows(150, Row{{"ID", "3"}});
  MakeTable(P("CLERK100.DBF"), {"ID;N;4;0", "NOTE;M;10;0"}, rows);
  MakeTable(P("CLERK100.old.dbf"), {"ID;N;4;0"}, {{{"ID", "1"}}});  // an earlier backup
  check_.hooks().progress = [](const std::string& s) {
    if (s.find("%") != std::string::npos) throw ETableError("disk full");
  };
  // An exception from the progress hook passes out through the check, which still has to remove
  // its new table and memo file on the way.
  EXPECT_THROW(Check("CLERK100.DBF", "tClerk"), ETableError);
  EXPECT_EQ((std::vector<std::string>{"ID;N;4;0", "NOTE;M;10;0"}), Layout(P("CLERK100.DBF")));
  EXPECT_EQ(150u, Rows(P("CLERK100.DBF")).size());
  EXPECT_TRUE(Exists("CLERK100.DBT"));
  EXPECT_FALSE(Exists("CLERK100.new.dbf"));
  EXPECT_FALSE(Exists("CLERK100.new.dbt"));
  EXPECT_EQ(1u, Rows(P("CLERK100.old.dbf")).size()) << "the earlier backup is untouched";
}

TEST_F(StructureCheckTest, InterruptedRebuildsAreCleanedUpOrFinished) {
  // A copy that never completed: the old table is in place; the new files go.
  MakeTable(P("CLERK100.DBF"), Defs("tClerk"), {{{"ID", "4"}}});
  // The new table is empty on purpose: had it been swapped in, the record with ID 4 would be gone.
  MakeTable(P("CLERK100.new.dbf"), Defs("tClerk"), {});
  EXPECT_FALSE(Check("CLERK100.DBF", "tClerk"));
  EXPECT_FALSE(Exists("CLERK100.new.dbf"));
  EXPECT_EQ("4", Rows(P("CLERK100.DBF"))[0]["ID"]);

  // A swap cut short after the old files were moved aside: the complete new table is put in
  // place instead of an empty table being created.
  std::filesystem::rename(P("CLERK100.DBF"), P("CLERK100.new.dbf"));
  MakeTable(P("CLERK100.old.dbf"), {"ID;N;4;0"}, {{{"ID", "4"}}});
  // False shows that the new table was used: the old one has only ID and would have needed a
  // rebuild, and a newly created one would have returned true.
  EXPECT_FALSE(Check("CLERK100.DBF", "tClerk"));
  EXPECT_EQ("4", Rows(P("CLERK100.DBF"))[0]["ID"]);
  EXPECT_FALSE(Exists("CLERK100.new.dbf"));
}

// Stands in for the operator: it keeps each question's text and gives the same answer to all,
// whatever buttons are offered.
class CountingQuestion : public OperatorQuestion {
 public:
  QuestionAnswer Ask(const std::string& text, QuestionButtons) override {
    texts.push_back(text);
    return answer;
  }
  std::vector<std::string> texts;
  QuestionAnswer answer = QuestionAnswer::kYes;
};

TEST_F(StructureCheckTest, BackupIsOfferedOnceBeforeTheFirstRebuild) {
  CountingQuestion question;
  // The question object is local to this test, so it must be unregistered before the test returns.
  // An ASSERT added before that point could leave early and skip it.
  SetOperatorQuestion(&question);
  int backups = 0;
  check_.hooks().run_backup = [&] { ++backups; };
  check_.hooks().on_main_thread = [] { return true; };
  // SetUp cleared the offer, so each part of this test has to switch it on again. The first
  // rebuild uses it up and the second table is rebuilt without a question.
  SetBackupOfferPending(true);
  MakeTable(P("CLERK100.DBF"), {"ID;N;4;0"}, {});
  MakeTable(P("CLERK101.DBF"), {"ID;N;4;0"}, {});
  EXPECT_TRUE(Check("CLERK100.DBF", "tClerk"));
  EXPECT_TRUE(Check("CLERK101.DBF", "tClerk"));
  EXPECT_EQ(std::vector<std::string>{std::string(structure_check::kBackupQuestion)},
            question.texts);
  EXPECT_EQ(1, backups);

  // Off the main thread nothing is asked, but the offer is used up all the same.
  question.texts.clear();
  SetBackupOfferPending(true);
  check_.hooks().on_main_thread = [] { return false; };
  MakeTable(P("CLERK102.DBF"), {"ID;N;4;0"}, {});
  EXPECT_TRUE(Check("CLERK102.DBF", "tClerk"));
  EXPECT_TRUE(question.texts.empty());
  EXPECT_FALSE(BackupOfferPending());
  // Without a question object the checks below run unattended, and the backup setting decides in
  // place of an answer.
  SetOperatorQuestion(nullptr);

  // Unattended: No, unless the setting says Yes.
  check_.hooks().on_main_thread = [] { return true; };
  check_.hooks().backup_before_upgrade = true;
  SetBackupOfferPending(true);
  MakeTable(P("CLERK103.DBF"), {"ID;N;4;0"}, {});
  EXPECT_TRUE(Check("CLERK103.DBF", "tClerk"));
  // The count was 1 after the answered question. Reaching exactly 2 also shows that the rebuild
  // off the main thread ran no backup.
  EXPECT_EQ(2, backups);
  check_.hooks().backup_before_upgrade = false;
  SetBackupOfferPending(true);
  MakeTable(P("CLERK104.DBF"), {"ID;N;4;0"}, {});
  EXPECT_TRUE(Check("CLERK104.DBF", "tClerk"));
  EXPECT_EQ(2, backups);
}

TEST_F(StructureCheckTest, OffersCompletionGivesOldOffersTheDefaultStore) {
  // The old layout has neither STORE nor MIX1. The completion fills STORE with the default store
  // and MIX1 from OFFERID, and enters each offer in the names table with the same code as MIXID.
  const std::vector<std::string> old_offers = {"OFFERNAME;C;25;0", "TYPE;N;2;0", "OFFERID;C;2;0"};
  auto make = [&](const std::string& preload, bool names_table = true) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    MakeTable(P("OFFERS.DBF"), old_offers,
              {{{"OFFERNAME", "Two for one"}, {"OFFERID", "A1"}},
               {{"OFFERNAME", "Lunch"}, {"OFFERID", "B2"}}});
    if (names_table) MakeTable(P("OFF_NAME.DBF"), Defs("tOfferName"), {});
    // The first line of this file is the suggested store number. The temporary stream is closed at
    // the end of the statement, so the text is on disk before the check reads it.
    if (!preload.empty()) std::ofstream(P("PreLoad.txt")) << preload;
  };

  // Unattended with a 3-character suggestion.
  make("100\r\n101\r\n");
  EXPECT_TRUE(Check("OFFERS.DBF", "tOffers"));
  std::vector<Row> offers = Rows(P("OFFERS.DBF"));
  ASSERT_EQ(2u, offers.size());
  EXPECT_EQ("100", offers[0]["STORE"]);
  EXPECT_EQ("A1", offers[0]["MIX1"]);
  EXPECT_EQ("B2", offers[1]["MIX1"]);
  std::vector<Row> names = Rows(P("OFF_NAME.DBF"));
  ASSERT_EQ(2u, names.size());
  EXPECT_EQ((Row{{"OFFERNAME", "Two for one"}, {"STORE", "100"}, {"MIXID", "A1"}}), names[0]);
  EXPECT_FALSE(Check("OFFERS.DBF", "tOffers"));
  // Still two names: a second check must not complete the offers again, which would enter each of
  // them twice.
  EXPECT_EQ(2u, Rows(P("OFF_NAME.DBF")).size());

  // The operator is asked until the reply has 3 characters, once per completion. A missing
  // offer-names table is created for it.
  make("10", false);
  std::vector<std::string> suggestions;
  // Two and four characters are refused and 205 is taken, so exactly three questions use up the
  // list. The hook takes the front reply each time and needs one reply for every question asked.
  std::vector<std::string> replies = {"12", "1234", "205"};
  check_.hooks().ask_store_number = [&](const std::string& s) -> std::optional<std::string> {
    suggestions.push_back(s);
    std::string r = replies.front();
    replies.erase(replies.begin());
    return r;
  };
  EXPECT_TRUE(Check("OFFERS.DBF", "tOffers"));
  // A refused reply does not become the next suggestion; the operator sees 10 each time.
  EXPECT_EQ((std::vector<std::string>{"10", "10", "10"}), suggestions);
  // The second record is read to show that one reply serves all offers, not just the first.
  EXPECT_EQ("205", Rows(P("OFFERS.DBF"))[1]["STORE"]);
  EXPECT_EQ(2u, Rows(P("OFF_NAME.DBF")).size());

  // A box that keeps getting a wrong length gives up instead of asking for ever.
  make("1000");
  int asks = 0;
  check_.hooks().ask_store_number = [&](const std::string& s) -> std::optional<std::string> {
    ++asks;
    // The suggestion 1000 is handed straight back, so the length is wrong every time and only the
    // limit of ten questions ends the loop.
    return s;
  };
  // Still true: the rebuild stands even when the completion gives up and STORE stays empty.
  EXPECT_TRUE(Check("OFFERS.DBF", "tOffers"));
  EXPECT_EQ(10, asks);
  EXPECT_EQ("", Rows(P("OFFERS.DBF"))[0]["STORE"]);

  // Unattended without a usable suggestion: the offers are left as they are.
  make("1000");
  // The hook from the part before is still set on the shared check object and has to be removed
  // for an unattended run.
  check_.hooks().ask_store_number = nullptr;
  EXPECT_TRUE(Check("OFFERS.DBF", "tOffers"));
  EXPECT_EQ("", Rows(P("OFFERS.DBF"))[0]["STORE"]);
  EXPECT_TRUE(Rows(P("OFF_NAME.DBF")).empty());
}

}  // namespace
}  // namespace kelvane
