/*
 * Runs a TCP listening port: the caller's thread opens the socket and starts an accept thread,
 * which hands accepted connections to the event. TZrTCPServer keeps the settings, creates a
 * TZrServerThread when started and drops it when stopped; that object owns the listening socket
 * and the thread. Both threads use the listening socket and the atomic terminated_, which Stop
 * sets before it shuts the socket down, so an accept woken by the shutdown finds the flag already
 * set.
 */
#include "server/net/tcpserver.h"

#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "server/net/cpuusage.h"
#include "server/net/netlog.h"
#include "server/net/socket.h"

namespace kelvane {

namespace {
constexpr const char* kStartServer = "TZrTCPServer.StartServer";
}

TZrServerThread::~TZrServerThread() { Stop(); }

bool TZrServerThread::Listen(int port, TZrOnAccept event, int backlog) {
  if (!event) throw EZrSocketError("An OnAccept method has not been given");
  // A call while already listening keeps the present port and event; the new arguments are
  // ignored.
  if (listening_) return true;
  StartSocketLibrary();
  event_ = std::move(event);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s == -1) RaiseSocketError(errno, kStartServer);
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  // The calls run in this order and stop at the first failure. getsockname overwrites address, so
  // for port 0 the number the kernel chose is what bound_port_ gets.
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first because close may change errno.
    const int code = errno;
    ::close(s);
    RaiseSocketError(code, kStartServer);
  }
  listen_socket_ = s;
  bound_port_ = ntohs(address.sin_port);
  // Cleared before the thread exists: a flag left set by an earlier Stop would end Execute at
  // once.
  terminated_ = false;
  listening_ = true;
  try {
    thread_ = std::thread([this] { Execute(); });
  } catch (...) {
    listening_ = false;
    ::close(listen_socket_);
    listen_socket_ = -1;
    throw;
  }
  return true;
}

void TZrServerThread::Stop() {
  // The exchange lets one caller through; a repeated Stop, such as the destructor's after an
  // explicit one, returns here.
  if (!listening_.exchange(false)) return;
  terminated_ = true;
  TNetLog& log = NetLog();
  if (log.Verbose()) log.LogVerbose(name_, "Shutdown");
  // Shutting the listening socket down ends a pending accept; it is closed once the accept
  // thread is gone, so the handle cannot be reused under it.
  ::shutdown(listen_socket_, SHUT_RDWR);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  ::close(listen_socket_);
  listen_socket_ = -1;
}

void TZrServerThread::Execute() {
  // Linux takes thread names of at most 15 characters and rejects longer ones instead of cutting
  // them.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  while (!terminated_) {
    TNetLog& log = NetLog();
    if (log.Verbose()) log.LogVerbose(name_, "Listening...");
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int s =
        ::accept4(listen_socket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    // Read before the logging below, whose own calls may change errno.
    const int code = errno;
    if (log.Verbose()) {
      log.LogVerbose(name_, "Connected (CPU: " + std::to_string(CpuUsagePercent()) + "%)");
    }
    if (terminated_) {
      if (s != -1) ::close(s);
      break;
    }
    if (s == -1) {
      if (code == EBADF || code == EINVAL) break;  // the listening socket is gone
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        // Out of handles: the connection stays queued and accept would fail again at once.
        // Give the workers a moment to close theirs instead of spinning.
        log.WriteStatus(name_, SocketErrorText(code, "TZrServerThread.Execute"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    // Replies and progress lines are written as they are ready; do not hold them back.
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The socket belongs to this loop until the event returns true; after false or an exception it
    // is closed below.
    bool taken = false;
    try {
      taken = event_(s, peer);
    } catch (const std::exception& e) {
      log.WriteStatus(name_, e.what());
    } catch (...) {
      log.WriteStatus(name_, "Unknown error in the accept event");
    }
    if (!taken) ::close(s);
  }
}

void TZrTCPServer::SetActive(bool active) {
  if (active == active_) return;
  if (active) {
    Start();
  } else {
    Stop();
  }
}

void TZrTCPServer::Start() {
  if (!thread_) thread_ = std::make_unique<TZrServerThread>(name_);
  // If Listen raises, active_ stays as it was and the thread object is kept for the next Start.
  active_ = thread_->Listen(port_, on_accept_, backlog_);
}

void TZrTCPServer::Stop() {
  active_ = false;
  if (thread_) {
    thread_->Stop();
    thread_.reset();
  }
}

}  // namespace kelvane
