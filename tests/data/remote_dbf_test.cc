// The DBF service: READ and APPEND through a request context, against tables in a temp folder.

#include "data/remote_dbf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data/known_indexes.h"
#include "data/srvdm.h"
#include "dbf/dbcheck.h"
#include "dbf/tablecreator.h"
#include "dbf/tabledataset.h"
#include "platform/dbfdate.h"
#include "platform/strutil.h"
#include "server/help_texts.h"
#include "dbf/peer.h"
#include "dbf/testutil.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

using Lines = std::vector<std::string>;
const std::string S = "\xA6";  // "¦"

// Every field type the service converts: text, number with decimals, integer, logical, date,
// memo.
const Lines kItemFields = {"CODE;N;5;0",   "DESC;C;20;0", "PRICE;N;9;2",
                           "ACTIVE;L;1;0", "SOLD;D;8;0",  "NOTE;M;10;0"};
const std::string kItemStructure = "CODE;N;5;0" + S + "DESC;C;20;0" + S + "PRICE;N;9;2" + S +
                                   "ACTIVE;L;1;0" + S + "SOLD;D;8;0" + S + "NOTE;M;10;0";
// The fixture's records as READ sends them (wire text is Windows-1252).
const std::string kRow1 =
    "1" + S + "Flat white" + S + "4.5" + S + "True" + S + "01/02/2026" + S + "with oat milk";
const std::string kRow2 = "2" + S + "Caf\xE9 cr\xE8me" + S + "5" + S + "False" + S + S;
const std::string kRow3 = "3" + S + "Scone" + S + "3.25" + S + "True" + S + "31/12/2025" + S;

class RemoteDbfTest : public ::testing::Test {
 protected:
  // A table in `folder` with `fields`; each row gives the fields' texts in order ("" leaves the
  // field empty).
  static void MakeTable(const std::string& folder, const std::string& name, const Lines& fields,
                        const std::vector<Lines>& rows) {
    TableDataSet ds;
    ds.SetDatabaseName(folder);
    ds.SetTableName(name);
    TableCreator creator;
    creator.DBFTable = &ds;
    creator.AutoOverwrite = true;
    creator.CreateFields = fields;
    ASSERT_TRUE(creator.Create());
    for (const Lines& row : rows) {
      ds.Append();
      for (size_t i = 0; i < row.size(); ++i) {
        if (!row[i].empty()) ds.Fields(static_cast<int>(i)).SetAsString(row[i]);
      }
      ds.Post();
    }
    ds.Close();
  }

  void SetUp() override {
    MakeTable(dir_.path(), "ITEMS", kItemFields,
              {{"1", "Flat white", "4.5", "T", "01/02/2026", "with oat milk"},
               {"2", "Caf\xE9 cr\xE8me", "5", "F", "", ""},
               {"3", "Scone", "3.25", "T", "31/12/2025", ""}});
  }

  Lines Ask(const Lines& request) {
    TRxTx rx("dbf test", false);
    rx.SetRequestLines(request);
    rx.BeginRequest();
    NetDbf(rx, dir_.path());
    return rx.ReplyLines();
  }

  // Records of a table in file order, each as its fields' texts joined by "¦" (all fields).
  Lines Records(const std::string& name) {
    Lines out;
    TableDataSet ds;
    ds.SetDatabaseName(dir_.path());
    ds.SetTableName(name);
    ds.Open();
    for (ds.First(); !ds.Eof(); ds.Next()) {
      std::string line;
      for (int i = 0; i < ds.FieldCount(); ++i) line += (i ? S : "") + ds.Fields(i).AsString();
      out.push_back(line);
    }
    return out;
  }

  // The index files and keys the general data module keeps for `table` ("WPOSMENU.DBF").
  static std::pair<Lines, Lines> general_keys(const std::string& table) {
    Lines files, keys;
    for (const GeneralIndexedTable& t : GeneralIndexTable()) {
      if (t.table != table) continue;
      for (const GeneralIndex& index : t.indexes) {
        files.emplace_back(index.file);
        keys.emplace_back(index.key);
      }
    }
    return std::make_pair(files, keys);
  }
  void BuildIndexes(const std::string& table, const Lines& files, const Lines& keys) {
    TableDataSet ds;
    ds.SetDatabaseName(dir_.path());
    ds.SetTableName(table);
    ds.Open();
    for (size_t i = 0; i < files.size(); ++i) {
      ds.CreateIndex(files[i], "", false, true, "", keys[i]);
    }
  }

  static bool IsOk(const std::string& line) { return line.rfind("STAT" + S + "OK" + S, 0) == 0; }
  // The reply without its (timed) OK line, which must be last.
  static Lines WithoutOk(Lines reply) {
    EXPECT_FALSE(reply.empty());
    if (reply.empty()) return reply;
    EXPECT_TRUE(IsOk(reply.back())) << reply.back();
    reply.pop_back();
    return reply;
  }

  TempDir dir_;
};

TEST_F(RemoteDbfTest, SubCommandsAndIncompleteRequests) {
  struct Case {
    std::string request;
    std::string reply;  // the one reply line
  } cases[] = {
      {"DBF", "STAT" + S + "Incomplete command : DBF"},
      {"DBF" + S + "FOO", "STAT" + S + "Unknown Command - \"FOO\""},
      {"DBF" + S + "read" + S + "ITEMS", "STAT" + S + "Unknown Command - \"read\""},
      {"DBF" + S + "READ", "STAT" + S + "TDM.DBF_Read - Incomplete command : DBF" + S + "READ"},
      {"DBF" + S + "APPEND",
       "STAT" + S + "TDM.DBF_Append - Incomplete command : DBF" + S + "APPEND"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask({c.request}), Lines{c.reply}) << c.request;

  Lines help = Ask({"DBF" + S + "HELP"});
  Lines screen = HelpDbf();
  ASSERT_EQ(help.size(), screen.size() + 1);
  EXPECT_TRUE(std::equal(screen.begin(), screen.end(), help.begin()));
  EXPECT_TRUE(IsOk(help.back()));
}

TEST_F(RemoteDbfTest, ReadGivesStructureAndValuesAsText) {
  // A deleted record is not sent.
  {
    TableDataSet ds;
    ds.SetDatabaseName(dir_.path());
    ds.SetTableName("ITEMS");
    ds.Open();
    ds.Last();
    ds.Delete();
  }
  EXPECT_EQ(
      WithoutOk(Ask({"DBF" + S + "READ" + S + "items"})),
      (Lines{"DBF" + S + "READ" + S + "items", "DATA", kItemStructure, kRow1, kRow2, S + "DATA"}));
}

TEST_F(RemoteDbfTest, ReadFieldsAndFilter) {
  const std::string head = "DBF" + S + "READ" + S + "ITEMS";
  struct Case {
    const char* what;
    Lines extra;  // the optional lines
    Lines body;   // between "DATA" and "¦DATA"
  } cases[] = {
      {"two fields in the order asked",
       {"FIELDS=DESC" + S + "CODE"},
       {"DESC;C;20;0" + S + "CODE;N;5;0", "Flat white" + S + "1", "Caf\xE9 cr\xE8me" + S + "2",
        "Scone" + S + "3"}},
      {"unknown names are left out",
       {"fields=NOPE" + S + "PRICE" + S},
       {"PRICE;N;9;2", "4.5", "5", "3.25"}},
      {"names in small letters select nothing", {"FIELDS=code" + S + "desc"}, {"", "", "", ""}},
      {"blank FIELDS: every field", {"FIELDS=  "}, {kItemStructure, kRow1, kRow2, kRow3}},
      {"filter", {"FILTER=PRICE > 4 .AND. ACTIVE", "FIELDS=CODE"}, {"CODE;N;5;0", "1"}},
      {"filter on text", {"Filter=DESC = \"Scone\""}, {kItemStructure, kRow3}},
      {"filter on text outside ASCII",  // stored in the OEM code page, compared there
       {"FILTER=DESC = \"Caf\xE9 cr\xE8me\""},
       {kItemStructure, kRow2}},
      {"filter matching nothing", {"FILTER=CODE > 100"}, {kItemStructure}},
      {"both options in the form DBF HELP shows",
       {"FILTER" + S + "PRICE > 4 .AND. ACTIVE", "FIELDS" + S + "DESC" + S + "CODE"},
       {"DESC;C;20;0" + S + "CODE;N;5;0", "Flat white" + S + "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines request = {head};
    request.insert(request.end(), c.extra.begin(), c.extra.end());
    Lines expected = {head, "DATA"};
    expected.insert(expected.end(), c.body.begin(), c.body.end());
    expected.push_back(S + "DATA");
    EXPECT_EQ(WithoutOk(Ask(request)), expected);
  }
}

TEST_F(RemoteDbfTest, BadTablesAndFiltersAnswerOneErrorLine) {
  // A table outside the folder that a path could reach.
  std::filesystem::create_directories(dir_ / "sub");
  MakeTable(dir_ / "sub", "INNER", {"A;C;5;0"}, {{"x"}});
  const std::string read = "DBF" + S + "READ" + S;
  const std::string read_error = "STAT" + S + "TDM.DBF_Read - ";
  struct Case {
    Lines request;
    std::string error_part;  // a part of the error text
  } cases[] = {
      {{read + "MISSING"}, "MISSING"},
      {{read + "sub/INNER"}, "not a plain table name"},
      {{read + "sub\\INNER"}, "not a plain table name"},
      {{read + "C:ITEMS"}, "not a plain table name"},
      {{read + ".."}, "not a plain table name"},
      {{read + "..ITEMS"}, "not a plain table name"},
      {{read + dir_.path() + "/ITEMS"}, "not a plain table name"},
      {{read}, "not a plain table name"},
      {{read + "ITEMS", "FILTER=CODE >"}, ""},
      {{read + "ITEMS", "FILTER=NOSUCHFIELD = 1"}, ""},
      {{read + "ITEMS", "FILTER=CODE + 1"}, ""},  // not a logical expression
      {{read + "ITEMS", "FILTER=DESC"}, ""},
  };
  for (const Case& c : cases) {
    Lines reply = Ask(c.request);
    ASSERT_EQ(reply.size(), 1u) << c.request.back() << " -> " << reply.back();
    EXPECT_EQ(reply[0].rfind(read_error, 0), 0u) << reply[0];
    EXPECT_GT(reply[0].size(), read_error.size()) << c.request.back();
    EXPECT_NE(reply[0].find(c.error_part), std::string::npos) << reply[0];
  }
  const std::string append = "DBF" + S + "APPEND" + S;
  for (const std::string name : {"sub/INNER", "..", "a:b", "MISSING"}) {
    Lines reply = Ask({append + name, "DATA", "A", "y", S + "DATA"});
    ASSERT_EQ(reply.size(), 1u) << name;
    EXPECT_EQ(reply[0].rfind("STAT" + S + "TDM.DBF_Append - ", 0), 0u) << reply[0];
  }
  EXPECT_EQ(Records("sub/INNER"), Lines{"x"});
}

TEST_F(RemoteDbfTest, AppendSyntaxErrorsChangeNothing) {
  const std::string cmd = "DBF" + S + "APPEND" + S + "ITEMS";
  const std::string where = "STAT" + S + "TDM.DBF_Append - ";
  EXPECT_EQ(Ask({cmd, "CODE", "9", S + "DATA"}), Lines{where + "Syntax Error No \"DATA\"" + cmd});
  EXPECT_EQ(Ask({cmd}), Lines{where + "Syntax Error No \"DATA\"" + cmd});
  EXPECT_EQ(Ask({cmd, "", "DATA", "  ", S + "DATA"}), Lines{where + "Syntax Error No DATA" + cmd});
  EXPECT_EQ(Records("ITEMS").size(), 3u);
}

TEST_F(RemoteDbfTest, AppendRowsErrorLinesAndStops) {
  const std::string cmd = "DBF" + S + "APPEND" + S + "ITEMS";
  const std::string where = "STAT" + S + "TDM.DBF_Append - ";
  // Rows with the wrong number of values are answered and skipped; the others are appended; a
  // request without its closing line ends where the lines end.
  Lines reply = Ask({cmd, "DATA", "CODE" + S + "SOLD", "10" + S + "5/1/16", "11",
                     "12" + S + "1/1/2020" + S + "extra", "", "13" + S + ""});
  EXPECT_EQ(WithoutOk(reply),
            (Lines{"Error" + S + "11", "Error" + S + "12" + S + "1/1/2020" + S + "extra"}));
  Lines records = Records("ITEMS");
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[3].rfind("10" + S + S + "0" + S + "False" + S + "05/01/2016" + S, 0), 0u)
      << records[3];
  EXPECT_EQ(records[4].rfind("13" + S + S + "0" + S + "False" + S + S, 0), 0u) << records[4];

  // A failing record stops the request: the records before it stay, it is dropped.
  struct Case {
    std::string names, good_row, bad_row, error_part;
  } cases[] = {
      {"CODE" + S + "NOPE", "20" + S + "x", "21" + S + "x", "NOPE"},
      {"CODE", "20", "abc", "abc"},
      {"CODE", "20", "123456", "does not fit"},
      {"PRICE", "1.5", "1e12", "does not fit"},
      {"CODE" + S + "SOLD", "20" + S + "1/1/20", "21" + S + "31/2/2020", "31/2/2020"},
      {"CODE" + S + "SOLD", "20" + S + "", "21" + S + "2020-01-05", "2020-01-05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad_row);
    const size_t before = Records("ITEMS").size();
    reply = Ask({cmd, "DATA", c.names, c.good_row, c.bad_row, c.good_row, S + "DATA"});
    ASSERT_EQ(reply.size(), 1u) << reply.back();
    EXPECT_EQ(reply[0].rfind(where, 0), 0u) << reply[0];
    EXPECT_NE(reply[0].find(c.error_part), std::string::npos) << reply[0];
    // An unknown name fails on the first record; otherwise the record before the bad one stays.
    const bool unknown_field = c.error_part == "NOPE";
    EXPECT_EQ(Records("ITEMS").size(), before + (unknown_field ? 0 : 1));
  }
}

TEST_F(RemoteDbfTest, AppendedRowsReadBackThroughAFilter) {
  MakeTable(dir_.path(), "Stock", kItemFields, {});
  const Lines rows = {
      "100" + S + "Ginger beer" + S + "3.5" + S + "True" + S + "05/01/2016" + S +
          "Bottle; keep cold",
      "101" + S +
          "Cr\xE8me br\xFBl\xE9"
          "e" +
          S + "9.95" + S + "False" + S + "29/02/2024" + S + "Dessert",
      "102" + S + "Sparkling" + S + "12" + S + "True" + S + "" + S + "",
      "103" + S + "" + S + "0.05" + S + "True" + S + "31/12/1999" + S +
          "\xDC"
          "ber-note",
  };
  Lines request = {"DBF" + S + "APPEND" + S + "Stock", "DATA",
                   "CODE" + S + "DESC" + S + "PRICE" + S + "ACTIVE" + S + "SOLD" + S + "NOTE"};
  request.insert(request.end(), rows.begin(), rows.end());
  request.push_back(S + "DATA");
  EXPECT_EQ(WithoutOk(Ask(request)), Lines{});

  Lines reply =
      WithoutOk(Ask({"DBF" + S + "READ" + S + "Stock", "FILTER=ACTIVE .AND. CODE <> 102"}));
  const Lines expected = {"DBF" + S + "READ" + S + "Stock",
                          "DATA",
                          kItemStructure,
                          "100" + S + "Ginger beer" + S + "3.5" + S + "True" + S + "05/01/2016" +
                              S + "Bottle; keep cold",
                          "103" + S + "" + S + "0.05" + S + "True" + S + "31/12/1999" + S +
                              "\xDC"
                              "ber-note",
                          S + "DATA"};
  EXPECT_EQ(reply, expected);
  // Every row, all fields: what was appended is what is read.
  reply = WithoutOk(Ask({"DBF" + S + "READ" + S + "Stock"}));
  ASSERT_EQ(reply.size(), rows.size() + 4);
  EXPECT_EQ(
      Lines(reply.begin() + 3, reply.end() - 1),
      (Lines{rows[0], rows[1], "102" + S + "Sparkling" + S + "12" + S + "True" + S + S, rows[3]}));
}

// Terminals reading one table at the same time share reads, but each gets records read after it
// asked: a terminal that appends and then reads finds its record, however many reads of the
// table are under way around it; every reply is whole.
TEST_F(RemoteDbfTest, ReadsAskedTogetherEachSeeWhatWasWrittenBeforeTheyAsked) {
  const std::string read = "DBF" + S + "READ" + S + "ITEMS";
  auto codes = [&](const Lines& reply) {
    Lines out;
    EXPECT_GE(reply.size(), 5u);
    if (reply.size() < 5) return out;
    EXPECT_EQ(reply[0], read);
    EXPECT_EQ(reply[2], "CODE;N;5;0");
    EXPECT_EQ(reply[reply.size() - 2], S + "DATA");
    EXPECT_TRUE(IsOk(reply.back()));
    out.assign(reply.begin() + 3, reply.end() - 2);
    return out;
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> reads{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      size_t seen = 0;
      while (!stop) {
        Lines got = codes(Ask({read, "FIELDS=CODE"}));
        EXPECT_GE(got.size(), seen);  // a later read never has fewer records
        seen = got.size();
        ++reads;
      }
    });
  }
  for (int i = 1; i <= 40; ++i) {
    const std::string code = std::to_string(100 + i);
    EXPECT_EQ(
        WithoutOk(Ask({"DBF" + S + "APPEND" + S + "ITEMS", "DATA", "CODE", code, S + "DATA"})),
        Lines{});
    Lines got = codes(Ask({read, "FIELDS=CODE"}));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), code) << "round " << i;
    EXPECT_EQ(got.size(), static_cast<size_t>(3 + i));
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
}

// APPEND opens the index files the server keeps for the table, so the terminals find the new
// records through them at once. An index file that is not there is left out.
TEST_F(RemoteDbfTest, AppendKeepsTheKnownIndexesCurrent) {
  const auto built = [&](const std::string& table, const std::vector<std::string>& files,
                         const std::vector<std::string>& keys) { BuildIndexes(table, files, keys); };
  MakeTable(dir_.path(), "WPOSMENU", {"MENU_NO;C;3;0", "ITEM_NO;C;3;0", "TEXT;C;10;0"},
            {{"1", "1", "Soup"}});
  auto [menu_files, menu_keys] = general_keys("WPOSMENU.DBF");
  ASSERT_EQ(menu_files, Lines{"WPOSMENU.NTX"});
  built("WPOSMENU", menu_files, menu_keys);
  MakeTable(dir_.path(), "POSLINE", {"TRSNUM;C;8;0", "CODE;C;6;0", "QTY;N;5;0"},
            {{"100", "A1", "1"}});
  auto [line_files, line_keys] = general_keys("POSLINE.DBF");
  ASSERT_EQ(line_files, (Lines{"POSNUMLN.NTX", "POSACNUM.NTX"}));
  built("POSLINE", line_files, line_keys);
  // Another owner's indexes: a source added to the registry, as the store registry adds its
  // stores' TRSUM and PLU indexes.
  built("ITEMS", {"ITEMDESC.NTX"}, {"UPPER(DESC)"});
  AddIndexSource("test", [](std::string_view table) {
    return SameText(table, "items.dbf") ? Lines{"ITEMDESC.NTX", "NOTBUILT.NTX"} : Lines{};
  });
  struct Unregister {
    ~Unregister() { RemoveIndexSource("test"); }
  } unregister;

  struct Case {
    std::string table;
    Lines indexes;
    Lines request;  // from the field names on
  } cases[] = {
      {"WPOSMENU", menu_files, {"MENU_NO" + S + "ITEM_NO", "1" + S + "2", "2" + S + "1"}},
      {"POSLINE", line_files, {"TRSNUM" + S + "CODE", "99" + S + "B2", "101" + S + "A0"}},
      {"items", {"ITEMDESC.NTX"}, {"CODE" + S + "DESC", "7" + S + "Bagel", "8" + S + "Apple"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    Lines request = {"DBF" + S + "APPEND" + S + c.table, "DATA"};
    request.insert(request.end(), c.request.begin(), c.request.end());
    request.push_back(S + "DATA");
    EXPECT_EQ(WithoutOk(Ask(request)), Lines{});
    DbCheck::Report report = DbCheck::Check(dir_ / (UpperCase(c.table) + ".DBF"), c.indexes);
    EXPECT_TRUE(report.Sound()) << report.Text();
  }
  EXPECT_EQ(KnownIndexFiles("Items"), (Lines{"ITEMDESC.NTX", "NOTBUILT.NTX"}));
  RemoveIndexSource("test");
  EXPECT_EQ(KnownIndexFiles("Items"), Lines{});
  EXPECT_EQ(KnownIndexFiles("posline"), line_files);
}

TEST_F(RemoteDbfTest, ServesATableATerminalHoldsOpen) {
  // A terminal's own open of the table, shared, as the terminals keep it.
  TableDataSet terminal;
  terminal.SetDatabaseName(dir_.path());
  terminal.SetTableName("ITEMS");
  terminal.SetLockProtocol(LockProtocol::ClipLock);
  terminal.Open();

  Lines reply = Ask({"DBF" + S + "APPEND" + S + "ITEMS", "DATA", "CODE" + S + "DESC",
                     "4" + S + "Muffin", S + "DATA"});
  EXPECT_EQ(WithoutOk(reply), Lines{});
  reply = WithoutOk(Ask({"DBF" + S + "READ" + S + "ITEMS", "FILTER=CODE = 4", "FIELDS=DESC"}));
  EXPECT_EQ(reply,
            (Lines{"DBF" + S + "READ" + S + "ITEMS", "DATA", "DESC;C;20;0", "Muffin", S + "DATA"}));
  terminal.Refresh();
  terminal.Last();
  EXPECT_EQ(terminal.FieldByName("DESC").AsString(), "Muffin");
}

// A reindex holds the table exclusively for a moment: a read asked meanwhile waits for it and
// then answers; a table held past the bound of the index locks (5 s) fails the read with the
// table's name, and never the folder it lies in.
TEST_F(RemoteDbfTest, ReadWaitsForAnExclusiveHolderWithinItsBound) {
  const Lines whole = Ask({"DBF" + S + "READ" + S + "ITEMS"});
  ASSERT_EQ(whole.back().rfind("STAT" + S + "OK", 0), 0u);
  struct {
    int hold_ms;
    bool answers;
  } cases[] = {{300, true}, {6000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hold_ms);
    TableDataSet reindex;
    reindex.SetDatabaseName(dir_.path());
    reindex.SetTableName("ITEMS");
    reindex.SetExclusive(true);
    reindex.Open();
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.hold_ms));  // the rebuild's length
      reindex.Close();
    });
    Lines reply = Ask({"DBF" + S + "READ" + S + "ITEMS"});
    release.join();
    if (c.answers) {
      EXPECT_EQ(WithoutOk(reply), WithoutOk(whole));
      EXPECT_EQ(reply.back().rfind("STAT" + S + "OK", 0), 0u) << reply.back();
      continue;
    }
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].rfind("STAT" + S + "TDM.DBF_Read - ITEMS.", 0), 0u) << reply[0];
    EXPECT_NE(reply[0].find(": the file is in use"), std::string::npos) << reply[0];
    EXPECT_EQ(reply[0].find(dir_.path()), std::string::npos) << reply[0];
  }
}

// A terminal's locks are the ones the appends wait for: its header lock, its table lock and its
// lock of an index file each keep DBF APPEND out until the retries run out, with nothing
// written; once it lets go, the same append goes through.
TEST_F(RemoteDbfTest, AppendWaitsForATerminalsLocksAndGivesUpWritingNothing) {
  MakeTable(dir_.path(), "CLERKS", {"NAME;C;10;0"}, {{"Ann"}});
  MakeTable(dir_.path(), "WPOSMENU", {"MENU_NO;C;3;0", "ITEM_NO;C;3;0", "TEXT;C;10;0"},
            {{"1", "1", "Soup"}});
  auto [menu_files, menu_keys] = general_keys("WPOSMENU.DBF");
  BuildIndexes("WPOSMENU", menu_files, menu_keys);
  constexpr uint64_t kClip = 1000000000;
  struct Case {
    std::string table, locked_file;
    uint64_t offset, length;
    Lines rows;
  } cases[] = {
      {"ITEMS", "ITEMS.DBF", kClip, 1, {"DESC", "Muffin"}},       // header (append) lock
      {"CLERKS", "CLERKS.DBF", kClip, kClip, {"NAME", "Bob"}},    // table lock
      {"WPOSMENU", "WPOSMENU.NTX", kClip, 1, {"MENU_NO", "2"}},   // index file lock
  };
  std::vector<std::unique_ptr<testing::RawFile>> held;
  testing::Peer terminal({[&] {
                            for (const Case& c : cases) {
                              held.push_back(std::make_unique<testing::RawFile>(
                                  dir_ / c.locked_file, true));
                              if (!held.back()->Lock(c.offset, c.length)) return 0;
                            }
                            return 1;
                          },
                          [&] {
                            held.clear();
                            return 1;
                          }});
  ASSERT_EQ(terminal.Step(), 1);
  const auto append = [&](const Case& c) {
    Lines request = {"DBF" + S + "APPEND" + S + c.table, "DATA"};
    request.insert(request.end(), c.rows.begin(), c.rows.end());
    request.push_back(S + "DATA");
    return Ask(request);
  };
  std::vector<std::vector<uint8_t>> before;
  for (const Case& c : cases) {
    before.push_back(testing::ReadBytes(dir_ / c.locked_file));
    before.push_back(testing::ReadBytes(dir_ / (c.table + ".DBF")));
  }
  std::vector<Lines> replies(std::size(cases));
  {
    std::vector<std::thread> appends;
    for (size_t i = 0; i < std::size(cases); ++i) {
      appends.emplace_back([&, i] { replies[i] = append(cases[i]); });
    }
    for (std::thread& t : appends) t.join();
  }
  const std::string refused = "STAT" + S + "TDM.DBF_Append - Can not Lock file ";
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].locked_file);
    ASSERT_EQ(replies[i].size(), 1u) << replies[i].back();
    EXPECT_EQ(replies[i][0].rfind(refused, 0), 0u) << replies[i][0];
    EXPECT_TRUE(SameText(replies[i][0].substr(replies[i][0].size() - cases[i].locked_file.size()),
                         cases[i].locked_file))
        << replies[i][0];
    EXPECT_EQ(testing::ReadBytes(dir_ / cases[i].locked_file), before[2 * i]);
    EXPECT_EQ(testing::ReadBytes(dir_ / (cases[i].table + ".DBF")), before[2 * i + 1]);
  }
  ASSERT_EQ(terminal.Step(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(WithoutOk(append(c)), Lines{});
    EXPECT_EQ(Records(c.table + ".DBF").size(), c.table == "ITEMS" ? 4u : 2u);
  }
}

// A terminal appending the way a Clipper program does, one record at a time beside each DBF
// APPEND request to the same table: every record of both is there, once.
TEST_F(RemoteDbfTest, AppendsBesideATerminalsAppendsLoseNothing) {
  constexpr int kEach = 100;
  auto file = std::make_unique<testing::RawFile>(dir_ / "ITEMS.DBF", true);
  std::vector<std::function<int()>> steps;
  for (int i = 0; i < kEach; ++i) {
    steps.push_back([&file, i] {
      char code[8];
      std::snprintf(code, sizeof code, "%5d", 1000 + i);
      return testing::ClipperAppend(*file, std::string(code) + "terminal") != 0 ? 1 : 0;
    });
  }
  testing::Peer terminal(steps);
  for (int i = 0; i < kEach; ++i) {
    terminal.Start();
    Lines reply = Ask({"DBF" + S + "APPEND" + S + "ITEMS", "DATA", "CODE" + S + "DESC",
                       std::to_string(2000 + i) + S + "server", S + "DATA"});
    ASSERT_EQ(terminal.Result(), 1);
    ASSERT_EQ(WithoutOk(reply), Lines{});
  }
  std::multiset<std::string> codes;
  for (const std::string& row : Records("ITEMS.DBF")) codes.insert(row.substr(0, row.find(S)));
  EXPECT_EQ(codes.size(), 3u + 2 * kEach);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(codes.count(std::to_string(1000 + i)), 1u) << 1000 + i;
    EXPECT_EQ(codes.count(std::to_string(2000 + i)), 1u) << 2000 + i;
  }
}

}  // namespace
}  // namespace kelvane
