/*
 * Turns the growing idle counter of cpu0 into a busy percentage by comparing two readings. The
 * constructor takes the first baseline; Percent reads again, passes the differences to PercentFrom
 * and stores the new baseline. CpuUsagePercent keeps one instance under a mutex, so its callers
 * share that baseline.
 */
#include "server/net/cpuusage.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace kelvane {

TCpuUsage::TCpuUsage() : last_time_(std::chrono::steady_clock::now()) {
  valid_ = ReadIdleTicks(last_idle_);
}

bool TCpuUsage::ReadIdleTicks(int64_t& ticks_100ns) {
  FILE* f = std::fopen("/proc/stat", "r");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long user, nice, system, idle;
    if (std::strncmp(line, "cpu0 ", 5) == 0 &&
        std::sscanf(line + 5, "%llu %llu %llu %llu", &user, &nice, &system, &idle) == 4) {
      const long hz = sysconf(_SC_CLK_TCK);
      // The counter is in clock ticks; at 100 ticks per second, one tick becomes 100,000 units of
      // 100 ns.
      ticks_100ns = static_cast<int64_t>(idle) * (10000000 / (hz > 0 ? hz : 100));
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}

int TCpuUsage::PercentFrom(int64_t idle_ticks_100ns, int64_t elapsed_ms) {
  if (elapsed_ms <= 0) return 0;
  // With 25,000,000 idle units over 5000 ms this is 5,000,000 per second, hence 50 percent.
  const double idle_per_second =
      static_cast<double>(idle_ticks_100ns) * 1000.0 / static_cast<double>(elapsed_ms);
  const double percent = (10000000.0 - idle_per_second) / 10000000.0 * 100.0;
  const long rounded = std::lround(percent);
  return static_cast<int>(rounded < 0 ? 0 : rounded > 100 ? 100 : rounded);
}

int TCpuUsage::Percent() {
  const auto now = std::chrono::steady_clock::now();
  int64_t idle = 0;
  // A return before the baseline is stored leaves it alone, so the next successful call measures
  // over the longer span.
  if (!ReadIdleTicks(idle)) return 0;
  const int64_t elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last_time_).count();
  if (elapsed_ms <= 0) return 0;
  const int result = valid_ ? PercentFrom(idle - last_idle_, elapsed_ms) : 0;
  last_idle_ = idle;
  last_time_ = now;
  valid_ = true;
  return result;
}

int CpuUsagePercent() {
  static std::mutex mutex;
  static TCpuUsage usage;
  std::lock_guard lock(mutex);
  return usage.Percent();
}

}  // namespace kelvane
