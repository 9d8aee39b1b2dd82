/*
 * Answers monitoring polls by asking a set of callbacks afresh on each request. The overload
 * taking the window and the loop fills that set and passes it to the general one, which moves it
 * into a shared_ptr captured by both handlers, so it lives as long as they do. The loop check
 * alone keeps state between polls: it posts a ticketed task and blocks the polling thread until
 * that task answers or the limit passes.
 */
#include "shell/ops_routes.h"

#include <httplib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/event_loop.h"
#include "server/metrics.h"
#include "server/srvmain.h"
#include "server/status_log.h"

namespace kelvane {

void AddHealthAndMetricsRoutes(httplib::Server& server, HealthAndMetricsSources sources) {
  auto shared = std::make_shared<HealthAndMetricsSources>(std::move(sources));
  if (shared->metrics == nullptr) shared->metrics = &ServerMetrics::Global();

  server.Get("/healthz", [shared](const httplib::Request&, httplib::Response& res) {
    HealthState state;
    state.online = shared->online && shared->online();
    state.data_reachable = DataFolderReachable(shared->data_path);
    state.data_writable =
        shared->data_writable ? shared->data_writable() : DataFolderWritable(shared->data_path);
    state.log_writable =
        shared->log_writable ? shared->log_writable() : StatusLog::Instance().Writable();
    // A missing source passes here, whereas a missing online source counts as offline.
    state.loop_turning = !shared->loop_turning || shared->loop_turning();
    if (state.Healthy()) {
      res.status = 200;
      res.set_content("OK\n", "text/plain");
      return;
    }
    res.status = 503;
    res.set_content(state.Reasons(), "text/plain");
  });

  server.Get("/metrics", [shared](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(shared->metrics->RenderPrometheus(), "text/plain; version=0.0.4");
  });
}

std::function<bool()> LoopTurningProbe(EventLoop& loop, std::chrono::milliseconds limit) {
  struct Probe {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t posted = 0;    // tickets of probe tasks posted so far
    uint64_t answered = 0;  // the highest ticket whose task has run
  };
  auto probe = std::make_shared<Probe>();
  return [&loop, probe, limit] {
    std::unique_lock lock(probe->mu);
    // A probe still queued answers for this one too: a stuck loop gathers no pile of tasks.
    uint64_t ticket = probe->posted;
    // Equal counts mean no task is outstanding. With both at 3, this call posts ticket 4; another
    // caller arriving before it runs sees 4 against 3 and waits for ticket 4 as well.
    if (probe->answered >= probe->posted) {
      ticket = ++probe->posted;
      // The task holds its own reference to the probe because it may run long after the wait below
      // has timed out.
      loop.Post([probe, ticket] {
        {
          std::lock_guard inner(probe->mu);
          if (ticket > probe->answered) probe->answered = ticket;
        }
        probe->cv.notify_all();
      });
    }
    return probe->cv.wait_for(lock, limit, [&] { return probe->answered >= ticket; });
  };
}

void AddHealthAndMetricsRoutes(httplib::Server& server, const TfSrvMain& window, EventLoop& loop,
                               const std::string& data_path) {
  HealthAndMetricsSources sources;
  sources.metrics = &window.Metrics();
  sources.online = [&window] { return window.Online(); };
  sources.data_path = data_path;
  sources.loop_turning = LoopTurningProbe(loop, std::chrono::seconds(2));
  AddHealthAndMetricsRoutes(server, std::move(sources));
}

}  // namespace kelvane
