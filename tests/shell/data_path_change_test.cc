// The operator's change of data path on a running server: refused while a terminal is connected,
// otherwise the new folder is set and reindexed (its pre-load stores included) while store
// requests keep running, and the program is asked to end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "data/srvdm.h"
#include "dbf/aliaslist.h"
#include "platform/event_loop.h"
#include "platform/filenames.h"
#include "platform/inifile.h"
#include "server/debug_config.h"
#include "server/srvmain.h"
#include "server/status_log.h"
#include "shell/application.h"
#include "shell/data_path.h"
#include "shell/set_data_path.h"
#include "store/tdstore.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/terminal.h"

namespace kelvane {
namespace {

using Lines = std::vector<std::string>;
const std::string S = "\xA6";

class DataPathChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDemoDataFolder(old_.path());
    MakeDemoDataFolder(new_.path());
    std::ofstream(new_ / "PreLoad.txt") << "205\r\n";
    StatusLog::Instance().SetDataPath(old_.path());
    loop_thread_ = std::thread([this] { loop_.Run(); });
    TfSrvMainSettings settings;
    settings.request_port = 0;
    settings.broadcast_port = 0;
    settings.resolve_client_ip = false;
    data_path_ = old_.path();
    loop_.Call([&] {  // the modules belong to the main thread
      main_ = std::make_unique<TfSrvMain>(loop_, config_, settings);
      dm_ = std::make_unique<TSrvDM>();
      store_ = std::make_unique<TDStore>(*dm_);
      modules_ = std::make_unique<DataPathModules>(DataPathModules{*main_, *dm_, *store_, {}});
      SetDataPath(*modules_, data_path_, data_path_);
      main_->GoOnline();
    });
  }
  void TearDown() override {
    loop_.Call([&] {
      main_->BeginShutdown();
      main_->GoOffline();
    });
    loop_.Quit();
    loop_thread_.join();
    main_.reset();
    store_.reset();
    dm_.reset();
    StatusLog::Instance().Close();
    StatusLog::Instance().SetDataPath("");
  }
  DataPathChange Change(const std::string& folder, bool capture_messages = true) {
    DataPathChangeContext context{
        *modules_, config_dir_.path(), data_path_, {}, [this] { ++quit_; }};
    if (capture_messages) {
      context.message_box = [this](const std::string& text, const std::string& title) {
        messages_.push_back(title + ": " + text);
      };
    }
    return loop_.Call([&] { return ChangeDataPath(context, folder); });
  }
  std::string AliasPosPath() {
    IniFile ini;
    ini.Load(ResolveName(config_dir_.path(), kAliasFileName));
    return ini.ReadString("Alias", "POSPATH", "");
  }

  TempDir old_, new_, config_dir_;
  tConfig config_{config_dir_.path() + "/ServerConfig.ini"};
  EventLoop loop_;
  std::thread loop_thread_;
  std::unique_ptr<TfSrvMain> main_;
  std::unique_ptr<TSrvDM> dm_;
  std::unique_ptr<TDStore> store_;
  std::unique_ptr<DataPathModules> modules_;
  std::string data_path_;
  Lines messages_;
  int quit_ = 0;
};

TEST_F(DataPathChangeTest, RefusedWhileATerminalIsConnectedAndForNoNewFolder) {
  {
    Terminal broadcast(main_->BroadcastPort());
    ASSERT_TRUE(broadcast.connected());
    ASSERT_TRUE(WaitFor([&] { return main_->Pool().BusyCount() >= 1; }));
    EXPECT_EQ(Change(new_.path()), DataPathChange::kRefused);
  }
  EXPECT_EQ(messages_,
            Lines{"Sorry: You cannot change the data path while clients are connected."});
  ASSERT_TRUE(WaitFor([&] { return main_->Pool().BusyCount() == 0; }));
  EXPECT_EQ(Change(old_.path() + "/"), DataPathChange::kUnchanged);
  TempDir empty;
  EXPECT_EQ(Change(empty.path()), DataPathChange::kInvalid);
  EXPECT_EQ(main_->StatusPanel0(), "Server: ONLINE");
  EXPECT_EQ(data_path_, old_.path());
  EXPECT_EQ(AliasPosPath(), "");
  EXPECT_EQ(quit_, 0);
}

TEST_F(DataPathChangeTest, NewFolderIsSetAndReindexedWhileStoreRequestsRunThenTheProgramEnds) {
  // Store requests keep coming (on workers, without a connection of their own) during the change.
  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, failed{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (!stop) {
        TRxTx rx("w", false);
        rx.SetRequestLines({"TABLE" + S + "100" + S + "ALL" + S + "0"});
        rx.BeginRequest();
        bool ok = false;
        store_->Serve(rx, [&](TAStore& s, TRxTx&) {
          auto hold = s.Lock(StoreLockKind::kStore);
          s.OpenTable();
          ok = s.tTable.RecordCount() == 0;
          s.tTable.Close();
        });
        ++(ok ? served : failed);
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return served > 4; }, 60000ms));

  // The operator's messages go to the status log and standard error until a console exists.
  std::string err_file = old_ / "stderr.txt";
  std::fflush(stderr);
  int saved = ::dup(2);
  int file = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(file, 2);
  DataPathChange result = Change(new_.path(), false);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  int before = served;
  ASSERT_TRUE(WaitFor([&] { return served > before + 4; }, 60000ms));
  stop = true;
  for (std::thread& t : workers) t.join();

  EXPECT_EQ(result, DataPathChange::kRestart);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(quit_, 1);
  EXPECT_EQ(data_path_, new_.path());
  EXPECT_EQ(AliasPosPath(), new_.path());
  EXPECT_EQ(main_->StatusPanel0(), "Server: OFFLINE");
  const std::string restart = "POS: POS Server will now shutdown. Please restart manually";
  EXPECT_NE(ReadFileText(err_file).find(restart), std::string::npos);
  EXPECT_NE(ReadFileText(StatusLog::Instance().FileName()).find(restart), std::string::npos);

  Lines display = loop_.Call([&] { return main_->ReplyDisplay(); });
  std::erase_if(display, [](const std::string& l) { return l.rfind('+', 0) == 0; });
  // In this order, other lines between them.
  const Lines expected = {"Set Data Path: " + new_.path(),
                          "Reindex Store : 205",  // pre-loaded from the new folder
                          "Start Reindex",
                          "Reindex Store : 205",
                          "End Reindex",
                          " ",
                          "* * * All Done * * *"};
  auto next = display.begin();
  for (const std::string& line : expected) {
    next = std::find(next, display.end(), line);
    ASSERT_NE(next, display.end()) << line;
    ++next;
  }
  EXPECT_EQ(display.back(), "* * * All Done * * *");
  // The store the requests use now lives in the new folder.
  EXPECT_TRUE(FileExistsCi(new_ / "TABLE100.DBF"));
  EXPECT_TRUE(FileExistsCi(new_ / "TABLE205.DBF"));
}

TEST_F(DataPathChangeTest, StoreRequestsWaitWhileTheDataPathIsSet) {
  // A store request is running when the operator changes the data path.
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread running([&] {
    TRxTx rx("w", false);
    rx.SetRequestLines({"TABLE" + S + "100" + S + "ALL" + S + "0"});
    rx.BeginRequest();
    store_->Serve(rx, [&](TAStore&, TRxTx&) {
      inside.set_value();
      released.wait();
    });
  });
  inside.get_future().wait();
  auto change = std::async(std::launch::async, [&] { return Change(new_.path()); });
  ASSERT_TRUE(WaitFor([&] {
    Lines d = main_->ReplyDisplay();
    return std::find(d.begin(), d.end(), "Set Data Path: " + new_.path()) != d.end();
  }));
  // Nothing of the new folder is set while the request runs (the general module's working
  // dataset, which a store load borrows, included), and a request that comes now waits.
  EXPECT_FALSE(WaitFor([&] { return dm_->DataPath() != old_.path(); }, 300ms));
  std::atomic<bool> served{false};
  std::string folder;
  std::thread waiting([&] {
    TRxTx rx("w", false);
    rx.SetRequestLines({"TABLE" + S + "100" + S + "ALL" + S + "0"});
    rx.BeginRequest();
    store_->Serve(rx, [&](TAStore& s, TRxTx&) {
      folder = s.tTable.Folder();
      served = true;
    });
  });
  EXPECT_FALSE(WaitFor([&] { return served.load(); }, 300ms));

  release.set_value();
  running.join();
  EXPECT_EQ(change.get(), DataPathChange::kRestart);
  waiting.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(folder, new_.path() + "/");  // the store of the new folder
}

}  // namespace
}  // namespace kelvane
