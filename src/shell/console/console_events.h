#pragma once
// TConsoleEvents: the change notices behind the console's live stream. Parts of the server call
// Notify(topic) when something the console shows changed; each open stream waits in Wait on a
// condition variable until a topic it has not seen yet changed, so a console left open while
// nothing happens costs no wake-ups.
//
// Streams are bounded (kMaxStreams): a new stream beyond the bound ends the oldest one, which
// is how a stream whose browser went away without a word is let go.
//
// Threads: any.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "shell/console/console_hooks.h"

namespace kelvane {

class TConsoleEvents : public TChangeSink {
 public:
  static constexpr int kMaxStreams = 16;

  void Notify(std::string_view topic) override;
  // A flag kept true while at least one stream is open (and not shut down), so that those who
  // notify can skip the notice while nobody watches. Null: none.
  void SetWatchedFlag(std::atomic<bool>* flag);
  // Told whether a stream that shows the request and reply displays is open, each time that may
  // have changed; called under the events' lock, so the count and the answer are one step with
  // the stream's opening or closing (a stream opening while another closes is never left without
  // its displays). Empty: none.
  void SetDisplaysHook(std::function<void(bool)> hook);

  // A new stream; returns its id. `displays`: the stream's page shows the request and reply
  // displays, which are filled only while such a stream is open.
  uint64_t Open(bool displays);
  void CloseStream(uint64_t id);
  // Waits until a topic changed after `seen` (a sequence number; 0 at the start), then returns
  // those topics and advances `seen`. Empty when the stream was ended (shutdown, or pushed out
  // by newer streams).
  std::set<std::string> Wait(uint64_t id, uint64_t& seen);
  // Ends every stream and refuses new ones.
  void Shutdown();

  int Streams() const;
  bool DisplaysWatched() const;
  uint64_t Sequence() const;

 private:
  struct Stream {
    bool displays;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t sequence_ = 0;
  std::map<std::string, uint64_t, std::less<>> last_change_;  // topic -> sequence
  std::map<uint64_t, Stream> streams_;                        // by id, oldest first
  uint64_t next_id_ = 1;
  bool shutdown_ = false;
  std::atomic<bool>* watched_flag_ = nullptr;
  std::function<void(bool)> displays_hook_;
  // Coalescing of the frequent topics: epoch_ advances (under mu_) whenever a stream takes its
  // changes or reads the sequence to start from; noted_[i] is the epoch in which frequent topic
  // i was last recorded (0: never, epochs start at 1).
  mutable std::atomic<uint64_t> epoch_{1};
  std::atomic<uint64_t> noted_[2] = {0, 0};
  void UpdateWatchedLocked();
};

}  // namespace kelvane
