#pragma once
// Store 100 loaded in a new data folder (its TRSUM and PLU tables with every index the store
// keeps), the menu with its index, and the head-office import files written into the folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <string>
#include <vector>

#include "data/import/hq_importer.h"
#include "data/incoming.h"
#include "dbf/dbcheck.h"
#include "platform/filenames.h"
#include "store/store_fixture.h"
#include "store/store_names.h"
#include "support/files.h"

namespace kelvane {

class HqImportTest : public StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    Incoming().SetClock([this] { return now_; });
    MakeTable(dir_ / "WPOSMENU.DBF", Required("tWPOSMenu"),
              {{{"MENU_NO", "1"}, {"ITEM_NO", "1"}, {"TITLE", "OLD ONE"}},
               {{"MENU_NO", "9"}, {"ITEM_NO", "9"}, {"TITLE", "OLD NINE"}}});
    TableDataSet menu;
    menu.SetDatabaseName(dir_.path());
    menu.SetTableName("WPOSMENU.DBF");
    menu.Open();
    menu.CreateIndex("WPOSMENU.NTX", "", false, true, "", "(menu_no+item_no)");
    menu.Close();
    std::shared_lock use(store_->UseLock());
    s_ = store_->FindStore("100", nullptr);
    ASSERT_NE(s_, nullptr) << ::testing::PrintToString(Messages());
    // The load's reindex left one blank record in each new table; the tests start without it.
    for (const char* table : {"Trsum100.dbf", "PLU__100.DBF"}) {
      TableDataSet ds;
      OpenWithIndexes(ds, table);
      for (ds.First(); !ds.Eof();) ds.Delete();
      ds.Close();
    }
  }

  // Opens a table of the folder with every index the system keeps for it.
  void OpenWithIndexes(TableDataSet& ds, const std::string& table) {
    ds.SetLockProtocol(LockProtocol::ClipLock);
    ds.SetDatabaseName(dir_.path());
    ds.SetTableName(table);
    std::vector<std::string> files;
    for (const IndexDefinition& d : TableIndexDefinitions(table)) files.push_back(d.file);
    ds.SetIndexFiles(files);
    ds.Open();
  }

  // Appends records to a table of the folder with every index the system keeps for it open.
  void Seed(const std::string& table, const std::vector<Row>& rows) {
    TableDataSet ds;
    OpenWithIndexes(ds, table);
    for (const Row& row : rows) {
      ds.Append();
      for (const auto& [name, value] : row) ds.FieldByName(name).SetAsString(value);
      ds.Post();
    }
    ds.Close();
  }

  void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
  }
  bool FileThere(const std::string& name) { return FileExistsCi(dir_ / name); }

  // The imports of two PLU update turns an interval apart (a file written before is seen by
  // the first and taken by the second); the failure text, or "" when they went through.
  std::string Import() {
    for (int turn = 0; turn < 2; ++turn) {
      now_ += std::chrono::seconds(1);
      std::string failure;
      bool ok = RunHeadOfficeImports(*s_, &failure);
      EXPECT_EQ(ok, failure.empty()) << failure;
      if (!ok) return "failed: " + failure;
    }
    return "";
  }
  // The names of the files set aside in the data folder.
  std::vector<std::string> SetAside() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      std::string name = e.path().filename().string();
      if (name.find(".bad-") != std::string::npos) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every index the system keeps for `table` agrees with it and is a sound tree.
  void ExpectIndexesSound(const std::string& table) {
    std::vector<std::string> files;
    for (const IndexDefinition& d : TableIndexDefinitions(table)) files.push_back(d.file);
    ASSERT_FALSE(files.empty()) << table;
    DbCheck::Report report = DbCheck::Check(ResolvePath(dir_ / table), files);
    EXPECT_TRUE(report.Sound()) << report.Text();
  }

  // The live records' `fields` joined with "|", in the
  // order of the index `order` ("" : physical order).
  Lines Records(const std::string& table, const std::string& order,
                const std::vector<std::string>& fields) {
    TableDataSet ds;
    ds.SetDatabaseName(dir_.path());
    ds.SetTableName(table);
    if (!order.empty()) {
      ds.SetIndexFiles({order + ".NTX"});
      ds.SetIndexName(order);
    }
    ds.Open();
    Lines out;
    for (ds.First(); !ds.Eof(); ds.Next()) {
      std::string line;
      for (size_t i = 0; i < fields.size(); ++i) {
        TableField& f = ds.FieldByName(fields[i]);
        // Text with its leading blanks (the right-aligned keys), numbers as the dataset reads them.
        std::string text =
            f.Kind() == FieldKind::kText ? f.AsString() : std::string(Trim(f.AsString()));
        line += (i == 0 ? "" : "|") + text;
      }
      out.push_back(line);
    }
    ds.Close();
    return out;
  }

  // The physical number of the live record whose `field` reads `value`, or 0.
  uint32_t RecordOf(const std::string& table, const std::string& field, const std::string& value) {
    TableDataSet ds;
    ds.SetDatabaseName(dir_.path());
    ds.SetTableName(table);
    ds.Open();
    uint32_t found = 0;
    for (ds.First(); !ds.Eof() && found == 0; ds.Next()) {
      if (ds.FieldByName(field).AsString() == value) found = ds.RecNo();
    }
    ds.Close();
    return found;
  }

  void TearDown() override {
    Incoming().SetClock(nullptr);
    StoreFolderTest::TearDown();
  }

  TAStore* s_ = nullptr;
  std::chrono::steady_clock::time_point now_{};
};

}  // namespace kelvane
