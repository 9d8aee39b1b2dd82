#pragma once
// TCpuUsage: the share of time the first processor was busy since the previous reading, for
// the "Connected (CPU: <n>%)" log line. Read from the idle time of "cpu0" in /proc/stat.

#include <chrono>
#include <cstdint>

namespace kelvane {

class TCpuUsage {
 public:
  TCpuUsage();  // the first reading measures from here
  // Busy share in whole percent (0 to 100) since the previous reading; 0 when no time has
  // passed or the idle counter cannot be read.
  int Percent();

  // (10,000,000 - idle ticks / elapsed seconds) / 10,000,000 * 100, rounded, kept within
  // 0..100; idle ticks in 100-ns units. 0 when elapsed_ms is not positive.
  static int PercentFrom(int64_t idle_ticks_100ns, int64_t elapsed_ms);

 private:
  static bool ReadIdleTicks(int64_t& ticks_100ns);

  int64_t last_idle_ = 0;
  std::chrono::steady_clock::time_point last_time_;
  bool valid_ = false;
};

// The program's one instance; callable from any thread (serialised inside).
int CpuUsagePercent();

}  // namespace kelvane
