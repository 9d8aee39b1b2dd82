/*
 * Keeps a table of addresses and names that a single background thread fills in. ResolveName
 * answers at once from the table and, for an unknown address, leaves an empty entry and wakes Run.
 * Run looks up the empty entries with the lock released, stores the results and then calls
 * refresh, so the caller can ask again.
 */
#include "server/ipresolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>

namespace kelvane {

std::string ReverseLookup(const std::string& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return address;
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return address;
  }
  return host;
}

TIpResolver::TIpResolver(bool resolve_names, std::function<void()> refresh)
    : resolve_names_(resolve_names), refresh_(std::move(refresh)), lookup_(ReverseLookup) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "IP resolver");
    Run();
  });
}

TIpResolver::~TIpResolver() {
  {
    std::lock_guard lock(mu_);
    refresh_ = nullptr;
    terminated_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void TIpResolver::SetLookup(Lookup lookup) {
  std::lock_guard lock(mu_);
  lookup_ = std::move(lookup);
}

std::string TIpResolver::ResolveName(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = names_.find(address);
  if (it != names_.end() && !it->second.empty()) return it->second;
  if (it == names_.end()) names_.emplace(address, "");
  pending_ = true;
  wake_.notify_all();
  return "Unknown - " + address;
}

void TIpResolver::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || terminated_; });
    if (terminated_) return;
    // Cleared before the scan: an address queued while the lock is released sets it again and gets
    // another pass, even if its place in the map has already gone by.
    pending_ = false;
    bool filled = false;
    for (auto& [address, name] : names_) {
      if (!name.empty()) continue;
      std::string found = address;
      if (resolve_names_) {
        Lookup lookup = lookup_;
        lock.unlock();  // a DNS look-up may take seconds; never hold the table meanwhile
        found = lookup(address);
        lock.lock();
        if (terminated_) return;
      }
      // The table only grows, so the entry is still there.
      names_[address] = found.empty() ? address : found;
      filled = true;
    }
    if (filled && refresh_) {
      // The copy is called without the lock, so the callback may call ResolveName, which takes the
      // same non-recursive mutex.
      auto refresh = refresh_;
      lock.unlock();
      refresh();
      lock.lock();
    }
  }
}

}  // namespace kelvane
