#pragma once
// The two ports with a pool and a small stand-in dispatcher, as the main window wires them, on
// real loopback sockets with ephemeral ports; and a status-log sink that keeps every line.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/event_loop.h"
#include "server/net/listenerlist.h"
#include "server/net/netlog.h"
#include "server/net/requestframe.h"
#include "server/net/socket.h"
#include "server/net/tcpserver.h"
#include "support/terminal.h"

namespace kelvane {
namespace net_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps every status and verbose line for the test to look at.
class RecordingLog : public TNetLog {
 public:
  bool Verbose() const override { return true; }
  void WriteStatus(std::string_view source, std::string_view message) override {
    std::lock_guard lock(mutex_);
    status_.emplace_back(std::string(source) + ": " + std::string(message));
  }
  void LogVerbose(std::string_view source, std::string_view message) override {
    std::lock_guard lock(mutex_);
    verbose_.emplace_back(std::string(source) + ": " + std::string(message));
  }
  void ReportException(std::string_view source, std::exception_ptr) override { ++crashes; }
  std::vector<std::string> Status() {
    std::lock_guard lock(mutex_);
    return status_;
  }
  // Status lines that hold `part`.
  int StatusCount(const std::string& part) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(status_.begin(), status_.end(), [&](const auto& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  bool HasVerbose(const std::string& line) {
    std::lock_guard lock(mutex_);
    for (const auto& l : verbose_) {
      if (l == line) return true;
    }
    return false;
  }
  // True when some verbose line ends with `suffix` (worker names carry a running number).
  bool VerboseEndsWith(const std::string& suffix) {
    std::lock_guard lock(mutex_);
    for (const auto& l : verbose_) {
      if (l.size() >= suffix.size() &&
          l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    }
    return false;
  }
  std::atomic<int> crashes{0};

 private:
  std::mutex mutex_;
  std::vector<std::string> status_;
  std::vector<std::string> verbose_;
};

const std::string kSep = "\xA6";

// The two ports with a pool and a small stand-in dispatcher, as the main window wires them.
class NetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetNetLog(&log_);
    loop_thread_ = std::thread([this] { loop_.Run(); });
  }
  void TearDown() override {
    {
      std::lock_guard lock(gate_mutex_);
      released_all_ = true;
      gate_.notify_all();
    }
    requests_.reset();
    broadcasts_.reset();
    loop_.Quit();
    loop_thread_.join();
    pool_.reset();
    SetNetLog(nullptr);
  }

  void StartServers(TListenerSettings settings = {}) {
    pool_ = std::make_unique<TListenerList>(
        [this](TZrListenThread& w) { loop_.Call([&] { pool_->Remove(&w); }); },
        [this](TRxTx& c) { Dispatch(c); }, settings);
    requests_ = std::make_unique<TZrTCPServer>("Second");
    requests_->SetOnAccept(
        [this](int s, const sockaddr_in& peer) { return pool_->Handover(s, peer, false); });
    requests_->SetActive(true);
    broadcasts_ = std::make_unique<TZrTCPServer>("Server");
    broadcasts_->SetOnAccept(
        [this](int s, const sockaddr_in& peer) { return pool_->Handover(s, peer, true); });
    broadcasts_->SetActive(true);
  }

  // Answers a few made-up services so the tests can see the layer's framing and threads.
  void Dispatch(TRxTx& c) {
    c.BeginRequest();
    const std::string cmd = c.GetParam(1);
    if (cmd == "NOW") {
      c.AddReply("TIME" + kSep + "12:00:00");
    } else if (cmd == "MULTI") {
      c.AddReply("DATA");
      c.AddReply(kSep + "DATA");
    } else if (cmd == "NONE") {
      // no reply lines
    } else if (cmd == "LINES") {  // echoes the data lines of a block
      for (std::string line = c.NextLine(); !line.empty(); line = c.NextLine()) c.AddReply(line);
      c.ReplyOK();
    } else if (cmd == "BIG") {
      c.AddReply(std::string(10000, 'x'));
      c.AddReply(std::string(5000, 'y'));
    } else if (cmd == "MANY") {
      for (const std::string& line : ManyLines()) c.AddReply(line);
    } else if (cmd == "SHARED") {  // lines shared with other replies, then one of its own
      c.AddSharedReply(std::make_shared<const std::vector<std::string>>(ManyLines()));
      c.AddReply("OWN");
    } else if (cmd == "SHAREDONE") {  // one shared line and nothing else: a bare line
      c.AddSharedReply(std::make_shared<const std::vector<std::string>>(1, "ALONE"));
    } else if (cmd == "PROGRESS") {
      c.SendProgress("half way");
      c.AddReply("DONE");
    } else if (cmd == "HUGE") {  // more than the socket buffers of both ends hold
      for (int i = 0; i < 2048; ++i) c.AddReply(std::string(4096, 'h'));
    } else if (cmd == "WAIT") {  // until the next Release
      std::unique_lock lock(gate_mutex_);
      const int release = releases_;
      ++waiting_;
      gate_.notify_all();
      gate_.wait(lock, [&] { return releases_ > release || released_all_; });
      c.AddReply("RELEASED");
    } else if (cmd == "STOPPED") {  // the main loop ended under the request
      throw EEventLoopStopped();
    } else if (cmd == "THROW") {
      c.AddReply("never sent");
      throw std::runtime_error("handler failed");
    } else {
      c.ReplyUnknown(cmd);
    }
    c.SendReply();
  }

  void WaitUntilWaiting(int n) {
    std::unique_lock lock(gate_mutex_);
    ASSERT_TRUE(gate_.wait_for(lock, 5s, [&] { return waiting_ >= n; }));
  }
  // Lets every WAIT now waiting go on.
  void Release() {
    std::lock_guard lock(gate_mutex_);
    ++releases_;
    gate_.notify_all();
  }

  // Lines of every length around the send piece (and empty ones), more than one gather holds;
  // more lines than a worker keeps once the connection is served.
  static std::vector<std::string> ManyLines() {
    std::vector<std::string> lines;
    for (int i = 0; i < 5000; ++i) {
      lines.emplace_back(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26));
    }
    lines[1500] = std::string(9000, 'L');
    lines[1501] = std::string(4094, 'M');
    return lines;
  }

  std::string Ask(const std::string& bytes) {
    Terminal t(requests_->BoundPort());
    EXPECT_TRUE(t.connected());
    t.Send(bytes);
    return t.ReadAll();
  }

  RecordingLog log_;
  EventLoop loop_;
  std::thread loop_thread_;
  std::unique_ptr<TListenerList> pool_;
  std::unique_ptr<TZrTCPServer> requests_;
  std::unique_ptr<TZrTCPServer> broadcasts_;
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  int waiting_ = 0;  // WAIT requests begun
  int releases_ = 0;
  bool released_all_ = false;
};

}  // namespace net_test
}  // namespace kelvane
