#include "shell/console/console_events.h"

#include <iterator>

namespace kelvane {

namespace {

// The topics the request workers notify per request; their repeats are coalesced.
constexpr std::string_view kFrequentTopics[] = {"status", "activity"};

int FrequentSlot(std::string_view topic) {
  for (size_t i = 0; i < std::size(kFrequentTopics); ++i) {
    if (kFrequentTopics[i] == topic) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

void TConsoleEvents::Notify(std::string_view topic) {
  // A frequent topic already recorded since the last time a stream took its changes (or read
  // the sequence to start from) is newer than what every stream has seen: each will report it,
  // and the waiting ones were woken by that record. The repeat needs neither the lock nor a
  // wake-up.
  const int slot = FrequentSlot(topic);
  if (slot >= 0) {
    const uint64_t noted = noted_[slot].load(std::memory_order_acquire);
    if (noted == epoch_.load(std::memory_order_acquire)) return;
  }
  {
    std::lock_guard lock(mu_);
    ++sequence_;
    auto it = last_change_.find(topic);
    if (it == last_change_.end()) {
      last_change_.emplace(std::string(topic), sequence_);
    } else {
      it->second = sequence_;
    }
    if (slot >= 0) noted_[slot].store(epoch_.load(std::memory_order_relaxed));
  }
  cv_.notify_all();
}

void TConsoleEvents::SetWatchedFlag(std::atomic<bool>* flag) {
  std::lock_guard lock(mu_);
  watched_flag_ = flag;
  UpdateWatchedLocked();
}

void TConsoleEvents::SetDisplaysHook(std::function<void(bool)> hook) {
  std::lock_guard lock(mu_);
  displays_hook_ = std::move(hook);
  UpdateWatchedLocked();
}

void TConsoleEvents::UpdateWatchedLocked() {
  if (watched_flag_ != nullptr) {
    watched_flag_->store(!shutdown_ && !streams_.empty(), std::memory_order_release);
  }
  if (displays_hook_) {
    bool displays = false;
    for (const auto& [id, stream] : streams_) displays = displays || stream.displays;
    displays_hook_(!shutdown_ && displays);
  }
}

uint64_t TConsoleEvents::Open(bool displays) {
  std::unique_lock lock(mu_);
  if (shutdown_) return 0;
  while (static_cast<int>(streams_.size()) >= kMaxStreams) {
    // The oldest leaves now; its Wait returns empty and its own CloseStream finds nothing.
    streams_.erase(streams_.begin());
  }
  const uint64_t id = next_id_++;
  streams_.emplace(id, Stream{displays});
  UpdateWatchedLocked();
  lock.unlock();
  cv_.notify_all();  // a pushed-out stream notices
  return id;
}

void TConsoleEvents::CloseStream(uint64_t id) {
  std::lock_guard lock(mu_);
  streams_.erase(id);
  UpdateWatchedLocked();
}

std::set<std::string> TConsoleEvents::Wait(uint64_t id, uint64_t& seen) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return shutdown_ || !streams_.contains(id) || sequence_ > seen; });
  std::set<std::string> topics;
  if (shutdown_ || !streams_.contains(id)) return topics;
  for (const auto& [topic, when] : last_change_) {
    if (when > seen) topics.insert(topic);
  }
  seen = sequence_;
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  return topics;
}

void TConsoleEvents::Shutdown() {
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    streams_.clear();
    UpdateWatchedLocked();
  }
  cv_.notify_all();
}

int TConsoleEvents::Streams() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(streams_.size());
}

bool TConsoleEvents::DisplaysWatched() const {
  std::lock_guard lock(mu_);
  for (const auto& [id, stream] : streams_) {
    if (stream.displays) return true;
  }
  return false;
}

uint64_t TConsoleEvents::Sequence() const {
  std::lock_guard lock(mu_);
  epoch_.fetch_add(1, std::memory_order_acq_rel);  // a stream may start from here
  return sequence_;
}

}  // namespace kelvane
