// The running server (both ports, the worker pool and the dispatcher) under abuse on loopback:
// terminals that send one byte a second, terminals that connect and send nothing, terminals that
// send random bytes and hang up, terminals that ask for a large DBF READ and never read it,
// broadcast terminals that never read, and more broadcast terminals than the server takes,
// coming and going; meanwhile one good terminal asks NOW and GLOBAL¦TRANS in turn in a loop and
// one good broadcast terminal reads every broadcast. Bounded: a fixed number of connections for
// a fixed time (about 15 s in all).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "data/remote_dbf.h"
#include "data/srvdm.h"
#include "server/crash_report.h"
#include "server/srvmain.h"
#include "server/status_log.h"
#include "support/temp_dir.h"
#include "support/terminal.h"
#include "support/wide_table.h"

namespace kelvane {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kSep = "\xA6";

constexpr int kSlow = 200;            // send one byte a second
constexpr int kGarbage = 200;         // per wave: random bytes, then close (every other one resets)
constexpr int kStuck = 50;            // broadcast terminals that never read
constexpr int kMaxWorkers = 128;      // also the number of requests read at once
constexpr int kSilent = kMaxWorkers;  // connect and send nothing
constexpr int kNonReading = 8;        // ask for a large DBF READ and never read it
constexpr int kSendTimeoutMs = 1000;
constexpr int kMaxBroadcast = kStuck + 1 + 20;
constexpr int kComing = kMaxBroadcast + 10;  // broadcast terminals that come and go, per round
constexpr auto kAbuseTime = 12s;

int Connect(int port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return -1;
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server has answered or closed: the slow terminal then connects again.
// The server closed the connection. Reply bytes waiting to be read do not count: a terminal
// that never reads must stay until the server drops it.
bool ServerDone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Every digit shown as "#".
std::string Shape(std::string text) {
  for (char& c : text) {
    if (c >= '0' && c <= '9') c = '#';
  }
  return text;
}

// A NOW reply: "B¦<n>¦C" and the three lines of n bytes.
bool GoodNowReply(const std::string& reply) {
  const size_t header_end = reply.find("\r\n");
  if (header_end == std::string::npos) return false;
  const std::string body = reply.substr(header_end + 2);
  if (reply.substr(0, header_end) != "B" + kSep + std::to_string(body.size()) + kSep + "C") {
    return false;
  }
  const std::string shape = Shape(body);
  const std::string want =
      "TIME" + kSep + "##:##:##\r\nDATE" + kSep + "##/##/####\r\nSTAT" + kSep + "OK" + kSep;
  return shape.rfind(want, 0) == 0 && shape.size() > want.size() + 2 &&
         shape.find_first_not_of('#', want.size()) == shape.size() - 2 &&
         shape.compare(shape.size() - 2, 2, "\r\n") == 0;
}

// A GLOBAL¦TRANS reply: "B¦<n>¦C", "NUMBER¦<number>", "STAT¦OK¦<ms>"; the number, or -1.
int64_t NumberReply(const std::string& reply) {
  const size_t header_end = reply.find("\r\n");
  if (header_end == std::string::npos) return -1;
  const std::string body = reply.substr(header_end + 2);
  if (reply.substr(0, header_end) != "B" + kSep + std::to_string(body.size()) + kSep + "C") {
    return -1;
  }
  const std::string shape = Shape(body);
  if (shape.rfind("NUMBER" + kSep + "#", 0) != 0 ||
      shape.find("\r\nSTAT" + kSep + "OK" + kSep + "#") == std::string::npos) {
    return -1;
  }
  return std::stoll(body.substr(7));
}

class AbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some 450 connections, both ends in this process.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096) {
      files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ::getrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, 2048u) << "too few file handles for the abuse test";

    StatusLog::Instance().SetDataPath(data_.path());
    CrashReport::SetFolder(data_.path() + "/Debug");
    InstallStatusNetLog();
    loop_thread_ = std::thread([this] { loop_.Run(); });
    TfSrvMainSettings settings;
    settings.request_port = 0;
    settings.broadcast_port = 0;
    settings.resolve_client_ip = false;
    settings.pool.max_workers = kMaxWorkers;
    settings.pool.max_broadcast_clients = kMaxBroadcast;
    settings.pool.worker.send_timeout_ms = kSendTimeoutMs;
    main_ = std::make_unique<TfSrvMain>(loop_, config_, settings);
    CreateDataFolder(data_.path(), dm_);
    MakeWideTable(data_.path() + "/WIDE.DBF", 1500);  // a READ reply of some 6 MB
    main_->RegisterService("GLOBAL", [this](TRxTx& rx) { NetGlobal(rx, dm_); });
    main_->RegisterService("DBF", [this](TRxTx& rx) { NetDbf(rx, dm_.GenericFolder()); });
    main_->GoOnline();
  }
  void TearDown() override {
    main_->BeginShutdown();
    main_->GoOffline();
    loop_.Quit();
    loop_thread_.join();
    main_.reset();
    StatusLog::Instance().Close();
    StatusLog::Instance().SetDataPath("");
  }
  std::string Log() {
    std::ifstream in(StatusLog::Instance().FileName(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Sleeps up to `d`; false when the run is over.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(stop_mutex_);
    return !stop_cv_.wait_for(lock, d, [this] { return stop_; });
  }
  void Stop() {
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
    stop_cv_.notify_all();
  }

  TempDir data_;
  tConfig config_{data_.path() + "/ServerConfig.ini"};
  EventLoop loop_;
  std::thread loop_thread_;
  std::unique_ptr<TfSrvMain> main_;
  TSrvDM dm_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
};

TEST_F(AbuseTest, GoodTerminalIsServedWhileOthersMisbehave) {
  const int port = main_->RequestPort();
  const int bport = main_->BroadcastPort();

  // The good broadcast terminal, then the ones that never read (small receive buffers, so
  // their queues fill sooner).
  const int listener = Connect(bport);
  ASSERT_NE(listener, -1);
  std::vector<int> stuck;
  for (int i = 0; i < kStuck; ++i) stuck.push_back(Connect(bport, 4096));
  ASSERT_EQ(std::count(stuck.begin(), stuck.end(), -1), 0);
  ASSERT_TRUE(WaitFor([&] { return main_->Pool().Count() == kStuck + 1; }));

  std::atomic<int> slow_connections{0}, garbage_connections{0}, broadcasts{0};
  std::thread slow([&] {
    std::vector<int> fds(kSlow, -1);
    std::mt19937 rng(1);
    do {
      for (int& fd : fds) {
        if (fd != -1 && ServerDone(fd)) {
          ::close(fd);
          fd = -1;
        }
        if (fd == -1) {
          fd = Connect(port);
          ++slow_connections;
        }
        const char byte = static_cast<char>('A' + rng() % 26);
        if (fd != -1) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    } while (Pause(1s));
    for (int fd : fds) ::close(fd);
  });
  std::thread garbage([&] {
    std::mt19937 rng(2);
    bool going = true;
    while (going) {
      // A wave of kGarbage connections in groups of 20: connect, send, close (every other one
      // with a reset).
      for (int i = 0; i < kGarbage && going; ++i) {
        const int fd = Connect(port);
        if (fd == -1) continue;
        std::string bytes(1 + rng() % 600, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (i % 2) {
          linger reset{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(fd);
        ++garbage_connections;
        if (i % 20 == 19) going = Pause(20ms);
      }
      going = going && Pause(250ms);
    }
  });
  // Connections that send nothing, as many as the server reads at once; one the server closes
  // (to make room, or at the request time limit) connects again.
  std::atomic<int> silent_connections{0};
  std::thread silent([&] {
    std::vector<int> fds(kSilent, -1);
    do {
      for (int& fd : fds) {
        if (fd != -1 && ServerDone(fd)) {
          ::close(fd);
          fd = -1;
        }
        if (fd == -1) {
          fd = Connect(port);
          ++silent_connections;
        }
      }
    } while (Pause(1s));
    for (int fd : fds) ::close(fd);
  });
  // Terminals that ask for the wide table and never read: each holds a worker until the send
  // time limit drops it, then asks again.
  std::atomic<int> reads_asked{0};
  std::thread non_reading([&] {
    const std::string read = "DBF" + kSep + "READ" + kSep + "WIDE\r\n";
    std::vector<int> fds(kNonReading, -1);
    do {
      for (int& fd : fds) {
        if (fd != -1) ::close(fd);
        fd = Connect(port, 4096);
        if (fd != -1) ::send(fd, read.data(), read.size(), MSG_NOSIGNAL);
        ++reads_asked;
      }
    } while (Pause(std::chrono::milliseconds(3 * kSendTimeoutMs)));
    for (int fd : fds) ::close(fd);
  });
  // Broadcast terminals that come and go, more at a time than the server takes: each round
  // connects them all, then hangs up at once.
  std::atomic<int> coming_connections{0};
  std::thread coming([&] {
    std::vector<int> fds;
    do {
      for (int i = 0; i < kComing; ++i) {
        fds.push_back(Connect(bport, 4096));
        ++coming_connections;
      }
      for (int fd : fds) ::close(fd);
      fds.clear();
    } while (Pause(1s));
  });
  // Broadcasts of 16 KB every 2 ms. A terminal that never reads takes some 3 MB into the socket
  // buffers of both ends before its queue (limit 1 MiB) begins to grow.
  // On a busy machine fewer broadcasts go out in the run than it takes to fill the buffers of the
  // terminals that never read, so the broadcaster goes on after the run until each of them was
  // dropped and only the good listener is left (bounded, for a server that never drops them).
  std::atomic<bool> broadcaster_done{false};
  std::atomic<int> listener_lines{0};
  std::thread broadcaster([&] {
    std::optional<Clock::time_point> give_up;
    for (int turn = 0;; ++turn) {
      // The good listener reads at its own pace, which on a busy machine can fall well behind
      // this thread: it is let stay at most 48 broadcasts (768 KB) behind, less than the server
      // keeps for a terminal, so however slowly its reader runs it must never be dropped.
      const auto catch_up = Clock::now() + 5s;
      while (broadcasts.load() - listener_lines.load() > 48 && Clock::now() < catch_up) {
        std::this_thread::sleep_for(1ms);
      }
      const int n = broadcasts++;
      main_->Broadcast("PRINT" + kSep + std::to_string(n) + kSep + std::string(16000, 'x'));
      if (Pause(2ms)) continue;
      if (!give_up) give_up = Clock::now() + 60s;
      if (turn % 10 == 0) {
        const std::string status = main_->Pool().ListStatus();
        if (std::count(status.begin(), status.end(), 'P') <= 1 || Clock::now() > *give_up) break;
      }
      std::this_thread::sleep_for(2ms);
    }
    broadcaster_done = true;
  });
  std::atomic<int> listener_wrong{0};
  std::thread reader([&] {
    std::string pending;
    int expect = 0;
    int quiet_after_done = 0;
    char buf[65536];
    for (;;) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) {
        // Quiet for a second: the broadcaster was held up (a busy machine), or it is done and
        // every line came (or none came for ten seconds after it was done).
        if (broadcaster_done.load() &&
            (listener_lines.load() >= broadcasts.load() || ++quiet_after_done >= 10)) {
          break;
        }
        continue;
      }
      const ssize_t n = ::recv(listener, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t end; (end = pending.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string_view line(pending.data() + start, end - start);
        if (line != "PRINT" + kSep + std::to_string(expect) + kSep + std::string(16000, 'x')) {
          ++listener_wrong;
        }
        ++expect;
        ++listener_lines;
      }
      pending.erase(0, start);
    }
  });

  // The good terminal: NOW and GLOBAL¦TRANS in turn, one connection per request, as the POS
  // terminals ask. It is the only one taking numbers: each is the one before plus 1.
  std::vector<double> ms;
  int lost = 0, wrong = 0;
  int64_t last_number = 0;  // a new folder's counter starts at 0
  const auto end = Clock::now() + kAbuseTime;
  for (int turn = 0; Clock::now() < end; ++turn) {
    const bool global = turn % 2 == 1;
    const auto start = Clock::now();
    Terminal t(port);
    std::string reply;
    if (t.connected()) {
      t.Send(global ? "GLOBAL" + kSep + "TRANS\r\n" : "NOW\r\n");
      reply = t.ReadAll(5000ms);  // slower than that is lost; the p99 bound judges the speed
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (reply.empty()) {
      ++lost;
    } else if (global ? NumberReply(reply) != last_number + 1 : !GoodNowReply(reply)) {
      ++wrong;
      ADD_FAILURE() << "wrong reply: " << reply;
    }
    if (global && !reply.empty()) last_number = NumberReply(reply);
    std::this_thread::sleep_for(10ms);
  }
  Stop();
  slow.join();
  silent.join();
  non_reading.join();
  coming.join();
  garbage.join();
  broadcaster.join();
  reader.join();

  std::sort(ms.begin(), ms.end());
  const double p50 = ms[ms.size() / 2];
  const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf(
      "[ abuse    ] %zu NOW and GLOBAL requests: p50 %.2f ms, p99 %.2f ms, max %.2f ms; %d lost, "
      "%d wrong\n"
      "[ abuse    ] %d slow, %d silent and %d garbage connections, %d READs never read, %d "
      "broadcast terminals coming and going\n"
      "[ abuse    ] %d broadcasts; listener read %d lines\n",
      ms.size(), p50, p99, ms.back(), lost, wrong, slow_connections.load(),
      silent_connections.load(), garbage_connections.load(), reads_asked.load(),
      coming_connections.load(), broadcasts.load(), listener_lines.load());
  std::printf("[ abuse    ] pool at the end: %d workers\n", main_->Pool().Count());
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(wrong, 0);
  // The service time is the server's only while it has the processors to itself: on a machine
  // already running more than it has processors for, the figure measures the machine.
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  if (load <= processors) {
    EXPECT_LT(p99, 50.0);
  } else {
    std::printf("[ abuse    ] p99 not checked: load %.1f on %u processors\n", load, processors);
  }
  EXPECT_GT(ms.size(), 100u);

  // The good broadcast terminal got every broadcast, in order; every one that never read was
  // dropped with a status-log line and left the pool.
  EXPECT_EQ(listener_wrong.load(), 0);
  EXPECT_EQ(listener_lines.load(), broadcasts.load());
  const std::string log = Log();
  size_t drops = 0;
  for (size_t at = 0; (at = log.find("does not read, connection closed", at)) != std::string::npos;
       ++at) {
    ++drops;
  }
  EXPECT_EQ(drops, static_cast<size_t>(kStuck));
  EXPECT_TRUE(WaitFor([&] {
    const std::string status = main_->Pool().ListStatus();
    return std::count(status.begin(), status.end(), 'P') == 1;
  }));
  // The broadcast terminals beyond the limit were refused, and said so; the connected-clients
  // list holds the one terminal still there, however fast the others came and went.
  EXPECT_NE(log.find("refused: " + std::to_string(kMaxBroadcast) +
                     " broadcast terminals connected (MaxBroadcastClients)"),
            std::string::npos);
  EXPECT_TRUE(
      WaitFor([&] { return loop_.Call([&] { return main_->ConnectedClients().size(); }) == 1; }));
  // Every terminal that would not read its READ was dropped at the send time limit, and the
  // requests read at once stayed within the limit.
  size_t send_drops = 0;
  for (size_t at = 0; (at = log.find("No bytes taken for " + std::to_string(kSendTimeoutMs) + " ms",
                                     at)) != std::string::npos;
       ++at) {
    ++send_drops;
  }
  EXPECT_GE(send_drops, static_cast<size_t>(kNonReading));
  // The request reader's limit is reached only when the silent connections come faster than
  // its time limit closes them, which a machine busy with other work may not manage.
  if (load <= processors) {
    EXPECT_NE(log.find(std::to_string(kMaxWorkers) + " connections wait for their request"),
              std::string::npos);
  } else {
    std::printf("[ abuse    ] request reader's limit line not checked: load %.1f\n", load);
  }
  for (int fd : stuck) ::close(fd);
  ::close(listener);

  size_t reports = 0;
  if (std::filesystem::is_directory(data_.path() + "/Debug")) {
    for (const auto& e : std::filesystem::directory_iterator(data_.path() + "/Debug")) {
      reports += e.path().filename().string().rfind("CRASH-", 0) == 0;
    }
  }
  // A terminal that resets its connection is no fault of the program.
  EXPECT_EQ(reports, 0u);
}

}  // namespace
}  // namespace kelvane
