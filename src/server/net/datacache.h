#pragma once
// TDataCache: reply lines kept under a key chosen by the user of the cache, valid for less than
// two minutes after they were filled. The cache has no lock of its own; its users guard it with
// theirs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvane {

class TDataCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kLifetime{120};  // 1/720 of a day

  // clock: the time source (tests give their own); by default the monotonic clock.
  explicit TDataCache(Clock clock = {});

  void Fill(const std::vector<std::string>& lines, int32_t key);
  void Invalidate();
  // True only when filled, the key is the stored one and less than two minutes have passed.
  bool IsValid(int32_t key) const;
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::chrono::steady_clock::time_point Now() const;

  Clock clock_;
  bool valid_ = false;
  std::chrono::steady_clock::time_point filled_at_{};
  int32_t key_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace kelvane
