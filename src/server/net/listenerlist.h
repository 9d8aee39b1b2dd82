#pragma once
// TListenerList: the worker pool of both ports. It hands accepted sockets to workers, counts them
// and distributes broadcasts.
//
// - A request connection is read by the pool's TRequestReader (once on the accept thread, then
//   on the reader's own thread if need be); once its request has arrived whole it is given to the
//   first free request worker in list order, or to a new one. At most MaxWorkers request workers
//   exist: beyond that a complete request waits for a worker to come free (on the reader's
//   thread, never the accept thread's), and the status log says so once a minute at most.
// - A broadcast terminal gets a worker of its own, up to MaxBroadcastClients of them; one more is
//   refused (its connection closed) with a status-log line. Broadcast workers never take the
//   place of request workers, so terminals that keep the broadcast port open cannot starve the
//   request port.
//
// The pool lock comes in two halves: one guards the request workers, the other the broadcast
// workers. Serving a request never waits for a broadcast being queued, a broadcast terminal
// coming or going, or the reverse. Lock order: the request half, then the broadcast half, then a
// worker's socket lock, then a FIFO's lock.
//
// Shutdown: Close the pool, stop both ports, then destroy the pool after the main event loop has
// stopped (or on another thread than the loop's, since a broadcast worker may be waiting for its
// disconnect event to run there).

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/net/requestreader.h"
#include "server/net/rxtx.h"

namespace kelvane {

struct TListenerSettings {
  TRxTxSettings worker;             // request and send time limits, largest request
  int max_workers = 512;            // MaxWorkers: request workers, and requests read at once
  int max_broadcast_clients = 512;  // MaxBroadcastClients: broadcast terminals connected at once
};

class TListenerList {
 public:
  TListenerList(TZrListenThread::DisconnectEvent disconnect, TRxTx::ProcessEvent process,
                TListenerSettings settings = {});
  ~TListenerList();  // Close, then ends every worker and waits for them
  TListenerList(const TListenerList&) = delete;
  TListenerList& operator=(const TListenerList&) = delete;

  // From now on Handover refuses every socket, connections whose request is still being read are
  // closed, and a request waiting for a free worker is closed at once. Call it before stopping
  // the ports, so that nothing on the accept path waits while the ports stop.
  void Close();
  // Takes connections again after Close.
  void Open();

  // Takes an accepted socket; runs on the accept thread of the port and never waits. A request
  // connection goes to the request reader (see TRequestReader::Add); a broadcast (persistent)
  // connection gets a new worker at once, whose Id goes to *worker_id. False when the socket was
  // not taken (the caller closes it): the pool is closed, a limit is reached, or no thread can be
  // made.
  //
  // A broadcast worker may end and be freed as soon as its terminal hangs up: hold on to its Id
  // (see PeerOf), never to the worker itself.
  bool Handover(int socket, const sockaddr_in& peer, bool persistent, int* worker_id = nullptr);
  // The peer address of the broadcast worker `id` while it is in the pool.
  bool PeerOf(int id, std::string* address) const;
  // Workers that hold a socket (both kinds).
  int BusyCount() const;
  int Count() const;
  // Busy and total workers, broadcast terminals and the broadcast text they have queued, taken
  // together under the pool lock (for monitoring; not for the request path).
  struct Figures {
    int busy = 0, total = 0, broadcast_terminals = 0;
    int64_t broadcast_queue_bytes = 0;
  };
  Figures GetFigures() const;
  // "<busy> / <total>", e.g. "2 / 5".
  std::string StatusText() const;
  // One character per worker in list order: "P" broadcast, "*" busy request, "-" free request.
  std::string ListStatus() const;
  // Appends text (complete lines ending with CR LF) to every broadcast worker's send queue. A
  // terminal whose queue would pass the worker's max_broadcast_queue_bytes is dropped instead
  // (see TRxTx::QueueBroadcast); the others are not held up by it.
  void Broadcast(std::string_view text);
  // Marks the worker terminated and takes it out of the list (the main window calls it from the
  // disconnect event). Its thread ends and is reaped later.
  void Remove(TZrListenThread* worker);
  // Connections whose request is being read, and the bytes their buffers hold.
  TRequestReader::Stats ReaderStats() const { return reader_->GetStats(); }

 private:
  // Gives a connection whose request has been read to a request worker. With `wait` (the
  // reader's thread) it waits at the worker limit and is false only when the pool closes;
  // without (the accept thread) it is false when no worker can be had at once.
  bool Serve(int socket, const sockaddr_in& peer, std::vector<std::string> lines, bool wait);
  bool HandoverBroadcast(int socket, const sockaddr_in& peer, int* worker_id);
  // A new worker with the connection, started; none (logged) when no thread can be had.
  std::unique_ptr<TRxTx> NewWorker(bool persistent, const sockaddr_in& peer, int socket,
                                   std::vector<std::string> lines);
  // REQUIRES: both halves of the pool lock. The list status over both kinds, in creation order.
  std::string ListStatusLocked() const;
  void ReapLocked();  // REQUIRES: the broadcast half
  void WorkerFreed();

  const TListenerSettings settings_;
  TZrListenThread::DisconnectEvent disconnect_;
  TRxTx::ProcessEvent process_;
  std::atomic<bool> closing_{false};

  mutable std::mutex requests_lock_;     // the pool lock's request half
  std::condition_variable worker_free_;  // a request worker became free, or the pool closes
  std::atomic<int> waiters_{0};          // Serve calls waiting on worker_free_
  std::chrono::steady_clock::time_point last_busy_log_{};  // "all workers busy" lines
  std::vector<std::unique_ptr<TRxTx>> requests_;           // request workers, in creation order

  mutable std::mutex broadcasts_lock_;                        // the pool lock's broadcast half
  std::chrono::steady_clock::time_point last_refused_log_{};  // broadcast refusals
  int refused_since_log_ = 0;
  std::vector<std::unique_ptr<TRxTx>> broadcasts_;  // broadcast workers, in creation order
  std::vector<std::unique_ptr<TRxTx>> retired_;     // removed; joined once their body has ended

  std::unique_ptr<TRequestReader> reader_;  // last: its thread calls Serve
};

}  // namespace kelvane
