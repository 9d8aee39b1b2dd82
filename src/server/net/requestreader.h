#pragma once
// TRequestReader: the request port's connections whose request has not arrived whole yet. The
// accept thread reads each new connection once, without waiting: a request that is there whole
// goes to a free worker at once. Any other connection is left to the reader's thread, which waits
// on all of them at once (epoll), reads what arrives into each connection's receive buffer and
// hands every complete request to the worker pool. A terminal that connects and sends nothing,
// or sends slowly, thus costs a socket and its buffer but no worker: the workers serve complete
// requests only.
//
// - A request must be whole within RequestTimeoutMs of the accept; a connection that reaches the
//   limit, or that the terminal closes first, is served as the empty request (the dispatcher
//   answers it as an unknown command).
// - A block header that cannot be read, or more than MaxRequestBytes without a line end, closes
//   the connection with a status-log line.
// - At most `max_pending` connections are read at once: a new one beyond that closes the one
//   that has waited longest (it has had the most time to send its request), unless what it sent
//   meanwhile completes its request. A connection is read as soon as it is taken in, so a
//   terminal that sent its request with the connect is served before any room is made.
// - Connections accepted while the reader's thread is busy (or waits for a free worker) queue
//   for it, at most twice `max_pending`; beyond that the one accepted longest ago is closed.
// - A connection's receive buffer is released as soon as its request has been taken out.

#include <netinet/in.h>
#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/net/fifo.h"
#include "server/net/requestframe.h"

namespace kelvane {

struct TRequestReaderSettings {
  int request_timeout_ms = 2000;
  int64_t max_request_bytes = 64LL << 20;
  int max_pending = 512;
};

class TRequestReader {
 public:
  using Clock = std::chrono::steady_clock;
  // Serves a connection whose request was read: the pool gives it to a worker. With `wait` (the
  // reader's thread) it may wait for a free worker, and false means refused (the reader closes
  // the connection); without (the accept thread) false means that no worker is free at once.
  using ServeEvent = std::function<bool(int socket, const sockaddr_in& peer,
                                        std::vector<std::string> lines, bool wait)>;

  // Counters for the operator and for tests; any thread.
  struct Stats {
    int pending = 0;             // connections being read
    int64_t buffered_bytes = 0;  // bytes in their receive buffers
    int64_t examined_bytes = 0;  // bytes searched for a line end since the start
  };

  TRequestReader(TRequestReaderSettings settings, ServeEvent serve);
  ~TRequestReader();  // closes every connection still being read and ends the thread
  TRequestReader(const TRequestReader&) = delete;
  TRequestReader& operator=(const TRequestReader&) = delete;

  // Takes an accepted socket (the accept thread) and reads what has arrived; never waits. False
  // when the socket was not taken (the caller closes it): the reader is closed, the terminal
  // reset the connection or sent a request that can never be read.
  bool Add(int socket, const sockaddr_in& peer);
  // Closed: connections being read are closed unserved and Add refuses new ones until Open.
  void Close();
  void Open();
  Stats GetStats() const;

 private:
  struct Connection {
    uint64_t token;  // the key of its epoll registration
    bool registered = false;
    int socket;
    sockaddr_in peer;
    Clock::time_point deadline;
    TFifo buffer;
    TFrameScan scan;
  };
  struct Incoming {
    int socket;
    sockaddr_in peer;
    Clock::time_point accepted;
    std::string bytes;  // read on the accept thread
    TFrameScan scan;    // what the framing learnt of them
  };
  using ConnectionList = std::list<Connection>;

  void Run();
  void TakeIncoming(bool verbose);
  // Reads what has arrived. True while the connection is still being read; false when it was
  // served or dropped on the way (the iterator is then gone).
  bool Read(ConnectionList::iterator c, bool verbose);
  // Looks for a complete request in the buffer; same result as Read.
  bool Frame(ConnectionList::iterator c);
  // Takes the connection out of the reader and hands it to the pool with these lines.
  void Serve(ConnectionList::iterator c, std::vector<std::string> lines);
  // Takes the connection out of the reader and closes it.
  void Drop(ConnectionList::iterator c);
  void Forget(ConnectionList::iterator c);
  void CloseAll();
  void Wake();
  void PublishStats();
  // The line saying that connections are closed to make room, at most once a minute.
  // REQUIRES: mutex_.
  void LogLimitLocked();

  const TRequestReaderSettings settings_;
  ServeEvent serve_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards what the accept thread shares with the reader's thread
  std::deque<Incoming> incoming_;
  bool closed_ = false;
  bool stopping_ = false;
  Stats stats_;
  Clock::time_point last_limit_log_{};

  // The reader's thread only. Connections in the order of their accept, which is also the order
  // of their deadlines.
  ConnectionList connections_;
  std::unordered_map<uint64_t, ConnectionList::iterator> by_token_;
  uint64_t next_token_ = 1;  // 0 is the wake-up event
  std::vector<char> chunk_;  // receive area
  int64_t buffered_ = 0;     // bytes in the connections' receive buffers
  int64_t examined_ = 0;     // bytes searched for a line end
};

}  // namespace kelvane
