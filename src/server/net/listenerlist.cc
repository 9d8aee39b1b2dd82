#include "server/net/listenerlist.h"

#include <arpa/inet.h>

#include <algorithm>
#include <system_error>

#include "server/net/netlog.h"

namespace kelvane {

namespace {
std::atomic<int> worker_counter{0};  // program-wide; every worker creation takes the next number
}

TListenerList::TListenerList(TZrListenThread::DisconnectEvent disconnect,
                             TRxTx::ProcessEvent process, TListenerSettings settings)
    : settings_(settings), disconnect_(std::move(disconnect)), process_(std::move(process)) {}

void TListenerList::Close() {
  std::lock_guard lock(lock_);
  closing_ = true;
  worker_free_.notify_all();
}

TListenerList::~TListenerList() {
  std::vector<std::unique_ptr<TRxTx>> all;
  {
    std::lock_guard lock(lock_);
    closing_ = true;
    worker_free_.notify_all();
    all.swap(workers_);
    for (auto& w : retired_) all.push_back(std::move(w));
    retired_.clear();
  }
  for (auto& w : all) {
    w->Terminate();
    w->Interrupt();
  }
  all.clear();  // each destructor joins its thread
}

std::string TListenerList::NextWorkerName(bool persistent, const sockaddr_in& peer) {
  const int number = ++worker_counter;
  if (!persistent) return "RxTx " + std::to_string(number);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return std::string("RxTx ") + text;
}

std::string TListenerList::ListStatusLocked() const {
  std::string status;
  status.reserve(workers_.size());
  for (const auto& w : workers_) {
    status += w->Persistent() ? 'P' : w->Connected() ? '*' : '-';
  }
  return status;
}

void TListenerList::ReapLocked() {
  std::erase_if(retired_, [](const std::unique_ptr<TRxTx>& w) {
    if (!w->Finished()) return false;
    w->Join();
    return true;
  });
}

void TListenerList::WorkerFreed() {
  // Only a Handover waiting at the worker limit needs to hear of it.
  if (waiters_.load() == 0) return;
  std::lock_guard lock(lock_);
  worker_free_.notify_all();
}

TRxTx* TListenerList::Handover(int socket, const sockaddr_in& peer, bool persistent) {
  TNetLog& log = NetLog();
  const char* port_name = persistent ? "Server" : "Second";
  std::unique_lock lock(lock_);
  ReapLocked();
  size_t search = 0;
  for (;;) {
    if (closing_) return nullptr;
    auto found = workers_.end();
    if (!persistent) {
      found = std::find_if(
          workers_.begin() + static_cast<std::ptrdiff_t>(search), workers_.end(),
          [](const std::unique_ptr<TRxTx>& w) { return !w->Persistent() && !w->Connected(); });
    }
    if (found == workers_.end()) {
      if (static_cast<int>(workers_.size()) >= settings_.max_workers && persistent) {
        // A broadcast terminal needs a worker of its own: an idle request worker makes room.
        auto idle = std::find_if(workers_.begin(), workers_.end(),
                                 [](const auto& w) { return !w->Persistent() && !w->Connected(); });
        if (idle != workers_.end()) {
          (*idle)->Terminate();
          retired_.push_back(std::move(*idle));
          workers_.erase(idle);
        }
      }
      if (static_cast<int>(workers_.size()) >= settings_.max_workers) {
        // At the limit: wait for a request worker to come free or a worker to leave. The
        // waiter is counted before the last look, so a worker freed in between either is seen
        // here or sees the waiter and notifies (both sides use sequentially consistent order).
        ++waiters_;
        const bool any_free =
            !persistent && std::any_of(workers_.begin(), workers_.end(), [](const auto& w) {
              return !w->Persistent() && !w->Connected();
            });
        if (!any_free) worker_free_.wait(lock);
        --waiters_;
        search = 0;
        continue;
      }
      std::unique_ptr<TRxTx> worker;
      try {
        worker =
            std::make_unique<TRxTx>(NextWorkerName(persistent, peer), persistent, settings_.worker);
      } catch (const std::exception& e) {
        log.WriteStatus(port_name, std::string("Could not create a worker: ") + e.what());
        return nullptr;
      }
      TRxTx* w = worker.get();
      w->SetProcessEvent(process_);
      w->SetDisconnectEvent(disconnect_);
      w->SetFreeEvent([this] { WorkerFreed(); });
      workers_.push_back(std::move(worker));
      if (log.Verbose()) {
        log.LogVerbose(port_name,
                       "Creating " + w->Name() + ". List status " + ListStatusLocked() + ".");
      }
      if (!w->TakeConnection(socket, peer)) {
        workers_.pop_back();
        return nullptr;
      }
      try {
        w->Start();
      } catch (const std::system_error& e) {
        // No thread to be had: this connection is refused, the port goes on accepting.
        log.WriteStatus(port_name, std::string("Could not start ") + w->Name() + ": " + e.what());
        w->SetSocket(-1);
        workers_.pop_back();
        return nullptr;
      }
      return w;
    }
    TRxTx* w = found->get();
    if (log.Verbose()) {
      log.LogVerbose(port_name,
                     "Reusing " + w->Name() + ". List status " + ListStatusLocked() + ".");
    }
    if (w->TakeConnection(socket, peer)) return w;
    search = static_cast<size_t>(found - workers_.begin()) + 1;
    log.WriteStatus(port_name,
                    "We need to use another thread. Looking at #" + std::to_string(search));
  }
}

int TListenerList::BusyCount() const {
  std::lock_guard lock(lock_);
  return static_cast<int>(std::count_if(workers_.begin(), workers_.end(),
                                        [](const auto& w) { return w->Connected(); }));
}

int TListenerList::Count() const {
  std::lock_guard lock(lock_);
  return static_cast<int>(workers_.size());
}

std::string TListenerList::StatusText() const {
  std::lock_guard lock(lock_);
  int busy = 0;
  for (const auto& w : workers_) busy += w->Connected() ? 1 : 0;
  return std::to_string(busy) + " / " + std::to_string(workers_.size());
}

std::string TListenerList::ListStatus() const {
  std::lock_guard lock(lock_);
  return ListStatusLocked();
}

void TListenerList::Broadcast(std::string_view text) {
  std::lock_guard lock(lock_);
  for (const auto& w : workers_) {
    if (w->Persistent()) w->QueueBroadcast(text);
  }
}

void TListenerList::Remove(TZrListenThread* worker) {
  std::lock_guard lock(lock_);
  auto it = std::find_if(workers_.begin(), workers_.end(),
                         [worker](const auto& w) { return w.get() == worker; });
  if (it == workers_.end()) return;
  (*it)->Terminate();
  retired_.push_back(std::move(*it));
  workers_.erase(it);
  worker_free_.notify_all();
  ReapLocked();
}

}  // namespace kelvane
