#pragma once
// Kills aimed at moments of the server's work (moments.cc).

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "shop.h"
#include "watch.h"

namespace kelvane::shopday {

class Aimer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Result {
    bool hit = false;  // the operation aimed at was in progress when the signal went
  };

  Aimer(Shop& shop, std::string config_dir, unsigned seed);
  ~Aimer();
  // Before every start of the server: the kill that comes next is aimed at `next` (a backup is
  // made due at this start only for a kill aimed at it).
  void BeforeStart(Moment next);
  // Brings about or waits for the moment (no longer than `give_up`), then calls `signal`, which
  // kills the server.
  Result Kill(Moment m, int port, const std::function<void()>& signal, Clock::time_point give_up);
  // "suspend 2 (2 in progress), ..."
  std::string Summary() const;

 private:
  Shop& shop_;
  std::string config_;
  std::mt19937 rng_;
  std::unique_ptr<FolderWatch> backup_watch_;
  std::map<Moment, std::pair<int, int>> stats_;  // kills, and those in progress
  // What earlier aims learned of the operations' lengths.
  Clock::duration reindex_span_ = std::chrono::milliseconds(1500);
  bool learned_reindex_ = false;
  int packs_ = 6;
  Clock::duration merge_span_ = std::chrono::milliseconds(100);
  Clock::duration backup_span_ = std::chrono::milliseconds(20);
};

}  // namespace kelvane::shopday
