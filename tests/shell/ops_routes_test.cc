// The monitoring routes on a real HTTP server of the test's own, and the counters of the request
// path read back through them with the reference Prometheus text parser.

#include "shell/ops_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/event_loop.h"
#include "server/metrics.h"
#include "server/srvmain.h"
#include "server/status_log.h"
#include "shell/application.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/terminal.h"

namespace kelvane {
namespace {

// The byte between the fields of a request, as in the NAME request sent below.
const std::string kSep = "\xA6";

// An HTTP server on an ephemeral loopback port, serving until the object ends.
class OpsServer {
 public:
  // The routes are added before the server listens. Binding comes before the thread starts, so the
  // port is known by then, and the wait at the end makes sure that a first Get() meets a running
  // server.
  explicit OpsServer(const std::function<void(httplib::Server&)>& add_routes) {
    add_routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    WaitFor([this] { return server_.is_running(); });
  }
  // stop() makes listen_after_bind() return; without it the join would wait forever.
  ~OpsServer() {
    server_.stop();
    thread_.join();
  }
  // Status and body of a GET; status -1 when the request failed.
  std::pair<int, std::string> Get(const std::string& path) {
    // Each call has a client of its own, and the timeouts keep a server that does not answer from
    // hanging the test.
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    auto res = client.Get(path.c_str());
    if (!res) return {-1, ""};
    return {res->status, res->body};
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

// Samples of an exposition as the reference parser reads it: "name{k=v,...}" -> value. Empty
// (and a test failure) when the parser rejects the text; nullopt when it is not installed.
std::optional<std::map<std::string, double>> ParseExposition(const TempDir& dir,
                                                             const std::string& text) {
  const std::string file = dir / "metrics.txt";
  std::ofstream(file) << text;
  std::string out;
  // The error output is joined to the normal output, so that a rejected text appears with the
  // parser's reason in the failure message. Status 3 becomes nullopt, on which the caller skips
  // instead of failing.
  int status = RunCommand(std::string("/usr/bin/python3 ") + KELVANE_TEST_SOURCE_DIR +
                              "/shell/parse_metrics.py " + file + " 2>&1",
                          &out);
  if (status == 3) return std::nullopt;
  EXPECT_EQ(status, 0) << "the parser rejected the exposition: " << out << "\n" << text;
  std::map<std::string, double> samples;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // A line holds name, labels and value with a tab between them: "kelvane_requests_total",
    // "command=VERS" and "3" give the key "kelvane_requests_total{command=VERS}" with value 3.
    // Empty labels leave "{}" in the key. Lines with fewer than two tabs are passed over.
    size_t tab1 = line.find('\t'), tab2 = line.rfind('\t');
    if (tab1 == std::string::npos || tab2 == tab1) continue;
    samples[line.substr(0, tab1) + "{" + line.substr(tab1 + 1, tab2 - tab1 - 1) + "}"] =
        std::stod(line.substr(tab2 + 1));
  }
  return samples;
}

TEST(HealthRoute, HealthyOnlyWhenOnlineAndTheDataFolderIsReachable) {
  TempDir dir;
  const std::string data = dir / "data";
  MakeDemoDataFolder(data);
  // Each failed check adds its own line to the body, so the last case, offline and without a
  // folder, names both.
  struct Case {
    bool online;
    std::string data_path;
    int status;
    std::string body;
  } cases[] = {
      {true, data, 200, "OK\n"},
      {false, data, 503, "offline\n"},
      {true, dir / "missing", 503, "data folder unreachable\n"},
      {true, dir.path(), 503, "data folder unreachable\n"},  // a folder without POSSETUP.DBF
      {false, "", 503, "offline\ndata folder unreachable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_path + (c.online ? " online" : " offline"));
    // Declared before the server, so it outlives the server whose routes point to it.
    ServerMetrics metrics;
    OpsServer server([&](httplib::Server& s) {
      HealthAndMetricsSources sources;
      sources.metrics = &metrics;
      sources.online = [&c] { return c.online; };
      sources.data_path = c.data_path;
      // The checks of the log and the loop are left unset here, and the first case still expects
      // 200: a check that is not given does not count as failed.
      sources.data_writable = [] { return true; };
      AddHealthAndMetricsRoutes(s, sources);
    });
    auto [status, body] = server.Get("/healthz");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.body);
  }
}

TEST(HealthRoute, EveryCheckTheServiceNeedsIsAskedAndNamed) {
  TempDir dir;
  const std::string data = dir / "data";
  MakeDemoDataFolder(data);
  struct Case {
    bool data_writable, log_writable, loop_turning;
    std::string body;
  } cases[] = {
      {true, true, true, "OK\n"},
      {false, true, true, "data folder not writable\n"},
      {true, false, true, "status log not writable\n"},
      {true, true, false, "event loop not turning\n"},
      {false, false, false,
       "data folder not writable\nstatus log not writable\nevent loop not turning\n"},
  };
  // The server is online and the folder is reachable throughout, so the body depends on the three
  // answers alone. The last case shows that the checks go on after a failure and keep their order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ServerMetrics metrics;
    HealthAndMetricsSources sources;
    sources.metrics = &metrics;
    sources.online = [] { return true; };
    sources.data_path = data;
    sources.data_writable = [&c] { return c.data_writable; };
    sources.log_writable = [&c] { return c.log_writable; };
    sources.loop_turning = [&c] { return c.loop_turning; };
    OpsServer server([&](httplib::Server& s) { AddHealthAndMetricsRoutes(s, sources); });
    auto [status, body] = server.Get("/healthz");
    EXPECT_EQ(status, c.body == "OK\n" ? 200 : 503);
    EXPECT_EQ(body, c.body);
  }
}

TEST(HealthRoute, TheLoopProbeSaysWhetherTheLoopRunsItsTasks) {
  EventLoop loop;
  std::thread runner([&] { loop.Run(); });
  // The probe waits at most 200 ms for the loop, so a blocked loop gives "no" instead of a request
  // that hangs.
  auto turning = LoopTurningProbe(loop, std::chrono::milliseconds(200));
  EXPECT_TRUE(turning());
  // A task that holds the loop: the probe answers "no" within its limit, however often asked.
  std::mutex held;
  // Taken before the task is posted; otherwise the task could get the mutex at once and the loop
  // would not be held.
  std::unique_lock hold(held);
  loop.Post([&] { std::lock_guard wait(held); });
  EXPECT_FALSE(turning());
  EXPECT_FALSE(turning());
  // The posted task can now finish, and the loop gets to the probe's work again.
  hold.unlock();
  EXPECT_TRUE(turning());
  loop.Quit();
  runner.join();
  EXPECT_FALSE(turning());  // a stopped loop runs nothing
}

// Runs the whole server on a temporary data folder, with its loop in a thread of its own and
// metrics_ receiving the figures. The status log is shared by the process, so TearDown closes it
// and clears its path.
class MetricsRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDemoDataFolder(data_);
    StatusLog::Instance().SetDataPath(dir_.path());
    InstallStatusNetLog();
    loop_thread_ = std::thread([this] { loop_.Run(); });
    TfSrvMainSettings settings;
    // Port 0 lets the system choose a free port; the tests ask the window which ones it got.
    settings.request_port = 0;
    settings.broadcast_port = 0;
    settings.resolve_client_ip = false;
    settings.metrics = &metrics_;
    window_ = std::make_unique<TfSrvMain>(loop_, config_, settings);
    // A command of the test's own that takes at least 300 ms, enough to land above the 250 ms
    // bucket of the histogram.
    window_->RegisterService("SLOW", [](TRxTx& rx) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      rx.ReplyOK();
    });
  }
  void TearDown() override {
    // The server is shut down and taken offline while the loop still runs. The window is destroyed
    // after the loop's thread has ended, so that no task can run on it any more, and the log is
    // closed last.
    window_->BeginShutdown();
    window_->GoOffline();
    loop_.Quit();
    loop_thread_.join();
    window_.reset();
    StatusLog::Instance().Close();
    StatusLog::Instance().SetDataPath("");
  }
  // Each request has its own connection, and the whole reply is read, so the requests of a test
  // follow one another.
  void Ask(const std::string& line) {
    Terminal t(window_->RequestPort());
    ASSERT_TRUE(t.connected());
    t.Send(line + "\r\n");
    EXPECT_NE(t.ReadAll(), "") << line;
  }

  TempDir dir_;
  const std::string data_ = dir_ / "data";
  tConfig config_{dir_ / "ServerConfig.ini"};
  ServerMetrics metrics_;
  EventLoop loop_;
  std::thread loop_thread_;
  std::unique_ptr<TfSrvMain> window_;
};

TEST_F(MetricsRouteTest, CountersMatchTheRequestsSent) {
  // The ports used below are asked for after this call.
  window_->GoOnline();
  OpsServer server(
      [&](httplib::Server& s) { AddHealthAndMetricsRoutes(s, *window_, loop_, data_); });
  EXPECT_EQ(server.Get("/healthz").first, 200);

  // A terminal on the broadcast port, listed once its worker runs.
  Terminal broadcast(window_->BroadcastPort());
  ASSERT_TRUE(broadcast.connected());
  ASSERT_TRUE(WaitFor([&] { return window_->Pool().GetFigures().broadcast_terminals == 1; }));

  // These make 3 + 2 + 1 + 1 = 7 requests; NAME and "vers" below bring the total to 9.
  const std::map<std::string, int> sent = {{"VERS", 3}, {"NOW", 2}, {"HELP", 1}, {"SLOW", 1}};
  for (const auto& [line, times] : sent) {
    for (int i = 0; i < times; ++i) Ask(line);
  }
  Ask("NAME" + kSep + "x");
  Ask("vers");  // commands compare exactly: counted as OTHER, like SLOW
  // These figures are set by hand, as no backup, PLU merge or printing takes place in this test.
  metrics_.CountGlobalNumber();
  metrics_.CountPluUpdatesMerged(7);
  metrics_.SetLastBackupTime(1700000000);
  // The quotes and the backslash in the second printer's name have to be escaped in the
  // exposition; the parser must give back the name exactly as it stands here.
  metrics_.SetLiveSource("print", [](LiveFigures& f) {
    f.print_jobs_queued = {{"LPT1.", 2}, {"Bar \"2\"\\", 1}};
  });

  auto [status, body] = server.Get("/metrics");
  ASSERT_EQ(status, 200);
  auto samples = ParseExposition(dir_, body);
  if (!samples) GTEST_SKIP() << "python3-prometheus-client is not installed";
  // Reading a missing key through operator[] gives 0, so the queue's bytes, whose value is not
  // fixed, are tested with count() for being there.
  auto& m = *samples;
  EXPECT_EQ(m["kelvane_requests_total{command=VERS}"], 3);
  EXPECT_EQ(m["kelvane_requests_total{command=NOW}"], 2);
  EXPECT_EQ(m["kelvane_requests_total{command=HELP}"], 1);
  EXPECT_EQ(m["kelvane_requests_total{command=NAME}"], 1);
  EXPECT_EQ(m["kelvane_requests_total{command=OTHER}"], 2);
  EXPECT_EQ(m["kelvane_requests_total{command=TRSUM}"], 0);
  // Every request in the histogram, the slow one (300 ms) above the 250 ms bucket.
  EXPECT_EQ(m["kelvane_request_duration_seconds_count{}"], 9);
  EXPECT_EQ(m["kelvane_request_duration_seconds_bucket{le=+Inf}"], 9);
  // Buckets are cumulative, so of 9 requests at most 8 can be at or below 0.25 s. On a busy
  // machine others may be slow too, hence no exact number.
  EXPECT_LE(m["kelvane_request_duration_seconds_bucket{le=0.25}"], 8);
  EXPECT_GE(m["kelvane_request_duration_seconds_sum{}"], 0.3);
  EXPECT_EQ(m["kelvane_broadcast_terminals{}"], 1);
  EXPECT_GE(m["kelvane_connections_busy{}"], 1);
  EXPECT_GE(m["kelvane_connections_total{}"], 2);  // the broadcast worker and a request worker
  EXPECT_EQ(m.count("kelvane_broadcast_queue_bytes{}"), 1u);
  EXPECT_EQ(m["kelvane_global_numbers_total{}"], 1);
  EXPECT_EQ(m["kelvane_plu_updates_merged_total{}"], 7);
  EXPECT_EQ(m["kelvane_last_backup_timestamp_seconds{}"], 1700000000);
  EXPECT_EQ(m["kelvane_print_jobs_queued{printer=LPT1.}"], 2);
  EXPECT_EQ(m["kelvane_print_jobs_queued{printer=Bar \"2\"\\}"], 1);

  // Offline: the probe says so, the figures stay readable.
  window_->GoOffline();
  // Just the one line is expected: the folder, the log and the loop still pass their checks while
  // the server is offline.
  EXPECT_EQ(server.Get("/healthz"), std::make_pair(503, std::string("offline\n")));
  EXPECT_EQ(server.Get("/metrics").first, 200);
}

}  // namespace
}  // namespace kelvane
