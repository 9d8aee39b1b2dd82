// Loading a store on its first request: tables and indexes made in a new folder, the store number
// taken from the request, the clean-ups of a load, failed loads that leave nothing behind and are
// tried again, and one load for terminals asking at the same moment.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dbf/dbcheck.h"
#include "dbf/dbftable.h"
#include "platform/filenames.h"
#include "store/store_names.h"
#include "store_fixture.h"

namespace kelvane {
namespace {

class StoreLoadTest : public StoreFolderTest {
 protected:
  // The PLU update table of a loaded store; it is always opened exclusively.
  std::string PluUpdateTable(const std::string& store) {
    TRxTx rx("t", false);
    rx.SetRequestLines({"STORE" + S + store + S + "PLU"});
    rx.BeginRequest();
    std::string name;
    store_->Serve(rx, [&](TAStore& s, TRxTx&) {
      name = s.tPluUpdate.TableName();
      if (!s.tPluUpdate.Exclusive()) name += " (shared)";
      // Suspended lines go back to the terminals byte for byte.
      if (s.tSuspend.TranslateASCII()) name += " (suspended sales translated)";
    });
    return name;
  }
};

// The clerk groups of a store as "<number> <name>", in number order.
Lines ClerkGroups(const std::string& dir, const std::string& store) {
  Lines out;
  for (const Row& r : Rows(dir + "/CLERKGRP.DBF")) {
    if (r.at("STORE") == store) out.push_back(r.at("NUMBER") + " " + r.at("NAME"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StoreNames, FileNamesAndIndexDefinitions) {
  struct {
    std::string templ, store, name;
  } names[] = {{"Trsum100.dbf", "205", "Trsum205.dbf"},
               {"TRNUM100.NTX", "205", "TRNUM205.NTX"},
               {"PLNML100", "205", "PLNML205"},
               {"PluSub100.DBF", "ABC", "PluSubABC.DBF"},
               {"TRSUMxxx.DBF", "007", "TRSUM007.DBF"}};
  for (const auto& c : names) EXPECT_EQ(StoreFileName(c.templ, c.store), c.name) << c.templ;

  struct {
    std::string table;
    Lines files;  // "<file> <key>"
  } tables[] = {
      {"trsum205.dbf", {"TRNUM205.NTX (categ+numbr)", "TRNAM205.NTX UPPER(DESCRIP)"}},
      {"/data/PLUSA007", {"PLUSA007.NTX PLU_NUM+DTOS(TR_DATE)"}},
      {"POSLINE.DBF", {"POSNUMLN.NTX (trsnum)", "POSACNUM.NTX (code)"}},
      {"TABLE205.DBF", {}},
      {"PLUSA20.DBF", {}},
  };
  for (const auto& c : tables) {
    Lines got;
    for (const IndexDefinition& d : TableIndexDefinitions(c.table)) {
      got.push_back(d.file + " " + d.key);
    }
    EXPECT_EQ(got, c.files) << c.table;
  }
  std::vector<IndexDefinition> plu = TableIndexDefinitions("PLU__205.DBF");
  ASSERT_EQ(plu.size(), 8u);
  EXPECT_EQ(plu[4].file, "PLNML205.NTX");
  EXPECT_EQ(plu[4].key, "PadR(LTrim(Upper(plu_num)),16)");
  EXPECT_EQ(StoreOfIndexedTable("Plu__205.dbf"), "205");
  EXPECT_EQ(StoreOfIndexedTable("CLERK205.DBF"), "");
}

TEST_F(StoreLoadTest, NewFolderGetsEveryTableAndIndexAndOneLoad) {
  EXPECT_EQ(Ask("TABLE" + S + "100" + S + "LOCK"), Lines{UnknownReply("LOCK")});
  for (const char* file : {"TABLE100.DBF", "SUSP_100.DBF", "Trsum100.dbf", "CLERK100.DBF",
                           "PLU__100.DBF", "PLU__100.DBT", "PLUSA100.DBF", "PluSub100.DBF"}) {
    EXPECT_TRUE(FileExistsCi(dir_ / file)) << file;
  }
  for (const StoreIndexedTable& t : StoreIndexTable()) {
    for (const auto& index : t.indexes) {
      EXPECT_TRUE(FileExistsCi(dir_ / StoreFileName(index.file, "100"))) << index.file;
    }
  }
  Lines groups;
  for (int g = 0; g < 10; ++g) groups.push_back(std::to_string(g) + " Group " + std::to_string(g));
  EXPECT_EQ(ClerkGroups(dir_.path(), "100"), groups);
  EXPECT_EQ(ProgressCount("Reindex Store : 100"), 1);
  EXPECT_EQ(PluUpdateTable("100"), "PLUPD100.DBF");

  // Loaded again from tables and indexes that are sound: nothing is rebuilt or added.
  store_->FreeStores();
  EXPECT_EQ(Ask("TABLE" + S + "100" + S + "LOCK"), Lines{UnknownReply("LOCK")});
  EXPECT_EQ(ProgressCount("Reindex Store : 100"), 1);
  EXPECT_EQ(ClerkGroups(dir_.path(), "100"), groups);

  // An index file that cannot be used makes the load rebuild the store's indexes.
  store_->FreeStores();
  std::ofstream(dir_ / "PLNML100.NTX", std::ios::trunc) << "not an index";
  EXPECT_EQ(Ask("TABLE" + S + "100" + S + "LOCK"), Lines{UnknownReply("LOCK")});
  EXPECT_EQ(ProgressCount("Reindex Store : 100"), 2);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "PLNML100.NTX") % 1024, 0u);
  EXPECT_EQ(Stores(), Lines{"100"});
}

TEST_F(StoreLoadTest, NewStoresSummaryServesTrsumAndClerksAndOldOnesGainTheFields) {
  const std::string ok = "STAT" + S + "OK" + S;
  auto no_time = [&](Lines reply) {
    if (!reply.empty() && reply.back().rfind(ok, 0) == 0) reply.back() = ok;
    return reply;
  };
  const std::string p = "TRSUM" + S + "100" + S;
  // The empty table the store's first reindex packed lists no section.
  EXPECT_EQ(no_time(Ask(p + "ALL")),
            (Lines{"F" + S + "CATEG" + S + "NUMBR" + S + "DESCRIP", "DATA", S + "DATA", ok}));
  EXPECT_EQ(no_time(Ask(p + "ONE" + S + "1" + S + "23" + S + "drinks" + S + "2" + S + "7.50")),
            Lines{ok});
  EXPECT_EQ(no_time(Ask(p + "CLERKS")),
            (Lines{"F" + S + "NUMBR" + S + "DESCRIP", "DATA", S + "DATA", ok}));
  EXPECT_EQ(no_time(Ask("CLERK" + S + "100" + S + "ON" + S + "7" + S + "2")), Lines{ok});
  const Lines layout = Layout(dir_ / "Trsum100.dbf");
  for (const char* def : {"ACTIVE;L;1;0", "QYTD;N;16;4", "DYES;N;16;4", "SALEQYES;N;16;4"}) {
    EXPECT_NE(std::find(layout.begin(), layout.end(), def), layout.end()) << def;
  }
  std::vector<Row> rows = Rows(dir_ / "Trsum100.dbf");
  std::erase_if(rows, [](const Row& r) { return r.at("CATEG").empty(); });  // a pack's blank one
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("DESCRIP") + " " + rows[0].at("QWTD") + " " + rows[0].at("DMTD"),
            "DRINKS 2 7.5");

  // Store 200's summary as an older version made it: the fields are added, its data kept, and
  // a counter the terminals made narrower keeps their width.
  std::vector<std::string> old_layout = Required("tTrSum");
  old_layout.push_back("QYTD;N;12;2");
  MakeTable(dir_ / "Trsum200.dbf", old_layout,
            {{{"CATEG", "1"}, {"NUMBR", "    5"}, {"DESCRIP", "FOOD"}, {"QYTD", "3.5"}}});
  EXPECT_EQ(no_time(Ask("TRSUM" + S + "200" + S + "ONE" + S + "1" + S + "5" + S + S + "1")),
            Lines{ok});
  const Lines upgraded = Layout(dir_ / "Trsum200.dbf");
  EXPECT_NE(std::find(upgraded.begin(), upgraded.end(), "QYTD;N;12;2"), upgraded.end());
  EXPECT_NE(std::find(upgraded.begin(), upgraded.end(), "SALEQYES;N;16;4"), upgraded.end());
  rows = Rows(dir_ / "Trsum200.dbf");
  std::erase_if(rows, [](const Row& r) { return r.at("CATEG").empty(); });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("DESCRIP") + " " + rows[0].at("QYTD") + " " + rows[0].at("QMTD"),
            "FOOD 4.5 1");
}

TEST_F(StoreLoadTest, LoadRebuildsAnIndexThatMissesARecordOfItsTable) {
  EXPECT_EQ(Ask("TABLE" + S + "100" + S + "LOCK"), Lines{UnknownReply("LOCK")});
  store_->FreeStores();
  // A writer killed between its record and its index update: the record is in the table, the
  // indexes do not know it, and both index files still open cleanly.
  {
    TableDataSet ds;
    ds.SetDatabaseName(dir_.path());
    ds.SetTableName("Trsum100.dbf");
    ds.Open();
    ds.Append();
    ds.FieldByName("CATEG").SetAsString("1");
    ds.FieldByName("NUMBR").SetAsString("   99");
    ds.FieldByName("DESCRIP").SetAsString("LOST");
    ds.Post();
    ds.Close();
  }
  const std::vector<std::string> indexes{"TRNUM100", "TRNAM100"};
  ASSERT_FALSE(DbCheck::Check(dir_ / "Trsum100.dbf", indexes).Sound());

  EXPECT_EQ(Ask("TABLE" + S + "100" + S + "LOCK"), Lines{UnknownReply("LOCK")});
  DbCheck::Report report = DbCheck::Check(dir_ / "Trsum100.dbf", indexes);
  EXPECT_TRUE(report.Sound()) << report.Text();
  // Only the disagreeing indexes were rebuilt, not the whole store.
  EXPECT_EQ(ProgressCount("Reindex Store : 100"), 1);
}

TEST_F(StoreLoadTest, StoreNumberIsFieldTwoTrimmedAndUpperCased) {
  struct {
    std::string request;
    Lines reply;
    Lines stores;  // loaded afterwards
  } cases[] = {
      {"TABLE" + S + "10" + S + "ALL" + S + "0",
       {"STAT" + S + "Store number needed after TRSUM: TABLE" + S + "10" + S + "ALL" + S + "0"},
       {}},
      {"CLERK" + S + "1000" + S + "ON",
       {"STAT" + S + "Store number needed after TRSUM: CLERK" + S + "1000" + S + "ON"},
       {}},
      {"STORE", {"STAT" + S + "Store number needed after TRSUM: STORE"}, {}},
      {"table" + S + "abc" + S + "LOCK", {UnknownReply("LOCK")}, {"ABC"}},
      {"TRSUM" + S + " 100 " + S + "GETALL", {UnknownReply("GETALL")}, {"100", "ABC"}},
      {"STORE" + S + "100" + S + "XYZ", {UnknownReply("XYZ")}, {"100", "ABC"}},
      // A store number becomes part of file names: three of 0-9 and A-Z, nothing else.
      {"TRSUM" + S + "../" + S + "ALL",
       {"STAT" + S + "Store number needed after TRSUM: TRSUM" + S + "../" + S + "ALL"},
       {"100", "ABC"}},
      {"TABLE" + S + std::string("10\0", 3) + S + "ALL",
       {"STAT" + S + "Store number needed after TRSUM: TABLE" + S + std::string("10\0", 3) + S +
        "ALL"},
       {"100", "ABC"}},
      {"CLERK" + S + "1-2" + S + "ON",
       {"STAT" + S + "Store number needed after TRSUM: CLERK" + S + "1-2" + S + "ON"},
       {"100", "ABC"}},
      {"STORE" + S + "\xC4\xD6\xDC" + S + "PLU",
       {"STAT" + S + "Store number needed after TRSUM: STORE" + S + "\xC4\xD6\xDC" + S + "PLU"},
       {"100", "ABC"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ask(c.request), c.reply) << c.request;
    EXPECT_EQ(Stores(), c.stores) << c.request;
  }
  // The refused numbers made no files: every file is a general one or of store 100 or ABC.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    std::string name = UpperCase(entry.path().filename().string());
    if (name == "CLERKGRP.DBF" || name == "DEBUG") continue;
    EXPECT_TRUE(name.find("100") != std::string::npos || name.find("ABC") != std::string::npos)
        << name;
  }
}

TEST_F(StoreLoadTest, ATerminalMakesANewStoreOnlyWhereTheOperatorAllows) {
  bool allowed = false;
  store_->hooks().create_on_request = [&allowed] { return allowed; };
  const Lines refused = {"STAT" + S + "File TABLE205.DBF does not exist for store 205"};
  EXPECT_EQ(Ask("TABLE" + S + "205" + S + "LOCK"), refused);
  EXPECT_EQ(Stores(), Lines{});
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("205"), std::string::npos) << entry.path();
  }
  // A store whose TABLE file is there is loaded (its other tables made as usual).
  MakeTable(dir_ / "TABLE205.DBF", Required("tTable"), {});
  EXPECT_EQ(Ask("TABLE" + S + "205" + S + "LOCK"), Lines{UnknownReply("LOCK")});
  // The operator's pre-load and an allowed request make new stores.
  store_->PreloadStore("206");
  allowed = true;
  EXPECT_EQ(Ask("TABLE" + S + "207" + S + "LOCK"), Lines{UnknownReply("LOCK")});
  EXPECT_EQ(Stores(), (Lines{"207", "206", "205"}));
}

TEST_F(StoreLoadTest, ASettingsValueThatIsNotAPlainFileNameFailsTheLoad) {
  std::filesystem::create_directories(dir_ / "PLUPD");
  std::filesystem::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside/victim.DBF") << "not the server's";
  MakeTable(dir_ / "vendex.dbf", {"SECTION;C;20;0", "VALUE;C;20;0"},
            {{{"SECTION", "Store:ID"}, {"VALUE", "/../outside/victim"}}});
  EXPECT_EQ(Ask("TABLE" + S + "205" + S + "LOCK"),
            Lines{"STAT" + S +
                  "PLU update table \"PLUPD/../outside/victim.DBF\" is not a plain file name"});
  EXPECT_EQ(Stores(), Lines{});
  EXPECT_TRUE(std::filesystem::exists(dir_ / "outside/victim.DBF"));
}

TEST_F(StoreLoadTest, MissingPluMemoFileFailsEachRequestUntilItIsThere) {
  // A PLU table of an older layout without memo fields has no memo file.
  Lines defs;
  for (const std::string& d : Required("tPLU__")) {
    if (!IsMemoFieldDef(d)) defs.push_back(d);
  }
  MakeTable(dir_ / "PLU__205.DBF", defs, {});
  const Lines failed = {"STAT" + S + "File \"PLU__205.DBT\" not found!\r\nWill not load store 205"};
  EXPECT_EQ(Ask("TABLE" + S + "205" + S + "ALL" + S + "0"), failed);
  EXPECT_EQ(Stores(), Lines{});
  const int reindexes = ProgressCount("Reindex Store : 205");
  EXPECT_EQ(Ask("TABLE" + S + "205" + S + "ALL" + S + "0"), failed);
  EXPECT_EQ(Stores(), Lines{});

  std::ofstream(dir_ / "PLU__205.DBT", std::ios::binary) << std::string(512, '\0');
  EXPECT_EQ(Ask("TABLE" + S + "205" + S + "LOCK"), Lines{UnknownReply("LOCK")});
  EXPECT_EQ(Stores(), Lines{"205"});
  // The indexes made by the first attempt served the later ones.
  EXPECT_EQ(ProgressCount("Reindex Store : 205"), reindexes);
}

TEST_F(StoreLoadTest, FailedReindexFailsTheLoadWithItsError) {
  // Without PLU_NUM the PLU indexes cannot be built: the load must stop, not rebuild for ever.
  Lines defs;
  for (std::string_view d : FindCatalogueEntry("tPLU__")->required) defs.emplace_back(d);
  defs.push_back("NOTES;M;10;0");
  MakeTable(dir_ / "PLU__205.DBF", defs, {});
  EXPECT_EQ(Ask("TABLE" + S + "205" + S + "ALL" + S + "0"),
            Lines{"STAT" + S + "Failed to re-build index: PLU__205.DBF"});
  EXPECT_EQ(Stores(), Lines{});
  EXPECT_EQ(ProgressCount("Reindex Store : 205"), 1);
}

TEST_F(StoreLoadTest, LoadReleasesBusyTablesCleansSuspendedSalesAndCompletesClerkGroups) {
  MakeTable(dir_ / "TABLE205.DBF", Required("tTable"),
            {{{"ID", "1"}, {"NAME", "T1"}, {"STAT", "B"}, {"TERMINAL", "3"}},
             {{"ID", "2"}, {"NAME", "T2"}, {"STAT", "U"}},
             {{"ID", "3"}, {"NAME", "T3"}, {"STAT", "P"}, {"TERMINAL", "4"}}});
  MakeTable(dir_ / "SUSP_205.DBF", Required("tSuspend"),
            {{{"NAME", "T1"}, {"CODE", "A"}},
             {{"CODE", "B"}},
             {{"NAME", "T2"}, {"CODE", "C"}},
             {{"CODE", "D"}}});
  MakeTable(dir_ / "CLERKGRP.DBF", Required("tClerkGroup"),
            {{{"STORE", "205"}, {"NUMBER", "0"}, {"NAME", "Bar"}},
             {{"STORE", "205"}, {"NUMBER", "3"}, {"NAME", "Kitchen"}},
             {{"STORE", "100"}, {"NUMBER", "1"}, {"NAME", "Other shop"}}});
  MakeTable(dir_ / "vendex.dbf", {"SECTION;C;20;0", "VALUE;C;20;0"},
            {{{"SECTION", "Printer"}, {"VALUE", "x"}}, {{"SECTION", "Store:ID"}, {"VALUE", "17"}}});

  EXPECT_EQ(Ask("TABLE" + S + "205" + S + "LOCK"), Lines{UnknownReply("LOCK")});

  Lines tables;
  for (const Row& r : Rows(dir_ / "TABLE205.DBF")) {
    tables.push_back(r.at("NAME") + "[" + r.at("STAT") + "]" + r.at("TERMINAL"));
  }
  EXPECT_EQ(tables, (Lines{"T1[]3", "T2[U]", "T3[P]4"}));
  Lines lines;
  for (const Row& r : Rows(dir_ / "SUSP_205.DBF")) lines.push_back(r.at("NAME") + r.at("CODE"));
  EXPECT_EQ(lines, (Lines{"T1A", "T2C"}));
  DbfTable suspend;
  suspend.Open(ResolvePath(dir_ / "SUSP_205.DBF"), true, false);
  EXPECT_EQ(suspend.RecordCount(), 2u);  // packed
  EXPECT_EQ(ClerkGroups(dir_.path(), "205"),
            (Lines{"0 Bar", "1 Group 1", "2 Group 2", "3 Kitchen", "4 Group 4", "5 Group 5",
                   "6 Group 6", "7 Group 7", "8 Group 8", "9 Group 9"}));
  EXPECT_EQ(ClerkGroups(dir_.path(), "100"), Lines{"1 Other shop"});

  EXPECT_EQ(PluUpdateTable("205"), "PLUPD17.DBF");
}

TEST_F(StoreLoadTest, TerminalsAskingForANewStoreAtOnceShareOneLoad) {
  constexpr int kTerminals = 6;
  std::vector<TAStore*> seen(kTerminals, nullptr);
  std::vector<std::thread> terminals;
  std::atomic<int> ready{0};
  for (int i = 0; i < kTerminals; ++i) {
    terminals.emplace_back([&, i] {
      TRxTx rx("t", false);
      rx.SetRequestLines({"TABLE" + S + "300" + S + "ALL" + S + "0"});
      rx.BeginRequest();
      ++ready;
      while (ready < kTerminals) std::this_thread::yield();
      store_->Serve(rx, [&](TAStore& s, TRxTx&) { seen[i] = &s; });
    });
  }
  for (std::thread& t : terminals) t.join();
  for (TAStore* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(Stores(), Lines{"300"});
  EXPECT_EQ(ProgressCount("Reindex Store : 300"), 1);
}

TEST_F(StoreLoadTest, LoadFailureWithoutTerminalIsToldToTheOperator) {
  Lines defs;  // a PLU table without memo fields has no memo file
  for (const std::string& d : Required("tPLU__")) {
    if (!IsMemoFieldDef(d)) defs.push_back(d);
  }
  MakeTable(dir_ / "PLU__205.DBF", defs, {});
  store_->PreloadStore("205 (back bar)");
  store_->PreloadStore("20");
  EXPECT_EQ(Stores(), Lines{});
  EXPECT_EQ(Messages(),
            Lines{"Sorry: * * E R R O R * *\r\nFile \"PLU__205.DBT\" not found!\r\nWill not load "
                  "store 205\r\nPlease fix and restart the server."});
  EXPECT_NE(Log().find("\"20\" is not a store number of three characters"), std::string::npos);
}

}  // namespace
}  // namespace kelvane
