// The table catalogue: transcription checks on every entry, the look-up by key and the helpers on
// field definitions.

#include "data/catalogue.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "platform/strutil.h"

namespace kelvane {
namespace {

// Every entry's definitions are well formed and plausible as DBF fields.
TEST(Catalogue, EveryDefinitionParsesAsAValidField) {
  for (const CatalogueEntry& entry : TableCatalogue()) {
    // The two traces name the table and the definition in each failure message, since the checks
    // below run for every field of every entry.
    SCOPED_TRACE(std::string(entry.key));
    EXPECT_FALSE(entry.required.empty());
    std::set<std::string> names;  // upper-cased: the name list compares without regard to case
    for (std::string_view def : entry.required) {
      SCOPED_TRACE(std::string(def));
      std::optional<DbfFieldDef> field = ParseFieldDef(def);
      // The field is dereferenced from here on, so a definition that does not parse ends the whole
      // test and the entries after it are not checked.
      ASSERT_TRUE(field.has_value());
      // The full name, not only its first 10 characters, must be a DBF name.
      EXPECT_EQ(def.substr(0, def.find(';')), field->name);
      // The parser cuts a name to ten characters, so a longer one already fails the comparison
      // above: "LONGERNAME12" would come back as "LONGERNAME".
      EXPECT_LE(field->name.size(), kFieldNameMatchLength);
      for (char c : field->name) {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_') << c;
      }
      // The name has a first character because the parser rejects an empty name. The cast is
      // needed because isalpha is undefined for negative char values.
      EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(field->name[0])));
      EXPECT_NE(std::string_view("CNLDM").find(field->type), std::string_view::npos);
      EXPECT_GT(field->length, 0u);
      // Logical, date and memo fields have one fixed width in a DBF: one character, eight digits
      // (YYYYMMDD) and a ten-character block number. For a numeric field the decimals are part of
      // the length, so "N;12;2" passes and "N;2;2" would not.
      switch (field->type) {
        case 'L':
          EXPECT_EQ(1u, field->length);
          break;
        case 'D':
          EXPECT_EQ(8u, field->length);
          break;
        case 'M':
          EXPECT_EQ(10u, field->length);
          break;
        case 'N':
          EXPECT_LT(field->decimals, field->length);
          break;
        default:
          break;
      }
      if (field->type != 'N') {
        EXPECT_EQ(0u, field->decimals);
      }
      // IsMemoFieldDef searches the text while the parser reads the type part; the two must agree
      // on every definition in use.
      EXPECT_EQ(field->type == 'M', IsMemoFieldDef(def));
      // Written the way a table's own fields are read back, so equal definitions compare equal.
      EXPECT_EQ(def, FieldDefText(field->name, field->type, field->length, field->decimals));
      EXPECT_TRUE(names.insert(UpperCase(field->name)).second) << "duplicate field name";
    }
    // A field both required and dropped would be contradictory, but only within one entry:
    // tSuspend drops COVERS while tTable requires it. That is why the name set is made anew for
    // each entry.
    for (std::string_view drop : entry.dropped) {
      EXPECT_EQ(0u, names.count(UpperCase(drop))) << "dropped field is also required: " << drop;
    }
  }
}

TEST(Catalogue, KeysAreUniqueAndFieldCountsAreAsLaidOut) {
  // The rows are compared by position, so a new table needs its row at the same place here as in
  // the catalogue, and a changed layout needs its new count.
  struct Count {
    std::string_view key;
    size_t fields;
  };
  // Every entry in catalogue order, with the number of required fields of its layout.
  const Count kCounts[] = {
      {"tTrSum", 27},    {"tTable", 16},     {"tSuspend", 74},  {"tClerk", 6},
      {"tPLU__", 55},    {"tPluSub", 6},     {"tPLUSA", 1},     {"tHappyHour", 11},
      {"tStLog", 1},     {"tPosHead", 32},   {"tPosLine", 25},  {"tNexTrans", 2},
      {"tWPOSMenu", 22}, {"tClerkGroup", 7}, {"tPrntPort", 13}, {"tPrntCode", 15},
      {"tPosSetup", 1},  {"tStorList", 5},   {"tDebtors", 25},  {"tInvHead", 26},
      {"tInvLine", 4},   {"tPayLog", 6},     {"tOffers", 29},   {"tOfferName", 3},
      {"tClub", 5},      {"tTracker", 17},   {"tTrackLog", 2},  {"tReports", 11},
      {"tRepPLU", 6},    {"tRepTrSum", 9},   {"tBanking", 9},   {"tIngenico", 10},
      {"tAutoText", 2},  {"tCordLine", 1},   {"tSecurity", 3},  {"tSerials", 8},
      {"tSurcharge", 4}, {"tTimeSale", 25},
  };
  const std::vector<CatalogueEntry>& catalogue = TableCatalogue();
  // The loop runs to the catalogue's size and indexes kCounts with it, so unequal sizes must stop
  // the test here.
  ASSERT_EQ(std::size(kCounts), catalogue.size());
  for (size_t i = 0; i < catalogue.size(); ++i) {
    EXPECT_EQ(kCounts[i].key, catalogue[i].key);
    EXPECT_EQ(kCounts[i].fields, catalogue[i].required.size()) << kCounts[i].key;
    EXPECT_EQ(&catalogue[i], FindCatalogueEntry(kCounts[i].key));  // unique: the first is found
  }
}

TEST(Catalogue, OnlySuspendAndDebtorsDropFields) {
  using Names = std::vector<std::string_view>;
  // Any other table that starts to drop fields fails in the last branch until it gets a branch of
  // its own. The lists are compared in order, not as sets.
  for (const CatalogueEntry& entry : TableCatalogue()) {
    if (entry.key == "tSuspend") {
      EXPECT_EQ(Names{"COVERS"}, entry.dropped);
    } else if (entry.key == "tDebtors") {
      EXPECT_EQ((Names{"STATUS", "LOCKOUT", "DAYS30", "DAYS60", "DAYS90", "CURRENT", "SLIPLINE",
                       "UPLOADED"}),
                entry.dropped);
    } else {
      EXPECT_TRUE(entry.dropped.empty()) << entry.key;
    }
  }
}

// The keys the callers check with: the general tables, the debtors folder's tables and the
// per-store and stock templates. A key without entry means the table is never upgraded.
TEST(Catalogue, FindsTheKeysOfEveryCheckedTableExactly) {
  for (std::string_view key :
       {"tPayLog",    "tAutoText", "tBanking",  "tClerkGroup", "tClub",      "tCordLine",
        "tHappyHour", "tIngenico", "tNexTrans", "tOfferName",  "tOffers",    "tPosHead",
        "tPosLine",   "tPosSetup", "tPrntCode", "tPrntPort",   "tReports",   "tRepPLU",
        "tRepTrSum",  "tSecurity", "tSerials",  "tStorList",   "tSurcharge", "tTimeSale",
        "tTracker",   "tTrackLog", "tWPOSMenu", "tDebtors",    "tInvHead",   "tInvLine",
        "tTrSum",     "tTable",    "tClerk",    "tSuspend",    "tPLU__",     "tPluSub",
        "tPLUSA",     "tStLog"}) {
    const CatalogueEntry* entry = FindCatalogueEntry(key);
    ASSERT_NE(nullptr, entry) << key;
    EXPECT_EQ(key, entry->key);
  }
  // No entry: only logged by the check. The key is compared with its letter case.
  for (std::string_view key : {"tLaybyHed", "tStock", "", "ttrsum", "tWPosMenu", "tTrSum "}) {
    // Neither letter case nor blanks are adjusted: "ttrsum" and "tTrSum " both miss tTrSum. The
    // quotes in the message make an empty key or a trailing blank visible.
    EXPECT_EQ(nullptr, FindCatalogueEntry(key)) << '"' << key << '"';
  }
}

TEST(Catalogue, SpotChecksOfDefinitionTexts) {
  // The index counts from 0, so tTrSum's 26 is the last of its 27 fields.
  struct Spot {
    std::string_view key;
    size_t index;
    std::string_view def;
  };
  // These catch what the field counts cannot: one definition lost and another doubled keeps the
  // count but shifts the fields between them. The text is compared exactly, with the letter case
  // of names such as KPCaption and TxnRef.
  const Spot kSpots[] = {
      {"tTrSum", 0, "CATEG;C;1;0"},          {"tTrSum", 26, "TIPYTD;N;12;2"},
      {"tTable", 15, "COVERS;N;2;0"},        {"tSuspend", 0, "NAME;C;16;0"},
      {"tSuspend", 50, "STARTDATE;D;8;0"},   {"tSuspend", 59, "KPCaption;C;20;0"},
      {"tSuspend", 64, "TIME_END;N;12;6"},   {"tSuspend", 73, "KP8_SYMP;L;1;0"},
      {"tPLU__", 46, "WEBSHORT;C;100;0"},    {"tPLU__", 54, "ASKSN;L;1;0"},
      {"tStLog", 0, "ONHAND;N;11;3"},        {"tPosHead", 31, "CUSTMA_AMT;N;9;2"},
      {"tPosLine", 24, "SN;C;30;0"},         {"tPrntPort", 4, "PORTPATH;C;80;0"},
      {"tPrntCode", 2, "C;C;24;0"},          {"tPrntCode", 14, "L;C;24;0"},
      {"tPosSetup", 0, "ROOMCHGPTH;C;30;0"}, {"tDebtors", 24, "OUTINVDATE;D;8;0"},
      {"tInvHead", 7, "DESC;C;7;0"},         {"tOffers", 5, "MIX1;C;2;0"},
      {"tIngenico", 0, "TxnRef;C;16;0"},     {"tIngenico", 9, "Tipped;L;1;0"},
      {"tSurcharge", 2, "PERC;N;5;1"},       {"tTimeSale", 24, "PRICE12;N;10;4"},
  };
  for (const Spot& spot : kSpots) {
    const CatalogueEntry* entry = FindCatalogueEntry(spot.key);
    ASSERT_NE(nullptr, entry) << spot.key;
    // Stops the test before an index past the end of a shortened list is read.
    ASSERT_LT(spot.index, entry->required.size()) << spot.key;
    EXPECT_EQ(spot.def, entry->required[spot.index]) << spot.key << " #" << spot.index;
  }
}

TEST(FieldDef, NameIsTheTextBeforeTheFirstSemicolonCutToTen) {
  struct Case {
    std::string_view def;
    std::string_view name;
  };
  // QTYPERSALE has exactly ten characters and stays whole, while LONGERNAME12 loses its last two.
  // Without a semicolon the name is empty, not the first ten characters of the text.
  for (const Case& c :
       {Case{"CODE;N;3;0", "CODE"}, Case{"KPCaption;C;20;0", "KPCaption"},
        Case{"QTYPERSALE;N;9;4", "QTYPERSALE"}, Case{"LONGERNAME12;C;5;0", "LONGERNAME"},
        Case{"C;C;24;0", "C"}, Case{";C;1;0", ""}, Case{"NOSEMICOLON", ""}, Case{"", ""}}) {
    EXPECT_EQ(c.name, FieldDefName(c.def)) << c.def;
  }
}

TEST(FieldDef, MemoIsMarkedByTheMemoPartAfterTheFirstCharacter) {
  struct Case {
    std::string_view def;
    bool memo;
  };
  // The marker has to match as a whole. In "M;C;10;0" the M is the name, in "NOTES;M;100;0" the
  // length goes on after "10", and a small m is not a memo type. In "M;M;10;0" the marker starts
  // at the second character, the earliest place that counts.
  for (const Case& c :
       {Case{"NOTES;M;10;0", true}, Case{"M;M;10;0", true}, Case{"NAME;C;16;0", false},
        Case{"M;C;10;0", false},
        Case{";M;10;0", false},  // the marker at the very start does not count
        Case{"NOTES;M;100;0", false}, Case{"NOTES;m;10;0", false}, Case{"", false}}) {
    EXPECT_EQ(c.memo, IsMemoFieldDef(c.def)) << c.def;
  }
}

TEST(FieldDef, ParseTakesFourPartsAndRejectsMalformedTexts) {
  std::optional<DbfFieldDef> field = ParseFieldDef("AMTPURCHS;N;10;4");
  ASSERT_TRUE(field.has_value());
  EXPECT_EQ("AMTPURCHS", field->name);
  EXPECT_EQ('N', field->type);
  EXPECT_EQ(10u, field->length);
  EXPECT_EQ(4u, field->decimals);

  field = ParseFieldDef("LONGERNAME12;C;300;0");  // matched by its first 10 characters
  ASSERT_TRUE(field.has_value());
  EXPECT_EQ("LONGERNAME", field->name);
  EXPECT_EQ(300u, field->length);

  // In turn: too few or too many parts, an empty part, a type of two letters, and numbers that are
  // not plain digits (a sign, a blank, a fraction). The last length is 2 to the power of 32, one
  // more than 32 bits hold; cut to 32 bits it would read as 0.
  for (std::string_view bad :
       {"", "CODE", "CODE;N;3", "CODE;N;3;0;1", ";N;3;0", "CODE;;3;0", "CODE;NN;3;0", "CODE;N;;0",
        "CODE;N;3;", "CODE;N;x;0", "CODE;N;-3;0", "CODE;N;+3;0", "CODE;N;3;0 ", "CODE;N; 3;0",
        "CODE;N;3.5;0", "CODE;C;4294967296;0"}) {
    EXPECT_FALSE(ParseFieldDef(bad).has_value()) << '"' << bad << '"';
  }
}

TEST(FieldDef, TextJoinsThePartsAsAFieldReadsBack) {
  // The reverse of ParseFieldDef: the full length is written even above 255, where the DBF header
  // of a Clipper table splits it over the length and decimals bytes (1000 = 3 * 256 + 232).
  EXPECT_EQ("CODE;N;3;0", FieldDefText("CODE", 'N', 3, 0));
  EXPECT_EQ("NOTES;M;10;0", FieldDefText("NOTES", 'M', 10, 0));
  EXPECT_EQ("TEXT;C;1000;0", FieldDefText("TEXT", 'C', 1000, 0));  // Clipper long C field
}

}  // namespace
}  // namespace kelvane
