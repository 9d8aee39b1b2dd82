#pragma once
// The monitoring routes of the operator console's HTTP server: GET /healthz and GET /metrics.
// Both are read-only and need no login, so a service manager or a monitoring system can poll them.
//
//   GET /healthz  200 "OK" when the server is online (both ports listening), its data folder is
//                 reachable and writable, the status log can be written and the main event loop
//                 runs its tasks; otherwise 503 with one line per reason ("offline", "data folder
//                 unreachable", "data folder not writable", "status log not writable", "event
//                 loop not turning").
//   GET /metrics  200, the Prometheus text exposition of ServerMetrics (content type
//                 "text/plain; version=0.0.4").

#include <chrono>
#include <functional>
#include <string>

namespace httplib {
class Server;
}

namespace kelvane {

class EventLoop;
class ServerMetrics;
class TfSrvMain;

struct HealthAndMetricsSources {
  ServerMetrics* metrics = nullptr;     // null: ServerMetrics::Global()
  std::function<bool()> online;         // both ports listening; null: never online
  std::string data_path;                // the data folder the probe looks at
  std::function<bool()> data_writable;  // null: DataFolderWritable(data_path)
  std::function<bool()> log_writable;   // null: the program's status log says so
  std::function<bool()> loop_turning;   // null: not asked
};

// Whether `loop` runs a task posted now within `limit`: at most one probe task is queued at a
// time, however often it is asked. Any thread but the loop's.
std::function<bool()> LoopTurningProbe(EventLoop& loop, std::chrono::milliseconds limit);

void AddHealthAndMetricsRoutes(httplib::Server& server, HealthAndMetricsSources sources);

// The running program's routes: online as the main window says, the window's metrics (the
// process-wide ones unless its settings named others), the main loop asked for at most two
// seconds. The window and the loop must outlive the server's handling of requests.
void AddHealthAndMetricsRoutes(httplib::Server& server, const TfSrvMain& window, EventLoop& loop,
                               const std::string& data_path);

}  // namespace kelvane
