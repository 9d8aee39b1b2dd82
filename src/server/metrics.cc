/*
 * Counts what the server does, gathers live figures from registered sources and writes both out as
 * Prometheus text; separate helpers test the data folder and word the failed health checks.
 * CountRequest files a request under its command and its latency bucket without taking a lock.
 * SampleLive does lock, and passes one LiveFigures through the sources in turn. RenderPrometheus
 * reads the counters one by one without freezing them, so a text made under load can mix slightly
 * different moments.
 */
#include "server/metrics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "platform/filenames.h"

namespace kelvane {

namespace {

void AppendNumber(std::string& out, int64_t n) {
  // An int64_t needs at most 20 characters with its sign, so to_chars cannot run out of room and
  // its error code is not examined.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void AppendDouble(std::string& out, double d) {
  char buf[32];
  // Gives the shortest text that reads back as the same double, independent of the locale, so the
  // decimal point stays a point.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void Header(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void Sample(std::string& out, std::string_view name, int64_t value) {
  out += name;
  out += ' ';
  AppendNumber(out, value);
  out += '\n';
}

// A label value: backslash, double quote and line feed are escaped; printer names come from
// the printers table and may hold any byte.
void AppendLabel(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

}  // namespace

ServerMetrics& ServerMetrics::Global() {
  static ServerMetrics metrics;
  return metrics;
}

size_t ServerMetrics::CommandSlot(std::string_view command) {
  for (size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i] == command) return i;
  }
  // One past the last command is the OTHER slot; requests_ has that extra element, so the result
  // is always a valid index.
  return kCommands.size();
}

void ServerMetrics::CountRequest(std::string_view command, int64_t micros) {
  requests_[CommandSlot(command)].fetch_add(1, std::memory_order_relaxed);
  // A negative duration counts as zero, which keeps the exported sum from going down.
  if (micros < 0) micros = 0;
  const double seconds = static_cast<double>(micros) / 1e6;
  // Finds the first bound that is not below the duration; a value equal to a bound belongs to that
  // bucket. 3000 microseconds are 0.003 s, above 0.001 and 0.0025 but not 0.005, so index 2 is
  // raised. Anything over 10 s lands in the extra last bucket.
  size_t bucket = 0;
  while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) ++bucket;
  latency_buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  latency_micros_sum_.fetch_add(micros, std::memory_order_relaxed);
}

int64_t ServerMetrics::RequestCount(std::string_view command) const {
  size_t slot = command == "OTHER" ? kCommands.size() : CommandSlot(command);
  return requests_[slot].load(std::memory_order_relaxed);
}

void ServerMetrics::SetLiveSource(const std::string& name,
                                  std::function<void(LiveFigures&)> source) {
  std::lock_guard lock(sources_mu_);
  sources_[name] = std::move(source);
}

void ServerMetrics::RemoveLiveSource(const std::string& name) {
  std::lock_guard lock(sources_mu_);
  sources_.erase(name);
}

LiveFigures ServerMetrics::SampleLive() const {
  LiveFigures figures;
  // Held while the sources run, so RemoveLiveSource waits for a running source before it returns.
  // A source must therefore not register, remove or sample sources itself, or it would lock up on
  // this mutex.
  std::lock_guard lock(sources_mu_);
  for (const auto& [name, source] : sources_) source(figures);
  return figures;
}

std::string ServerMetrics::RenderPrometheus() const {
  std::string out;
  out.reserve(4096);

  Header(out, "kelvane_requests_total", "Requests served on the request port, by command.",
         "counter");
  for (size_t i = 0; i <= kCommands.size(); ++i) {
    out += "kelvane_requests_total{command=\"";
    out += i < kCommands.size() ? kCommands[i] : std::string_view("OTHER");
    out += "\"} ";
    AppendNumber(out, requests_[i].load(std::memory_order_relaxed));
    out += '\n';
  }

  Header(out, "kelvane_request_duration_seconds",
         "Time from dispatch to the reply sent, per request.", "histogram");
  // The buckets are stored singly but exported as running totals: stored counts of 2, 1 and 0 come
  // out as 2, 3 and 3.
  int64_t cumulative = 0;
  for (size_t i = 0; i <= kLatencyBounds.size(); ++i) {
    cumulative += latency_buckets_[i].load(std::memory_order_relaxed);
    out += "kelvane_request_duration_seconds_bucket{le=\"";
    if (i < kLatencyBounds.size()) {
      AppendDouble(out, kLatencyBounds[i]);
    } else {
      out += "+Inf";
    }
    out += "\"} ";
    AppendNumber(out, cumulative);
    out += '\n';
  }
  out += "kelvane_request_duration_seconds_sum ";
  AppendDouble(out, static_cast<double>(latency_micros_sum_.load(std::memory_order_relaxed)) / 1e6);
  out += '\n';
  // The count is the total just written for +Inf, not a separate counter, so the two agree even
  // when requests arrive during rendering.
  Sample(out, "kelvane_request_duration_seconds_count", cumulative);

  // Sampled once, so the gauges below and the print queues come from the same pass over the
  // sources.
  const LiveFigures live = SampleLive();
  Header(out, "kelvane_connections_busy", "Workers holding a connection (both ports).", "gauge");
  Sample(out, "kelvane_connections_busy", live.connections_busy);
  Header(out, "kelvane_connections_total", "Workers in the pool (both ports).", "gauge");
  Sample(out, "kelvane_connections_total", live.connections_total);
  Header(out, "kelvane_broadcast_terminals", "Terminals connected to the broadcast port.", "gauge");
  Sample(out, "kelvane_broadcast_terminals", live.broadcast_terminals);
  Header(out, "kelvane_broadcast_queue_bytes", "Broadcast text queued and not yet sent.", "gauge");
  Sample(out, "kelvane_broadcast_queue_bytes", live.broadcast_queue_bytes);

  Header(out, "kelvane_global_numbers_total",
         "Shop-wide numbers handed out by GLOBAL (transaction and take-away).", "counter");
  Sample(out, "kelvane_global_numbers_total", global_numbers_.load(std::memory_order_relaxed));
  Header(out, "kelvane_plu_updates_merged_total", "PLU update records merged into the stores.",
         "counter");
  Sample(out, "kelvane_plu_updates_merged_total", plu_merged_.load(std::memory_order_relaxed));

  Header(out, "kelvane_print_jobs_queued", "Print jobs waiting, by printer.", "gauge");
  for (const auto& [printer, jobs] : live.print_jobs_queued) {
    out += "kelvane_print_jobs_queued{printer=\"";
    AppendLabel(out, printer);
    out += "\"} ";
    AppendNumber(out, jobs);
    out += '\n';
  }

  Header(out, "kelvane_last_backup_timestamp_seconds",
         "When the last backup archive was written (0: none since the start).", "gauge");
  Sample(out, "kelvane_last_backup_timestamp_seconds",
         static_cast<int64_t>(last_backup_.load(std::memory_order_relaxed)));
  Header(out, "kelvane_backup_failures_total", "Backups that failed since the start.", "counter");
  Sample(out, "kelvane_backup_failures_total", backup_failures_.load(std::memory_order_relaxed));
  return out;
}

// Empty exactly when Healthy() is true, because both look at the same five flags. Several failures
// give several lines, each ended by a line feed.
std::string HealthState::Reasons() const {
  std::string reasons;
  if (!online) reasons += "offline\n";
  if (!data_reachable) reasons += "data folder unreachable\n";
  if (!data_writable) reasons += "data folder not writable\n";
  if (!log_writable) reasons += "status log not writable\n";
  if (!loop_turning) reasons += "event loop not turning\n";
  return reasons;
}

bool DataFolderWritable(const std::string& data_path) {
  // Creating or renaming entries in a folder takes search permission as well as write permission,
  // hence both flags.
  return !data_path.empty() && ::access(data_path.c_str(), W_OK | X_OK) == 0;
}

bool DataFolderReachable(const std::string& data_path) {
  if (data_path.empty()) return false;
  struct stat st;
  // stat follows symbolic links, so a link to a folder passes, while a plain file at this path
  // fails.
  if (::stat(data_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::access(data_path.c_str(), R_OK | X_OK) != 0) return false;
  return FileExistsCi(JoinPath(data_path, "POSSETUP.DBF"));
}

}  // namespace kelvane
