#include "shell/server_ini.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

TEST(TServerIni, DefaultsFromFileWithoutSections) {
  TempDir dir;
  std::ofstream(dir.path() + "/Server.Ini") << "[Other]\nX=1\n";
  TServerIni ini(dir.path() + "/Server.Ini");
  EXPECT_FALSE(ini.ReadBoolSetting(kBeepInJournal));
  EXPECT_EQ(ini.ReadIntSetting(kJournalWidth), 320);
  EXPECT_TRUE(ini.ReadBoolSetting(kResolveClientIP));
  EXPECT_TRUE(ini.ReadBoolSetting(kSaveJournals));
  EXPECT_EQ(ini.ReadIntSetting(kJournalSavePeriod), 1);
  EXPECT_EQ(ini.ReadTextSetting(kClerkWav), "");
  EXPECT_FALSE(ini.ReadBoolSetting(kLocalUpdates));
  EXPECT_FALSE(ini.ReadBoolSetting(kCountdownContinue));
  EXPECT_FALSE(ini.ReadBoolSetting(kVerboseLogging));
  EXPECT_TRUE(ini.ReadBool("UI", "Autohide", true));
  EXPECT_TRUE(ini.ReadBool("UI", "ConfirmQuit", true));
  EXPECT_EQ(ini.ReadIntSetting(8), 0);  // unused number
}

TEST(TServerIni, WritesThroughAndSeesChangesOnDisk) {
  TempDir dir;
  std::string file = dir.path() + "/Server.Ini";
  TServerIni ini(file);
  ini.WriteBoolSetting(kVerboseLogging, true);
  ini.WriteIntSetting(kJournalWidth, 400);
  EXPECT_EQ(ReadFileText(file), "[Debug]\r\nVerboseLogging=1\r\n[UI]\r\nJournalWidth=400\r\n");
  // Another program (or an operator's editor) changes the file: the next read sees it.
  std::ofstream(file) << "[debug]\r\nverboselogging=0\r\n[UI]\r\nJournalWidth=250\r\n"
                      << "; padding so the size differs\r\n";
  EXPECT_FALSE(ini.ReadBoolSetting(kVerboseLogging));
  EXPECT_EQ(ini.ReadIntSetting(kJournalWidth), 250);
}

TEST(TServerIni, FileAppearingOrGoingLaterIsSeen) {
  TempDir dir;
  TServerIni ini(dir.path() + "/Server.Ini");
  EXPECT_FALSE(ini.ReadBoolSetting(kVerboseLogging));  // missing: defaults
  EXPECT_FALSE(ini.ReadBoolSetting(kVerboseLogging));
  // Made later by another program, in another letter case.
  std::ofstream(dir.path() + "/SERVER.INI") << "[Debug]\r\nVerboseLogging=1\r\n";
  EXPECT_TRUE(ini.ReadBoolSetting(kVerboseLogging));
  std::remove((dir.path() + "/SERVER.INI").c_str());
  EXPECT_FALSE(ini.ReadBoolSetting(kVerboseLogging));
}

// A watched settings file on a running loop: reads come from the snapshot, renewed by the
// folder's change notices.
class WatchedServerIni : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ini_.Watch(loop_));
    ini_.SetReloadHook([this] {
      std::lock_guard lock(mu_);
      ++reloads_;
      cv_.notify_all();
    });
    thread_ = std::thread([this] { loop_.Run(); });
  }
  void TearDown() override {
    if (!thread_.joinable()) return;
    loop_.Call([this] { ini_.Unwatch(); });
    loop_.Quit();
    thread_.join();
  }
  // Waits (bounded) until a reload has shown VerboseLogging as `want`.
  bool SeesVerbose(bool want) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return ini_.ReadBoolSetting(kVerboseLogging) == want; });
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() + "/" + name, std::ios::binary) << text;
  }

  TempDir dir_;
  TServerIni ini_{dir_.path() + "/Server.Ini"};
  EventLoop loop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int reloads_ = 0;
};

TEST_F(WatchedServerIni, EditsOnDiskAreSeenOnceTheNoticeArrives) {
  EXPECT_FALSE(ini_.ReadBoolSetting(kVerboseLogging));  // missing: defaults
  // Made by another program in another letter case, rewritten in place, replaced through a
  // rename (as editors and Samba clients do), removed.
  Write("SERVER.INI", "[Debug]\r\nVerboseLogging=1\r\n");
  EXPECT_TRUE(SeesVerbose(true));
  Write("SERVER.INI", "[Debug]\r\nVerboseLogging=0\r\n");
  EXPECT_TRUE(SeesVerbose(false));
  Write("new.tmp", "[debug]\r\nverboselogging=1\r\n");
  ASSERT_EQ(std::rename((dir_.path() + "/new.tmp").c_str(), (dir_.path() + "/SERVER.INI").c_str()),
            0);
  EXPECT_TRUE(SeesVerbose(true));
  std::remove((dir_.path() + "/SERVER.INI").c_str());
  EXPECT_TRUE(SeesVerbose(false));
}

TEST_F(WatchedServerIni, ReadsComeFromTheSnapshotAndOwnWritesAtOnce) {
  Write("Server.Ini", "[Debug]\r\nVerboseLogging=1\r\n");
  ASSERT_TRUE(SeesVerbose(true));
  // The loop is held: the change below is on disk but its notice not yet handled, so reads go
  // on with the snapshot (they do not look at the file).
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  loop_.Post([&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  Write("Server.Ini", "[Debug]\r\nVerboseLogging=0\r\n[UI]\r\nJournalWidth=250\r\n");
  EXPECT_TRUE(ini_.ReadBoolSetting(kVerboseLogging));
  EXPECT_EQ(ini_.ReadIntSetting(kJournalWidth), 320);
  // A write through the object is seen by every reader at once, and goes to the file with what
  // the file held (the write looks at it first).
  std::thread other([&] { ini_.WriteIntSetting(kJournalSavePeriod, 7); });
  other.join();
  EXPECT_EQ(ini_.ReadIntSetting(kJournalSavePeriod), 7);
  EXPECT_EQ(ini_.ReadIntSetting(kJournalWidth), 250);
  EXPECT_FALSE(ini_.ReadBoolSetting(kVerboseLogging));
  release.set_value();
  EXPECT_EQ(ReadFileText(dir_.path() + "/Server.Ini"),
            "[Debug]\r\nVerboseLogging=0\r\n[UI]\r\nJournalWidth=250\r\nJournalSavePeriod=7\r\n");
}

TEST(TServerIni, NetSettingsOutOfRangeAreBroughtIntoRangeAndSaid) {
  TempDir dir;
  std::ofstream(dir.path() + "/Server.Ini")
      << "[Net]\r\nRequestTimeoutMs=0\r\nMaxWorkers=0\r\nSendTimeoutMs=-5\r\n"
      << "MaxBroadcastClients=100000\r\nMaxRequestBytes=10\r\nRequestPort=70000\r\n"
      << "BroadcastPort=0\r\nMaxBroadcastQueueBytes=2097152\r\n";
  TServerIni ini(dir.path() + "/Server.Ini");
  std::vector<std::string> said;
  const NetSettings net = ReadNetSettings(ini, [&](const std::string& m) { said.push_back(m); });
  EXPECT_EQ(net.request_timeout_ms, 100);
  EXPECT_EQ(net.max_workers, 1);
  EXPECT_EQ(net.send_timeout_ms, 100);
  EXPECT_EQ(net.max_broadcast_clients, 4096);
  EXPECT_EQ(net.max_request_bytes, 4096);
  EXPECT_EQ(net.request_port, 65535);
  EXPECT_EQ(net.broadcast_port, 0);                   // any free port: in range
  EXPECT_EQ(net.max_broadcast_queue_bytes, 2097152);  // in range: as written
  EXPECT_EQ(said, (std::vector<std::string>{
                      "Net/RequestPort=70000 is outside 0..65535: using 65535",
                      "Net/RequestTimeoutMs=0 is outside 100..600000: using 100",
                      "Net/SendTimeoutMs=-5 is outside 100..600000: using 100",
                      "Net/MaxWorkers=0 is outside 1..4096: using 1",
                      "Net/MaxBroadcastClients=100000 is outside 1..4096: using 4096",
                      "Net/MaxRequestBytes=10 is outside 4096..1073741824: using 4096",
                  }));
  // Without the section: the defaults, nothing said.
  TServerIni empty(dir.path() + "/Other.Ini");
  said.clear();
  const NetSettings def = ReadNetSettings(empty, [&](const std::string& m) { said.push_back(m); });
  EXPECT_EQ(def.request_timeout_ms, 2000);
  EXPECT_EQ(def.send_timeout_ms, 10000);
  EXPECT_EQ(def.max_workers, 512);
  EXPECT_EQ(def.max_broadcast_clients, 512);
  EXPECT_TRUE(said.empty());
}

TEST(TServerIni, KeywordsStoredWithCrLfMarks) {
  TempDir dir;
  TServerIni ini(dir.path() + "/Server.Ini");
  ini.SetKeywords({"VOID", "REFUND"});
  EXPECT_EQ(ini.ReadString("UI", "JournalKeywords", ""), "VOIDCR/LFREFUNDCR/LF");
  EXPECT_EQ(ini.Keywords(), (std::vector<std::string>{"VOID", "REFUND"}));
  ini.SetKeywords({});
  EXPECT_TRUE(ini.Keywords().empty());
}

TEST(PreloadList, ReadsAnyCaseAndWritesCrLf) {
  TempDir dir;
  std::ofstream(dir.path() + "/preload.TXT") << "100\n 200 \r\n\n";
  EXPECT_EQ(ReadPreloadList(dir.path()), (std::vector<std::string>{"100", "200"}));
  ASSERT_TRUE(WritePreloadList(dir.path(), {"007", "100"}));
  EXPECT_EQ(ReadFileText(dir.path() + "/preload.TXT"), "007\r\n100\r\n");
}

}  // namespace
}  // namespace kelvane
