#pragma once
// TIpResolver: names for the terminals' addresses in the connected-clients list. Look-ups run
// on the thread "IP resolver" so the main thread never waits for DNS; until a name is known the
// list shows "Unknown - <address>".

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kelvane {

class TIpResolver {
 public:
  using Lookup = std::function<std::string(const std::string& address)>;

  // resolve_names: the setting ResolveClientIP, read once at start; off, every address is its own
  // name. `refresh` runs (on the resolver thread) after names were filled in.
  TIpResolver(bool resolve_names, std::function<void()> refresh);
  ~TIpResolver();  // clears the refresh callback, ends and joins the thread
  TIpResolver(const TIpResolver&) = delete;
  TIpResolver& operator=(const TIpResolver&) = delete;

  // The stored name of the address, or "Unknown - <address>" after queueing it for look-up.
  std::string ResolveName(const std::string& address);
  // Replaces the reverse look-up (tests).
  void SetLookup(Lookup lookup);

 private:
  void Run();

  const bool resolve_names_;
  std::mutex mu_;  // the resolver lock: guards the table and the callbacks
  std::condition_variable wake_;
  std::map<std::string, std::string> names_;  // address -> name ("" while unresolved)
  std::function<void()> refresh_;
  Lookup lookup_;
  bool pending_ = false;
  bool terminated_ = false;
  std::thread thread_;
};

// Reverse look-up of an IPv4 address: the host's name, or the address itself when not found.
std::string ReverseLookup(const std::string& address);

}  // namespace kelvane
