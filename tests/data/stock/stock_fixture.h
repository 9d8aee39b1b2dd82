#pragma once
// A data folder with the stock module on it: the general data module pointed at the folder (its
// working dataset serves the stock reindex), progress lines and operator messages collected,
// STOCK requests asked through a request context without a connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/srvdm.h"
#include "data/stock/stock_names.h"
#include "data/stock/tdstock.h"
#include "dbf/dbcheck.h"
#include "server/net/rxtx.h"
#include "server/status_log.h"
#include "support/files.h"
#include "support/run_command.h"
#include "support/tables.h"
#include "support/temp_dir.h"

namespace kelvane {

using Lines = std::vector<std::string>;
inline const std::string S = "\xA6";  // "¦"

// The stock table as the back office makes it (only the fields the server reads, a number and
// a memo).
inline const Lines kStockFields = {"STOKCODE;C;16;0", "STKDESCR;C;40;0",   "SUP_CODE;C;10;0",
                                   "STKGROUP;C;10;0", "SUPSTOKCOD;C;16;0", "ONHAND;N;11;3",
                                   "NOTES;M;10;0"};

// The tests folder of the source tree. A cached compile may name this file relative to the build
// folder, which holds the test program's folder.
inline std::string TestsFolder() {
  namespace fs = std::filesystem;
  fs::path file(__FILE__);
  if (file.is_relative()) file = fs::canonical("/proc/self/exe").parent_path().parent_path() / file;
  return fs::weakly_canonical(file).parent_path().parent_path().parent_path().string();
}

class StockFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StatusLog::Instance().SetDataPath(dir_.path());
    dm_ = std::make_unique<TSrvDM>();
    dm_->SetDataPath(dir_.path(), dir_.path());
    stock_ = MakeModule();
    TRxTx::SetProgressDisplay([this](std::string_view text) {
      std::lock_guard lock(mutex_);
      progress_.emplace_back(text);
    });
  }
  void TearDown() override {
    TRxTx::SetProgressDisplay(nullptr);
    stock_.reset();
    dm_.reset();
    StatusLog::Instance().Close();
    StatusLog::Instance().SetDataPath("");
  }

  std::unique_ptr<TDStock> MakeModule() {
    TDStock::Hooks hooks;
    hooks.message_box = [this](const std::string& text, const std::string& caption) {
      std::lock_guard lock(mutex_);
      messages_.push_back(caption + ": " + text);
    };
    auto stock = std::make_unique<TDStock>(*dm_, hooks);
    stock->SetDataPath(dir_.path());
    return stock;
  }

  // The reply to one STOCK request of one or more lines.
  Lines Ask(const Lines& request) {
    TRxTx rx("stock test", false);
    rx.SetRequestLines(request);
    rx.BeginRequest();
    stock_->Net_Stock(rx);
    return rx.ReplyLines();
  }
  Lines Ask(const std::string& line) { return Ask(Lines{line}); }

  void MakeStock(const std::string& group, const std::vector<Row>& rows) {
    MakeTable(dir_ / ("STOCK" + group + ".DBF"), kStockFields, rows);
  }
  Lines Progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  int ProgressCount(const std::string& line) {
    Lines p = Progress();
    return static_cast<int>(std::count(p.begin(), p.end(), line));
  }
  Lines Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The integrity check of a group's table with the indexes of the stock index list.
  DbCheck::Report Check(const std::string& group, size_t table) {
    const StockIndexedTable& t = StockIndexTable()[table];
    return DbCheck::Check(dir_ / StockFileName(t.table, group), StockIndexFiles(t, group));
  }

  TempDir dir_;
  std::unique_ptr<TSrvDM> dm_;
  std::unique_ptr<TDStock> stock_;
  std::mutex mutex_;
  Lines progress_, messages_;
};

}  // namespace kelvane
