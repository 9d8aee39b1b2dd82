#pragma once
// TZrListenThread: the base of every connection thread (the worker TRxTx derives from it). It
// owns one connected socket at a time, the connection's receive buffer and the peer's address.
//
// Threads: the owner (the worker pool) creates the object, hands it a socket under the socket
// lock, starts the body with Start, and at the end calls Terminate and Join before destroying
// it. Receive/send operations are used by the body's own thread only.

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/net/fifo.h"

namespace kelvane {

class TZrListenThread {
 public:
  // Raised on the connection's own thread when a persistent connection closes. The main window
  // runs it on the main thread and waits for it (EventLoop::Call).
  using DisconnectEvent = std::function<void(TZrListenThread&)>;

  // id: a number that names the worker in the pool for as long as it is there (0: none).
  TZrListenThread(std::string name, bool persistent, int id = 0);
  virtual ~TZrListenThread();  // REQUIRES: the body has ended (Join) or was never started
  TZrListenThread(const TZrListenThread&) = delete;
  TZrListenThread& operator=(const TZrListenThread&) = delete;

  // Runs the body on a thread of its own. Raises std::system_error when no thread can be made.
  void Start();
  // Marks the thread terminated and wakes its body; any thread.
  void Terminate();
  // Waits for the body to end. REQUIRES: Terminate was called; not on the thread itself.
  void Join();
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  // Interrupts a blocking receive or send of the connection (shutdown of the socket) so the
  // body notices Terminate; any thread.
  void Interrupt();

  // Waits until the socket has data or was closed by the peer; a negative time waits without
  // limit. True when readable.
  bool WaitReadable(int milliseconds);
  // Bytes a receive would return at once (FIONREAD); 0 with a status-log line when the query
  // fails.
  int BytesPending();
  // One receive of up to n bytes, through CheckSocketResult.
  long Receive(void* buffer, long n);
  // Sends the whole text; a partial send continues from the first unsent byte. Returns the
  // bytes sent, or -1 when the peer aborted the connection; other errors raise EZrSocketError,
  // and so does a send that takes nothing within the send time limit (SetSendTimeout).
  long SendText(std::string_view text);
  // The same in pieces of at most 4096 bytes.
  long SendStream(std::string_view bytes);
  // Sends `head`, then every line followed by CR LF, in pieces of at most 4096 bytes gathered
  // straight from the lines (a large reply is never copied into one send buffer). Returns and
  // raises as SendText.
  long SendLines(std::string_view head, const std::vector<std::string>& lines);
  // The same for `lines` followed by `more`.
  long SendLines(std::string_view head, const std::vector<std::string>& lines,
                 const std::vector<std::string>& more);

  std::string PeerAddress() const;
  int PeerPort() const;
  bool Connected() const { return socket_.load() != -1; }
  int Socket() const { return socket_.load(); }
  // n = -1 closes the connection (and raises the disconnect event for a persistent one);
  // otherwise the thread holds socket n.
  void SetSocket(int n);
  // Gives the socket back unclosed (the thread could not be started): the caller closes it.
  void ReleaseSocket();

  const std::string& Name() const { return name_; }
  int Id() const { return id_; }
  bool Persistent() const { return persistent_; }
  TFifo& ReceiveBuffer() { return receive_buffer_; }
  void SetDisconnectEvent(DisconnectEvent event) { disconnect_ = std::move(event); }

 protected:
  virtual void Execute() = 0;  // the body
  // Wakes a body waiting for work; called by Terminate after the flag is set.
  virtual void Wake() {}
  // REQUIRES: socket_lock_ held. Sets the peer address from an accepted connection's address.
  void SetPeerLocked(const sockaddr_in& peer);
  // REQUIRES: socket_lock_ held. Closes the current socket (returns true) or takes n; the
  // caller then notifies socket_given_ after releasing the lock.
  bool SetSocketLocked(int n);
  void LogVerbose(std::string_view message) const;
  // A send that takes no byte for `ms` milliseconds fails with "No bytes taken for <ms> ms"
  // (0: sends wait without limit, until the terminal reads or Interrupt).
  void SetSendTimeout(int ms) { send_timeout_ms_.store(ms); }

  mutable std::mutex socket_lock_;  // guards the handle during a handover and the peer address
  std::condition_variable socket_given_;  // signalled when a socket is given or on Terminate

 private:
  // After a send that took nothing: waits until the socket takes bytes again, at most the send
  // time limit (then raises "No bytes taken for <ms> ms").
  void WaitWritable() const;

  const std::string name_;
  const int id_;
  const bool persistent_;
  std::atomic<int> send_timeout_ms_{0};
  std::atomic<int> socket_{-1};
  std::string peer_address_;  // dotted IPv4 text
  int peer_port_ = 0;         // host byte order
  TFifo receive_buffer_;
  DisconnectEvent disconnect_;
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace kelvane
