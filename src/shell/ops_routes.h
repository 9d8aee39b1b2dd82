#pragma once
// The monitoring routes of the operator console's HTTP server: GET /healthz and GET /metrics.
// Both are read-only and need no login, so a service manager or a monitoring system can poll them.
//
//   GET /healthz  200 "OK" when the server is online (both ports listening) and its data folder is
//                 reachable; otherwise 503 with the reason ("offline", "data folder unreachable").
//   GET /metrics  200, the Prometheus text exposition of ServerMetrics (content type
//                 "text/plain; version=0.0.4").

#include <functional>
#include <string>

namespace httplib {
class Server;
}

namespace kelvane {

class ServerMetrics;
class TfSrvMain;

struct HealthAndMetricsSources {
  ServerMetrics* metrics = nullptr;  // null: ServerMetrics::Global()
  std::function<bool()> online;      // both ports listening; null: never online
  std::string data_path;             // the data folder the probe looks at
};

void AddHealthAndMetricsRoutes(httplib::Server& server, HealthAndMetricsSources sources);

// The running program's routes: online as the main window says, the window's metrics (the
// process-wide ones unless its settings named others). The window must outlive the server's
// handling of requests.
void AddHealthAndMetricsRoutes(httplib::Server& server, const TfSrvMain& window,
                               const std::string& data_path);

}  // namespace kelvane
