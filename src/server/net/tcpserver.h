#pragma once
// TZrTCPServer: one listening port with its accept thread (TZrServerThread). Every accepted
// socket goes to the accept event on the accept thread; the event returns true when it took the
// socket over, false when the socket is to be closed. The event must be quick (the pool only
// hands the socket to a worker): while it runs, no further connection on this port is accepted.

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kelvane {

using TZrOnAccept = std::function<bool(int socket, const sockaddr_in& peer)>;

class TZrServerThread {
 public:
  explicit TZrServerThread(std::string name) : name_(std::move(name)) {}
  ~TZrServerThread();  // stops listening and waits for the accept thread
  TZrServerThread(const TZrServerThread&) = delete;
  TZrServerThread& operator=(const TZrServerThread&) = delete;

  // Opens the port on all local addresses (port 0: an ephemeral port, see BoundPort) and starts
  // accepting. Raises EZrSocketError "An OnAccept method has not been given" without an event,
  // and "Windows socket error: ... in 'TZrTCPServer.StartServer'" when the port cannot be opened.
  bool Listen(int port, TZrOnAccept event, int backlog);
  // Ends the accept thread and closes the port. Not from inside the accept event.
  void Stop();
  bool Listening() const { return listening_.load(); }
  int BoundPort() const { return bound_port_; }

 private:
  void Execute();

  const std::string name_;
  TZrOnAccept event_;
  int listen_socket_ = -1;
  int bound_port_ = 0;
  std::atomic<bool> listening_{false};
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

class TZrTCPServer {
 public:
  // name: "Server" (broadcast port) or "Second" (request port); also the accept thread's name
  // and the source name of its log lines.
  explicit TZrTCPServer(std::string name) : name_(std::move(name)) {}
  ~TZrTCPServer() { SetActive(false); }
  TZrTCPServer(const TZrTCPServer&) = delete;
  TZrTCPServer& operator=(const TZrTCPServer&) = delete;

  void SetPort(int port) { port_ = port; }
  int Port() const { return port_; }
  void SetOnAccept(TZrOnAccept event) { on_accept_ = std::move(event); }
  // Pending connections the kernel keeps while the accept thread is busy.
  void SetBacklog(int backlog) { backlog_ = backlog; }

  bool Active() const { return active_; }
  // Setting the value it already has does nothing; true runs Start, false runs Stop.
  void SetActive(bool active);
  void Start();
  void Stop();
  // The port actually listened on while active (the ephemeral one when Port is 0).
  int BoundPort() const { return thread_ ? thread_->BoundPort() : 0; }
  const std::string& Name() const { return name_; }

 private:
  const std::string name_;
  int port_ = 0;
  int backlog_ = 4096;
  TZrOnAccept on_accept_;
  bool active_ = false;
  std::unique_ptr<TZrServerThread> thread_;
};

}  // namespace kelvane
