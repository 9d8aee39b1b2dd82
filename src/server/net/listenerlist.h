#pragma once
// TListenerList: the worker pool of both ports. It hands accepted sockets to workers (reusing
// the first free request worker in list order), counts them and distributes broadcasts.
//
// Lock order: the pool lock, then a worker's socket lock, then a FIFO's lock.
//
// Shutdown: Close the pool, stop both ports, then destroy the pool after the main event loop has
// stopped (or on another thread than the loop's, since a broadcast worker may be waiting for its
// disconnect event to run there).

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/net/rxtx.h"

namespace kelvane {

struct TListenerSettings {
  TRxTxSettings worker;   // request time limit and largest request
  int max_workers = 512;  // MaxWorkers: a connection beyond that waits for a free worker
};

class TListenerList {
 public:
  TListenerList(TZrListenThread::DisconnectEvent disconnect, TRxTx::ProcessEvent process,
                TListenerSettings settings = {});
  ~TListenerList();  // Close, then ends every worker and waits for them
  // From now on Handover refuses every socket, and a Handover waiting for a free worker returns
  // none at once. Call it before stopping the ports at shutdown, so an accept thread waiting
  // at the worker limit can end.
  void Close();
  TListenerList(const TListenerList&) = delete;
  TListenerList& operator=(const TListenerList&) = delete;

  // Gives an accepted socket to a worker; runs on the accept thread of the port. A broadcast
  // (persistent) connection always gets a new worker; a request connection gets the first free
  // request worker in list order, or a new one. With max_workers workers and none free it waits
  // until one is. Returns none (the caller closes the socket) when no worker can be had.
  TRxTx* Handover(int socket, const sockaddr_in& peer, bool persistent);
  // Workers that hold a socket (both kinds).
  int BusyCount() const;
  int Count() const;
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

 private:
  std::string ListStatusLocked() const;
  void ReapLocked();
  void WorkerFreed();
  static std::string NextWorkerName(bool persistent, const sockaddr_in& peer);

  const TListenerSettings settings_;
  TZrListenThread::DisconnectEvent disconnect_;
  TRxTx::ProcessEvent process_;

  mutable std::mutex lock_;              // the pool lock
  std::condition_variable worker_free_;  // a request worker became free or a worker left
  std::atomic<int> waiters_{0};          // Handover calls waiting on worker_free_
  bool closing_ = false;
  std::vector<std::unique_ptr<TRxTx>> workers_;  // in creation order
  std::vector<std::unique_ptr<TRxTx>> retired_;  // removed; joined once their body has ended
};

}  // namespace kelvane
