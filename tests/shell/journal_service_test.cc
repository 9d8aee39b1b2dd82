// The JOURNAL service on real loopback ports, with the main window's connected-clients list
// feeding the journals as in the program.

#include "shell/journal_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "server/crash_report.h"
#include "server/srvmain.h"
#include "server/status_log.h"
#include "shell/journal_list.h"
#include "shell/server_ini.h"
#include "support/temp_dir.h"
#include "support/terminal.h"

namespace kelvane {
namespace {

// Runs a server on loopback and checks the exact reply to each JOURNAL request. A connection on
// the broadcast port registers a journal for its address through the client events, and closing it
// unregisters that journal. Requests go over separate short connections to the request port, where
// NetJournal works on the same journal list and settings. A test therefore has to keep its
// broadcast terminal open, and wait for the client count to change, before it relies on a journal.
const std::string kS = "\xA6";

// The reply lines without the envelope and without the closing "STAT¦OK¦<ms>" (kept as "OK").
std::string Body(const std::string& reply) {
  std::string body = reply.rfind("B" + kS, 0) == 0 ? reply.substr(reply.find("\r\n") + 2) : reply;
  // Searches from the end, so that only the closing status is cut. The milliseconds after it
  // differ from run to run: "X", CRLF, "STAT¦OK¦12" becomes "X", CRLF, "OK".
  size_t ok = body.rfind("STAT" + kS + "OK" + kS);
  if (ok != std::string::npos) body = body.substr(0, ok) + "OK";
  return body;
}

class JournalService : public ::testing::Test {
 protected:
  void SetUp() override {
    StatusLog::Instance().SetDataPath(data_.path());
    CrashReport::SetFolder(data_.path());
    InstallStatusNetLog();
    // The loop needs its own thread because the test's thread blocks while it reads replies.
    loop_thread_ = std::thread([this] { loop_.Run(); });
    TfSrvMainSettings settings;
    // Port 0 lets the system pick free ports; the tests read them back through RequestPort and
    // BroadcastPort.
    settings.request_port = 0;
    settings.broadcast_port = 0;
    settings.resolve_client_ip = false;
    main_ = std::make_unique<TfSrvMain>(loop_, config_, settings);
    TJournalList::Hooks hooks;
    hooks.resolve_name = [](const std::string& address) { return "Till " + address; };
    journals_ = std::make_unique<TJournalList>(data_.path(), ini_, hooks);
    // These callbacks and the service use journals_ through the fixture, so the list is made
    // before GoOnline and released after main_.
    main_->SetClientEvents(
        {[this](int key, const std::string& a) { journals_->Register(key, a); },
         [this](int key) { journals_->Unregister(key); }});
    main_->RegisterService("JOURNAL",
                           [this](TRxTx& rx) { NetJournal(rx, loop_, *journals_, ini_); });
    main_->GoOnline();
  }
  void TearDown() override {
    main_->BeginShutdown();
    main_->GoOffline();
    loop_.Quit();
    // A std::thread destroyed while still joinable ends the process, so the loop is told to quit
    // and joined here.
    loop_thread_.join();
    main_.reset();
    journals_.reset();
    StatusLog::Instance().Close();
    StatusLog::Instance().SetDataPath("");
  }
  std::string Ask(const std::string& line) {
    Terminal t(main_->RequestPort());
    // EXPECT and not ASSERT, as a fatal gtest assertion needs a function that returns void.
    EXPECT_TRUE(t.connected());
    t.Send(line + "\r\n");
    return t.ReadAll();
  }
  size_t Clients() {
    // Counted inside a loop call, so the test's thread does not read the list while the loop
    // changes it.
    return loop_.Call([&] { return journals_->Addresses().size(); });
  }

  // Declared first because the members below build their paths from it.
  TempDir data_;
  tConfig config_{data_ / "ServerConfig.ini"};
  TServerIni ini_{data_ / "Server.Ini"};
  EventLoop loop_;
  std::thread loop_thread_;
  std::unique_ptr<TfSrvMain> main_;
  std::unique_ptr<TJournalList> journals_;
};

TEST_F(JournalService, RepliesOfEverySubCommand) {
  ini_.SetKeywords({"VOID", "NO SALE", "say \"hi\""});
  // Without a broadcast connection a terminal's lines go nowhere.
  EXPECT_EQ(Body(Ask("JOURNAL" + kS + "ADD" + kS + "lost")), "OK");

  Terminal broadcast(main_->BroadcastPort());
  ASSERT_TRUE(WaitFor([&] { return Clients() == 1; }));
  EXPECT_EQ(Body(Ask("JOURNAL" + kS + "clients")),
            "127.0.0.1\r\nVOID,\"NO SALE\",\"say \"\"hi\"\"\"\r\nOK");
  // One ADD carries three fields: the first splits into two lines at #13#10, the one starting with
  // 0xFF becomes a clerk message, and the last is a plain line.
  EXPECT_EQ(Body(Ask("JOURNAL" + kS + "Add" + kS + "Sale 12#13#10Total 5.00" + kS +
                     "\xFFManager please" + kS + "Table 4 ready")),
            "OK");
  EXPECT_EQ(Body(Ask("JOURNAL" + kS + "GET" + kS + "127.0.0.1")),
            "Sale 12\r\nTotal 5.00\r\nTable 4 ready\r\nOK");
  // An address without a journal gets the clerk messages.
  std::string clerk = Body(Ask("JOURNAL" + kS + "GET" + kS + "10.0.0.99"));
  // Only the start is compared, since no clock hook is set and the time after the name is the real
  // one.
  EXPECT_EQ(clerk.rfind("Till 127.0.0.1 ", 0), 0u) << clerk;
  EXPECT_NE(clerk.find("\xFFManager please\r\nOK"), std::string::npos) << clerk;
  // An unknown sub-command still gets the closing status, with no lines before it.
  EXPECT_EQ(Body(Ask("JOURNAL" + kS + "SOMETHING")), "OK");

  // DisableJournals: lines are dropped, the reply is the same.
  ini_.WriteBoolSetting(kDisableJournals, true);
  EXPECT_EQ(Body(Ask("JOURNAL" + kS + "ADD" + kS + "dropped")), "OK");
  EXPECT_EQ(Body(Ask("JOURNAL" + kS + "GET" + kS + "127.0.0.1")),
            "Sale 12\r\nTotal 5.00\r\nTable 4 ready\r\nOK");

  // Without field 2 (or GET without its address) the terminal gets no reply.
  EXPECT_EQ(Ask("JOURNAL"), "");
  EXPECT_EQ(Ask("JOURNAL" + kS + "GET"), "");

  broadcast.Close();
  EXPECT_TRUE(WaitFor([&] { return Clients() == 0; }));
  // With no terminal connected the address line is empty but still sent, so the keywords stay on
  // the second line.
  EXPECT_EQ(Body(Ask("JOURNAL" + kS + "CLIENTS")), "\r\nVOID,\"NO SALE\",\"say \"\"hi\"\"\"\r\nOK");
}

}  // namespace
}  // namespace kelvane
