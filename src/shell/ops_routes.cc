#include "shell/ops_routes.h"

#include <httplib.h>

#include <memory>

#include "server/metrics.h"
#include "server/srvmain.h"

namespace kelvane {

void AddHealthAndMetricsRoutes(httplib::Server& server, HealthAndMetricsSources sources) {
  auto shared = std::make_shared<HealthAndMetricsSources>(std::move(sources));
  if (shared->metrics == nullptr) shared->metrics = &ServerMetrics::Global();

  server.Get("/healthz", [shared](const httplib::Request&, httplib::Response& res) {
    HealthState state;
    state.online = shared->online && shared->online();
    state.data_reachable = DataFolderReachable(shared->data_path);
    if (state.Healthy()) {
      res.status = 200;
      res.set_content("OK\n", "text/plain");
      return;
    }
    res.status = 503;
    std::string reason;
    if (!state.online) reason += "offline\n";
    if (!state.data_reachable) reason += "data folder unreachable\n";
    res.set_content(reason, "text/plain");
  });

  server.Get("/metrics", [shared](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(shared->metrics->RenderPrometheus(), "text/plain; version=0.0.4");
  });
}

void AddHealthAndMetricsRoutes(httplib::Server& server, const TfSrvMain& window,
                               const std::string& data_path) {
  HealthAndMetricsSources sources;
  sources.metrics = &window.Metrics();
  sources.online = [&window] { return window.Online(); };
  sources.data_path = data_path;
  AddHealthAndMetricsRoutes(server, std::move(sources));
}

}  // namespace kelvane
