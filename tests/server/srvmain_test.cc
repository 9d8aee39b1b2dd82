// The main window's dispatcher and services on real loopback ports.

#include "server/srvmain.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/version.h"
#include "server/crash_report.h"
#include "server/status_log.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/terminal.h"

namespace kelvane {
namespace {

const std::string kSep = "\xA6";

class SrvMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StatusLog::Instance().SetDataPath(data_.path());
    CrashReport::SetFolder(data_.path());
    InstallStatusNetLog();
    loop_thread_ = std::thread([this] { loop_.Run(); });
    TfSrvMainSettings settings;
    settings.request_port = 0;
    settings.broadcast_port = 0;
    settings.resolve_client_ip = false;
    main_ = std::make_unique<TfSrvMain>(loop_, config_, settings);
    // An engine error as it comes: the file named by its path.
    main_->RegisterService("MISSING", [this](TRxTx& rx) {
      rx.AddReply("DATA" + kSep + data_.path() + "/x");
      rx.AddReply("STAT" + kSep + data_.path() + "/Trsum1.dbf: No such file or directory, " +
                  data_.path() + "/B.NTX");
    });
    main_->RegisterService("BOOM", [](TRxTx& rx) {
      rx.AddReply("never sent");
      throw std::runtime_error("handler failed");
    });
    main_->GoOnline();
  }
  void TearDown() override {
    StatusLog::Instance().SetVerboseQuery(nullptr);
    main_->BeginShutdown();
    main_->GoOffline();
    loop_.Quit();
    loop_thread_.join();
    main_.reset();
    StatusLog::Instance().Close();
    StatusLog::Instance().SetDataPath("");
  }
  std::string Ask(const std::string& line) {
    Terminal t(main_->RequestPort());
    EXPECT_TRUE(t.connected());
    t.Send(line + "\r\n");
    return t.ReadAll();
  }
  std::string Log() { return ReadFileText(StatusLog::Instance().FileName()); }

  TempDir data_;
  tConfig config_{data_.path() + "/ServerConfig.ini"};
  EventLoop loop_;
  std::thread loop_thread_;
  std::unique_ptr<TfSrvMain> main_;
};

TEST_F(SrvMainTest, AnswersItsOwnServicesAndUnknownCommands) {
  const std::string vers = "VERS" + kSep + ServerVersion() + "\r\n";
  struct Case {
    std::string request;
    std::string reply_start;  // the reply up to the variable part
    std::string reply_end;
  } cases[] = {
      {"clerk" + kSep + "100", "STAT" + kSep + "Unknown Command - \"clerk\"\r\n", ""},
      {"VERS" + kSep + "15.05.06", "B" + kSep,
       vers + "STAT" + kSep + "POSClient version needs to be at least 15.05.07\r\n"},
      {"VERS" + kSep + "15.05.07", "B" + kSep, vers + "STAT" + kSep + "OK" + kSep},
      {"VERS", "B" + kSep, vers + "STAT" + kSep + "POSClient version number not known\r\n"},
      {"VERS" + kSep + "9.0", "B" + kSep, vers + "STAT" + kSep + "OK" + kSep},
      {"NOW", "B" + kSep, "STAT" + kSep + "OK" + kSep},
      {"NAME", "B" + kSep, "STAT" + kSep + "OK" + kSep},
  };
  for (const Case& c : cases) {
    std::string reply = Ask(c.request);
    EXPECT_EQ(reply.rfind(c.reply_start, 0), 0u) << c.request << " -> " << reply;
    EXPECT_NE(reply.find(c.reply_end), std::string::npos) << c.request << " -> " << reply;
  }
  std::string now = Ask("NOW");
  EXPECT_NE(now.find("TIME" + kSep), std::string::npos);
  EXPECT_NE(now.find("DATE" + kSep), std::string::npos);
}

TEST_F(SrvMainTest, ErrorLinesNameFilesWithoutTheDataFolder) {
  const std::string raw = Ask("MISSING");
  EXPECT_NE(raw.find("STAT" + kSep + data_.path() + "/Trsum1.dbf"), std::string::npos);
  for (const std::string& folder : {data_.path(), data_.path() + "/"}) {
    main_->SetDataFolder(folder);
    const std::string reply = Ask("MISSING");
    // Only the status line is changed.
    EXPECT_NE(reply.find("DATA" + kSep + data_.path() + "/x\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("STAT" + kSep + "Trsum1.dbf: No such file or directory, B.NTX\r\n"),
              std::string::npos)
        << reply;
  }
}

TEST_F(SrvMainTest, AFirstLineOfTooManyFieldsIsAnsweredWithItsError) {
  EXPECT_EQ(Ask("NOW" + std::string(100000, '\xA6')),
            "STAT" + kSep + "Line has more than 4096 fields\r\n");
  EXPECT_EQ(Ask("NOW").rfind("B" + kSep, 0), 0u);
}

TEST_F(SrvMainTest, HelpAnswersTheGeneralScreenInABlock) {
  std::string reply = Ask("HELP");
  ASSERT_EQ(reply.rfind("B" + kSep, 0), 0u) << reply;
  std::string body = reply.substr(reply.find("\r\n") + 2);
  EXPECT_EQ(body.rfind("TEXT\r\n\r\nAvailable Commands\r\n", 0), 0u);
  EXPECT_NE(body.find("\r\n" + kSep + "TEXT\r\nSTAT" + kSep + "OK" + kSep), std::string::npos);
  EXPECT_EQ(std::to_string(body.size()), reply.substr(2, reply.find(kSep, 2) - 2));
}

TEST_F(SrvMainTest, HandlerExceptionClosesWithoutReplyAndIsLogged) {
  EXPECT_EQ(Ask("BOOM"), "");
  EXPECT_NE(Log().find(" handler failed\r\n"), std::string::npos);
  EXPECT_NE(Log().find("handler failed - crash report "), std::string::npos);
  // The worker stays in service.
  EXPECT_EQ(Ask("NOW").rfind("B" + kSep, 0), 0u);
}

TEST_F(SrvMainTest, DebugModeLogsRequestsButNeverPrintJobs) {
  config_.SetDebugEnabled(true);
  Ask("NOW");
  Ask("PRINT" + kSep + "secret job");
  config_.SetDebugEnabled(false);
  std::string log = Log();
  EXPECT_NE(log.find("RX:======= NOW\r\n"), std::string::npos);
  EXPECT_NE(log.find("TX:======= TIME" + kSep), std::string::npos);
  EXPECT_EQ(log.find("PRINT"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(SrvMainTest, BroadcastReachesTerminalsAndDisconnectRemovesThem) {
  Terminal listener(main_->BroadcastPort());
  ASSERT_TRUE(listener.connected());
  auto clients = [&] { return loop_.Call([&] { return main_->ConnectedClients().size(); }); };
  ASSERT_TRUE(WaitFor([&] { return clients() == 1; }));
  EXPECT_EQ(main_->StatusPanel0(), "Server: ONLINE");
  EXPECT_EQ(main_->StatusPanel1(), "Connections: 1 / 1");
  EXPECT_EQ(loop_.Call([&] { return main_->ConnectedClientNames(); }).at(0), "Unknown - 127.0.0.1");
  main_->Broadcast("PRINT" + kSep + "KP1");
  main_->Broadcast("STORE" + kSep + "100" + kSep + "PLU_MANY");
  const std::string expected =
      "PRINT" + kSep + "KP1\r\nSTORE" + kSep + "100" + kSep + "PLU_MANY\r\n";
  EXPECT_EQ(listener.ReadBytes(expected.size()), expected);
  listener.Close();
  EXPECT_TRUE(WaitFor([&] { return clients() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return main_->Pool().Count() == 0; }));
  EXPECT_EQ(loop_.Call([&] { return main_->ConnectedClientNames(); }).size(), 0u);
}

// A terminal that connects to the broadcast port and hangs up at once: its worker ends and is
// freed while the registration of the terminal still waits to run on the main loop. The
// broadcast port's accept thread is held up right after the handover (a slow status log, as
// any disk may be), the worker's disconnect is handled meanwhile, and a request on the other
// port lets the pool free the ended worker before the registration runs.
TEST_F(SrvMainTest, TerminalGoneBeforeItsRegistrationIsNeverListed) {
  std::atomic<bool> slow{true};
  std::atomic<bool> disconnect_seen{false};
  StatusLog::Instance().SetVerboseQuery([&] {
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (slow && std::string_view(name) == "Server") std::this_thread::sleep_for(300ms);
    if (slow && loop_.IsLoopThread()) disconnect_seen = true;  // "... disconnected"
    return false;
  });
  {
    Terminal gone(main_->BroadcastPort());
    ASSERT_TRUE(gone.connected());
  }
  ASSERT_TRUE(WaitFor([&] { return disconnect_seen.load(); }));
  // The ended worker is freed by the next handover of either port.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Ask("NOW").rfind("B" + kSep, 0), 0u);
  }
  slow = false;
  // A terminal that stays is registered after the one that went (same accept thread, same
  // loop): once it is listed, the other's registration has run.
  Terminal stays(main_->BroadcastPort());
  ASSERT_TRUE(stays.connected());
  auto clients = [&] { return loop_.Call([&] { return main_->ConnectedClients().size(); }); };
  ASSERT_TRUE(WaitFor([&] { return clients() >= 1; }));
  EXPECT_EQ(clients(), 1u);
}

TEST_F(SrvMainTest, DisplaysFillOnlyWhileVisible) {
  Ask("NOW");
  EXPECT_TRUE(main_->RequestDisplay().empty());
  main_->SetDisplayVisible(true);
  Ask("NOW");
  EXPECT_EQ(main_->RequestDisplay(), std::vector<std::string>{"NOW"});
  ASSERT_EQ(main_->ReplyDisplay().size(), 3u);
  EXPECT_EQ(main_->ReplyDisplay()[0].rfind("TIME" + kSep, 0), 0u);
  main_->AddActivity("Reindexing");
  main_->AddActivity("+10%");
  EXPECT_EQ(main_->ReplyDisplay().back(), "+10%");
  EXPECT_EQ(main_->ReplyDisplay().size(), 4u);
}

TEST_F(SrvMainTest, RequestsAreAnsweredAndShownWhileTheMainLoopIsBusy) {
  // The operator console watches the displays while the main loop is held by a long task: the
  // workers neither wait for the loop nor leave the displays unfilled.
  main_->SetDisplayVisible(true);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loop_.Post([released] { released.wait(); });
  auto reply = std::async(std::launch::async, [&] { return Ask("NOW"); });
  const bool answered = reply.wait_for(10s) == std::future_status::ready;
  const std::vector<std::string> shown = main_->RequestDisplay();
  release.set_value();
  EXPECT_TRUE(answered);
  EXPECT_EQ(reply.get().rfind("B" + kSep, 0), 0u);
  EXPECT_EQ(shown, std::vector<std::string>{"NOW"});
  // The reply is shown right after it went out.
  EXPECT_TRUE(WaitFor([&] { return main_->ReplyDisplay().size() == 3u; }));
}

TEST(TIpResolver, NamesResolveInTheBackground) {
  std::atomic<int> refreshed{0};
  TIpResolver resolver(true, [&] { ++refreshed; });
  resolver.SetLookup([](const std::string& a) { return a == "10.0.0.7" ? "till-7" : a; });
  EXPECT_EQ(resolver.ResolveName("10.0.0.7"), "Unknown - 10.0.0.7");
  ASSERT_TRUE(WaitFor([&] { return refreshed > 0; }));
  EXPECT_EQ(resolver.ResolveName("10.0.0.7"), "till-7");
  TIpResolver plain(false, nullptr);
  plain.ResolveName("10.0.0.8");
  EXPECT_TRUE(WaitFor([&] { return plain.ResolveName("10.0.0.8") == "10.0.0.8"; }));
}

}  // namespace
}  // namespace kelvane
