#pragma once
// Operating figures of the running server for monitoring: counters that the request path and the
// services bump without taking a lock (relaxed atomics), figures sampled from their owners when
// someone looks (connections, broadcast terminals, print queues), the Prometheus text exposition
// of both, and the health probe.
//
// One process-wide instance, ServerMetrics::Global(), is what the dispatcher and the services
// count into; tests make their own instances.

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane {

// Figures owned by others, sampled at the moment the metrics are rendered.
struct LiveFigures {
  int connections_busy = 0;   // workers that hold a socket (both ports)
  int connections_total = 0;  // workers in the pool (both ports)
  int broadcast_terminals = 0;
  int64_t broadcast_queue_bytes = 0;  // broadcast text queued and not yet sent, all terminals
  std::vector<std::pair<std::string, int>> print_jobs_queued;  // printer, queued jobs
};

class ServerMetrics {
 public:
  // The services of the request port, in the order the exposition lists them; every other
  // first field counts as "OTHER".
  static constexpr std::array<std::string_view, 14> kCommands = {
      "CLERK", "DBF",     "GLOBAL", "HELP",  "JOURNAL", "NAME",  "NOW",
      "PRINT", "REINDEX", "STOCK",  "STORE", "TABLE",   "TRSUM", "VERS"};
  // Upper bounds (seconds) of the request latency histogram's buckets; +Inf follows.
  static constexpr std::array<double, 12> kLatencyBounds = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 10.0};

  ServerMetrics() = default;
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  static ServerMetrics& Global();

  // One request served (or failed) by the dispatcher: its command and how long it took.
  void CountRequest(std::string_view command, int64_t micros);
  void CountGlobalNumber() { global_numbers_.fetch_add(1, std::memory_order_relaxed); }
  void CountPluUpdatesMerged(int64_t n) { plu_merged_.fetch_add(n, std::memory_order_relaxed); }
  // The last backup archive written, in seconds since the epoch.
  void SetLastBackupTime(std::time_t when) { last_backup_.store(when, std::memory_order_relaxed); }
  void CountBackupFailure() { backup_failures_.fetch_add(1, std::memory_order_relaxed); }
  int64_t BackupFailures() const { return backup_failures_.load(std::memory_order_relaxed); }

  // A named source of live figures; it fills in what it owns. Replaces a source of the same
  // name. A source is never called after RemoveLiveSource has returned.
  void SetLiveSource(const std::string& name, std::function<void(LiveFigures&)> source);
  void RemoveLiveSource(const std::string& name);
  LiveFigures SampleLive() const;

  // The Prometheus text exposition format (version 0.0.4) of every figure.
  std::string RenderPrometheus() const;

  int64_t RequestCount(std::string_view command) const;  // "OTHER" for the rest
  int64_t GlobalNumbers() const { return global_numbers_.load(std::memory_order_relaxed); }

 private:
  static size_t CommandSlot(std::string_view command);

  std::array<std::atomic<int64_t>, kCommands.size() + 1> requests_{};              // last: OTHER
  std::array<std::atomic<int64_t>, kLatencyBounds.size() + 1> latency_buckets_{};  // not cumulative
  std::atomic<int64_t> latency_micros_sum_{0};
  std::atomic<int64_t> global_numbers_{0};
  std::atomic<int64_t> plu_merged_{0};
  std::atomic<std::time_t> last_backup_{0};
  std::atomic<int64_t> backup_failures_{0};

  mutable std::mutex sources_mu_;  // scrapes and registration only, never the request path
  std::map<std::string, std::function<void(LiveFigures&)>> sources_;
};

// Shorthands for the services: they count into ServerMetrics::Global().
inline void CountGlobalNumberHandedOut() { ServerMetrics::Global().CountGlobalNumber(); }
inline void CountPluUpdatesMerged(int64_t n) { ServerMetrics::Global().CountPluUpdatesMerged(n); }

// The health probe: the server is healthy when it is online (both ports listening) and its data
// folder is reachable (a readable, searchable folder that holds the setup table POSSETUP.DBF).
struct HealthState {
  bool online = false;
  bool data_reachable = false;
  bool data_writable = true;
  bool log_writable = true;
  bool loop_turning = true;
  bool Healthy() const {
    return online && data_reachable && data_writable && log_writable && loop_turning;
  }
  // One line per failed check, in this order: "offline", "data folder unreachable", "data folder
  // not writable", "status log not writable", "event loop not turning".
  std::string Reasons() const;
};
bool DataFolderReachable(const std::string& data_path);
// The server can make and change files in the folder (not on a read-only mount, not refused).
bool DataFolderWritable(const std::string& data_path);

}  // namespace kelvane
