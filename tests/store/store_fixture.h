#pragma once
// A data folder with the store registry on it: the general data module pointed at the folder,
// which holds the one general table a store load writes (CLERKGRP.DBF); progress lines and
// operator messages collected; store requests asked through a request context without a
// connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/catalogue.h"
#include "data/srvdm.h"
#include "platform/strutil.h"
#include "server/net/rxtx.h"
#include "server/status_log.h"
#include "store/tdstore.h"
#include "support/files.h"
#include "support/tables.h"
#include "support/temp_dir.h"

namespace kelvane {

using Lines = std::vector<std::string>;
inline const std::string S = "\xA6";  // "¦"

inline std::vector<std::string> Required(std::string_view key) {
  std::vector<std::string> defs;
  for (std::string_view d : FindCatalogueEntry(key)->required) defs.emplace_back(d);
  for (std::string_view d : CreationFields(key)) defs.emplace_back(d);
  return defs;
}

inline std::string UnknownReply(const std::string& sub) {
  return "STAT" + S + "Unknown Command - \"" + sub + "\"";
}

class StoreFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StatusLog::Instance().SetDataPath(dir_.path());
    MakeTable(dir_ / "CLERKGRP.DBF", Required("tClerkGroup"), {});
    dm_ = std::make_unique<TSrvDM>();
    dm_->SetDataPath(dir_.path(), dir_.path());
    TDStore::Hooks hooks;
    hooks.message_box = [this](const std::string& text, const std::string& caption) {
      std::lock_guard lock(mutex_);
      messages_.push_back(caption + ": " + text);
    };
    store_ = std::make_unique<TDStore>(*dm_, hooks);
    store_->SetDataPath(dir_.path());
    TRxTx::SetProgressDisplay([this](std::string_view text) {
      std::lock_guard lock(mutex_);
      progress_.emplace_back(text);
    });
  }
  void TearDown() override {
    TRxTx::SetProgressDisplay(nullptr);
    store_.reset();
    dm_.reset();
    StatusLog::Instance().Close();
    StatusLog::Instance().SetDataPath("");
  }

  // The reply to one store request, routed by its service as the dispatcher does.
  Lines Ask(const std::string& line) {
    TRxTx rx("store test", false);
    rx.SetRequestLines({line});
    rx.BeginRequest();
    std::string service = UpperCase(line.substr(0, line.find(S)));
    if (service == "TRSUM") store_->Net_Trsum(rx);
    if (service == "TABLE") store_->Net_Table(rx);
    if (service == "CLERK") store_->Net_Clerk(rx);
    if (service == "STORE") store_->Net_Store(rx);
    return rx.ReplyLines();
  }
  Lines Stores() {
    Lines list;
    store_->ListStores(list);
    return list;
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
  std::string Log() { return ReadFileText(StatusLog::Instance().FileName()); }

  TempDir dir_;
  std::unique_ptr<TSrvDM> dm_;
  std::unique_ptr<TDStore> store_;
  std::mutex mutex_;
  Lines progress_, messages_;
};

}  // namespace kelvane
