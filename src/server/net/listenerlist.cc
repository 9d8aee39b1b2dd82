#include "server/net/listenerlist.h"

#include <arpa/inet.h>

#include <algorithm>
#include <system_error>

#include "server/net/netlog.h"

namespace kelvane {

namespace {

std::atomic<int> worker_counter{0};  // program-wide; every worker creation takes the next number

// Connections whose request is read at once: as many as there may be request workers, and no
// fewer than this.
constexpr int kMinReading = 64;

// Lines about a limit being reached come at most this often, however often it is reached.
constexpr auto kLimitLogInterval = std::chrono::seconds(60);

// A pool without a worker would answer nothing and could never be shut down.
TListenerSettings Sane(TListenerSettings s) {
  s.max_workers = std::max(1, s.max_workers);
  s.max_broadcast_clients = std::max(1, s.max_broadcast_clients);
  return s;
}

std::string AddressText(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

TListenerList::TListenerList(TZrListenThread::DisconnectEvent disconnect,
                             TRxTx::ProcessEvent process, TListenerSettings settings)
    : settings_(Sane(settings)), disconnect_(std::move(disconnect)), process_(std::move(process)) {
  TRequestReaderSettings reader;
  reader.request_timeout_ms = settings_.worker.request_timeout_ms;
  reader.max_request_bytes = settings_.worker.max_request_bytes;
  reader.max_pending = std::max(kMinReading, settings_.max_workers);
  reader_ = std::make_unique<TRequestReader>(
      reader, [this](int socket, const sockaddr_in& peer, std::vector<std::string> lines,
                     bool wait) { return Serve(socket, peer, std::move(lines), wait); });
}

void TListenerList::Close() {
  closing_ = true;
  {
    std::lock_guard lock(requests_lock_);
    worker_free_.notify_all();
  }
  reader_->Close();
}

void TListenerList::Open() {
  closing_ = false;
  reader_->Open();
}

TListenerList::~TListenerList() {
  Close();
  reader_.reset();  // its thread may be in Serve: that returns now the pool is closing
  std::vector<std::unique_ptr<TRxTx>> all;
  {
    std::scoped_lock lock(requests_lock_, broadcasts_lock_);
    all.swap(requests_);
    for (auto& w : broadcasts_) all.push_back(std::move(w));
    for (auto& w : retired_) all.push_back(std::move(w));
    broadcasts_.clear();
    retired_.clear();
  }
  for (auto& w : all) {
    w->Terminate();
    w->Interrupt();
  }
  all.clear();  // each destructor joins its thread
}

std::string TListenerList::ListStatusLocked() const {
  // Worker ids follow the order of creation: the two lists merged by id give the pool's order.
  std::string status;
  status.reserve(requests_.size() + broadcasts_.size());
  auto r = requests_.begin();
  auto b = broadcasts_.begin();
  while (r != requests_.end() || b != broadcasts_.end()) {
    if (b == broadcasts_.end() || (r != requests_.end() && (*r)->Id() < (*b)->Id())) {
      status += (*r++)->Connected() ? '*' : '-';
    } else {
      status += 'P';
      ++b;
    }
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
  // Only a Serve waiting at the worker limit needs to hear of it.
  if (waiters_.load() == 0) return;
  std::lock_guard lock(requests_lock_);
  worker_free_.notify_all();
}

std::unique_ptr<TRxTx> TListenerList::NewWorker(bool persistent, const sockaddr_in& peer,
                                                int socket, std::vector<std::string> lines) {
  TNetLog& log = NetLog();
  const char* port_name = persistent ? "Server" : "Second";
  const int number = ++worker_counter;
  const std::string name = "RxTx " + (persistent ? AddressText(peer) : std::to_string(number));
  std::unique_ptr<TRxTx> worker;
  try {
    worker = std::make_unique<TRxTx>(name, persistent, settings_.worker, number);
  } catch (const std::exception& e) {
    log.WriteStatus(port_name, std::string("Could not create a worker: ") + e.what());
    return nullptr;
  }
  worker->SetProcessEvent(process_);
  worker->SetDisconnectEvent(disconnect_);
  worker->SetFreeEvent([this] { WorkerFreed(); });
  worker->TakeConnection(socket, peer, std::move(lines));
  try {
    worker->Start();
  } catch (const std::system_error& e) {
    // No thread to be had: this connection is refused, the port goes on accepting.
    log.WriteStatus(port_name, std::string("Could not start ") + worker->Name() + ": " + e.what());
    worker->ReleaseSocket();  // the caller closes it
    return nullptr;
  }
  return worker;
}

bool TListenerList::Handover(int socket, const sockaddr_in& peer, bool persistent, int* worker_id) {
  if (persistent) return HandoverBroadcast(socket, peer, worker_id);
  return reader_->Add(socket, peer);
}

bool TListenerList::HandoverBroadcast(int socket, const sockaddr_in& peer, int* worker_id) {
  TNetLog& log = NetLog();
  const bool verbose = log.Verbose();
  // The list status (verbose only) covers both kinds of worker.
  std::unique_lock requests(requests_lock_, std::defer_lock);
  std::unique_lock broadcasts(broadcasts_lock_, std::defer_lock);
  if (verbose) {
    std::lock(requests, broadcasts);
  } else {
    broadcasts.lock();
  }
  ReapLocked();
  if (closing_) return false;
  if (static_cast<int>(broadcasts_.size()) >= settings_.max_broadcast_clients) {
    // A line for the first refusal, then at most one a minute with the number refused since.
    ++refused_since_log_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_refused_log_ >= kLimitLogInterval) {
      std::string line = "Broadcast connection from " + AddressText(peer) +
                         " refused: " + std::to_string(settings_.max_broadcast_clients) +
                         " broadcast terminals connected (MaxBroadcastClients)";
      if (refused_since_log_ > 1) {
        line += "; " + std::to_string(refused_since_log_) + " refused since the last such line";
      }
      log.WriteStatus("Server", line);
      last_refused_log_ = now;
      refused_since_log_ = 0;
    }
    return false;
  }
  std::unique_ptr<TRxTx> worker = NewWorker(true, peer, socket, {});
  if (!worker) return false;
  TRxTx* w = worker.get();
  if (verbose) {  // the newest worker comes last
    log.LogVerbose("Server",
                   "Creating " + w->Name() + ". List status " + ListStatusLocked() + "P.");
  }
  broadcasts_.push_back(std::move(worker));
  if (worker_id != nullptr) *worker_id = w->Id();
  return true;
}

bool TListenerList::Serve(int socket, const sockaddr_in& peer, std::vector<std::string> lines,
                          bool wait) {
  TNetLog& log = NetLog();
  std::unique_lock lock(requests_lock_);
  // The list status of the verbose lines covers both kinds of worker.
  auto status = [this] {
    std::lock_guard broadcasts(broadcasts_lock_);
    return ListStatusLocked();
  };
  for (;;) {
    if (closing_) return false;
    const auto found = std::find_if(requests_.begin(), requests_.end(),
                                    [](const auto& w) { return !w->Connected(); });
    if (found != requests_.end()) {
      TRxTx* w = found->get();
      if (log.Verbose()) {
        log.LogVerbose("Second", "Reusing " + w->Name() + ". List status " + status() + ".");
      }
      // A free worker holds no socket, and only this thread (under this lock) gives it one.
      w->TakeConnection(socket, peer, std::move(lines));
      return true;
    }
    if (static_cast<int>(requests_.size()) < settings_.max_workers) {
      std::unique_ptr<TRxTx> worker = NewWorker(false, peer, socket, std::move(lines));
      if (!worker) return false;
      // The new worker, last in the list, is shown as it was before it took the connection.
      if (log.Verbose()) {
        log.LogVerbose("Second", "Creating " + worker->Name() + ". List status " + status() + "-.");
      }
      requests_.push_back(std::move(worker));
      return true;
    }
    if (!wait) return false;
    // Every request worker is busy: wait for one to come free. The waiter is counted before the
    // last look, so a worker freed in between either is seen here or sees the waiter and
    // notifies (both sides use sequentially consistent order).
    const auto now = std::chrono::steady_clock::now();
    if (now - last_busy_log_ >= kLimitLogInterval) {
      last_busy_log_ = now;
      log.WriteStatus("Second", "All " + std::to_string(settings_.max_workers) +
                                    " request workers are busy (MaxWorkers): requests wait for "
                                    "a free worker");
    }
    ++waiters_;
    const bool any_free = std::any_of(requests_.begin(), requests_.end(),
                                      [](const auto& w) { return !w->Connected(); });
    if (!any_free && !closing_) worker_free_.wait(lock);
    --waiters_;
  }
}

bool TListenerList::PeerOf(int id, std::string* address) const {
  std::lock_guard lock(broadcasts_lock_);
  for (const auto& w : broadcasts_) {
    if (w->Id() == id) {
      if (address != nullptr) *address = w->PeerAddress();
      return true;
    }
  }
  return false;
}

int TListenerList::BusyCount() const {
  std::scoped_lock lock(requests_lock_, broadcasts_lock_);
  const auto busy = [](const auto& w) { return w->Connected(); };
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), busy) +
                          std::count_if(broadcasts_.begin(), broadcasts_.end(), busy));
}

int TListenerList::Count() const {
  std::scoped_lock lock(requests_lock_, broadcasts_lock_);
  return static_cast<int>(requests_.size() + broadcasts_.size());
}

TListenerList::Figures TListenerList::GetFigures() const {
  std::scoped_lock lock(requests_lock_, broadcasts_lock_);
  Figures f;
  for (const auto& w : requests_) f.busy += w->Connected() ? 1 : 0;
  for (const auto& w : broadcasts_) {
    f.busy += w->Connected() ? 1 : 0;
    f.broadcast_queue_bytes += w->SendQueue().Count();
  }
  f.total = static_cast<int>(requests_.size() + broadcasts_.size());
  f.broadcast_terminals = static_cast<int>(broadcasts_.size());
  return f;
}

std::string TListenerList::StatusText() const {
  std::scoped_lock lock(requests_lock_, broadcasts_lock_);
  int busy = 0;
  for (const auto& w : requests_) busy += w->Connected() ? 1 : 0;
  for (const auto& w : broadcasts_) busy += w->Connected() ? 1 : 0;
  return std::to_string(busy) + " / " + std::to_string(requests_.size() + broadcasts_.size());
}

std::string TListenerList::ListStatus() const {
  std::scoped_lock lock(requests_lock_, broadcasts_lock_);
  return ListStatusLocked();
}

void TListenerList::Broadcast(std::string_view text) {
  std::lock_guard lock(broadcasts_lock_);
  for (const auto& w : broadcasts_) w->QueueBroadcast(text);
}

void TListenerList::Remove(TZrListenThread* worker) {
  std::lock_guard lock(broadcasts_lock_);
  auto it = std::find_if(broadcasts_.begin(), broadcasts_.end(),
                         [worker](const auto& w) { return w.get() == worker; });
  if (it == broadcasts_.end()) return;
  (*it)->Terminate();
  retired_.push_back(std::move(*it));
  broadcasts_.erase(it);
  ReapLocked();
}

}  // namespace kelvane
