#pragma once
// TStopWatch: times a request on the monotonic high-resolution clock.

#include <chrono>
#include <cstdint>
#include <string>

namespace kelvane {

class TStopWatch {
 public:
  void Reset();  // accumulated 0, not running
  void Start();  // running from now
  void Stop();   // adds the running part to the accumulated time
  // Accumulated time plus the running part, in whole milliseconds (truncated).
  int64_t ElapsedMilliseconds() const;
  // The same as decimal text, as the "STAT¦OK¦<ms>" line shows it.
  std::string ElapsedMs() const;
  bool Running() const { return running_; }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::duration accumulated_{0};
  Clock::time_point start_{};
  bool running_ = false;
};

}  // namespace kelvane
