// Store requests through the dispatcher on real loopback ports while the data path changes under
// them: every request is answered from a live store of one of the folders, none from a store
// that was freed (the sanitizer builds catch any access to freed memory).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/event_loop.h"
#include "server/debug_config.h"
#include "server/srvmain.h"
#include "store_fixture.h"
#include "support/terminal.h"

namespace kelvane {
namespace {

constexpr int kTerminals = 8;
constexpr int kPathChanges = 12;

class StoreServerTest : public StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    MakeTable(other_ / "CLERKGRP.DBF", Required("tClerkGroup"), {});
    loop_thread_ = std::thread([this] { loop_.Run(); });
    TfSrvMainSettings settings;
    settings.request_port = 0;
    settings.broadcast_port = 0;
    settings.resolve_client_ip = false;
    main_ = std::make_unique<TfSrvMain>(loop_, config_, settings);
    main_->RegisterStoreServices(*store_);
    // What the TABLE service does with its store: the TABLE dataset under the store lock.
    main_->RegisterService("TABLE", [this](TRxTx& rx) {
      store_->Serve(rx, [](TAStore& s, TRxTx& r) {
        auto hold = s.Lock(StoreLockKind::kStore);
        s.OpenTable();
        uint64_t tables = s.tTable.RecordCount();
        std::string folder = s.tTable.Folder();
        s.tTable.Close();
        r.AddReply("TABLES" + S + std::to_string(tables) + S + folder);
        r.ReplyOK();
      });
    });
    main_->GoOnline();
  }
  void TearDown() override {
    main_->BeginShutdown();
    main_->GoOffline();
    loop_.Quit();
    loop_thread_.join();
    main_.reset();
    StoreFolderTest::TearDown();
  }
  std::string Ask(const std::string& line) {
    Terminal t(main_->RequestPort());
    if (!t.connected()) return {};
    t.Send(line + "\r\n");
    return t.ReadAll(30000ms);
  }

  TempDir other_;
  tConfig config_{dir_.path() + "/ServerConfig.ini"};
  EventLoop loop_;
  std::thread loop_thread_;
  std::unique_ptr<TfSrvMain> main_;
};

TEST_F(StoreServerTest, StoreServicesAreRoutedToTheRegistry) {
  EXPECT_EQ(Ask("CLERK" + S + "100" + S + "LIST"), UnknownReply("LIST") + "\r\n");
  EXPECT_EQ(Ask("TRSUM" + S + "1"),
            "STAT" + S + "Store number needed after TRSUM: TRSUM" + S + "1\r\n");
  EXPECT_EQ(Stores(), Lines{"100"});
}

TEST_F(StoreServerTest, ChangeOfDataPathWaitsForTheStoreRequestsThatRun) {
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::string> bad;
  std::mutex bad_mutex;
  std::vector<std::thread> terminals;
  const std::string folders[] = {dir_.path() + "/", other_.path() + "/"};
  for (int i = 0; i < kTerminals; ++i) {
    terminals.emplace_back([&] {
      while (!stop) {
        std::string reply = Ask("TABLE" + S + "100" + S + "ALL" + S + "0");
        bool from_a_folder = reply.find(S + folders[0] + "\r\n") != std::string::npos ||
                             reply.find(S + folders[1] + "\r\n") != std::string::npos;
        if (reply.find("STAT" + S + "OK" + S) == std::string::npos || !from_a_folder) {
          std::lock_guard lock(bad_mutex);
          bad.push_back(reply);
        }
        ++answered;
      }
    });
  }
  // The data path changes on this (the main) thread while the terminals keep asking.
  for (int change = 0; change < kPathChanges; ++change) {
    int before = answered;
    ASSERT_TRUE(WaitFor([&] { return answered > before + kTerminals; }, 60000ms));
    store_->SetDataPath(change % 2 == 0 ? other_.path() : dir_.path());
  }
  stop = true;
  for (std::thread& t : terminals) t.join();
  EXPECT_EQ(bad, Lines{});
  EXPECT_TRUE(FileExistsCi(other_ / "TABLE100.DBF"));
}

}  // namespace
}  // namespace kelvane
