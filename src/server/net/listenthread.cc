#include "server/net/listenthread.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "server/net/netlog.h"
#include "server/net/socket.h"

namespace kelvane {

namespace {
constexpr size_t kSendPiece = 4096;  // the largest piece one send is offered
}

TZrListenThread::TZrListenThread(std::string name, bool persistent)
    : name_(std::move(name)), persistent_(persistent) {}

TZrListenThread::~TZrListenThread() {
  if (thread_.joinable()) {
    // The owner forgot Join: end the body rather than crash on a joinable std::thread.
    Terminate();
    Interrupt();
    Join();
  }
  const int s = socket_.exchange(-1);
  if (s != -1) ::close(s);
}

void TZrListenThread::Start() {
  thread_ = std::thread([this] {
    // Thread names are limited to 15 bytes; the worker name is the log's source name anyway.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    try {
      Execute();
    } catch (...) {
      NetLog().ReportException(name_, std::current_exception());
    }
    finished_.store(true, std::memory_order_release);
  });
}

void TZrListenThread::Terminate() {
  {
    std::lock_guard lock(socket_lock_);
    terminated_.store(true, std::memory_order_release);
    socket_given_.notify_all();
  }
  Wake();
}

void TZrListenThread::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TZrListenThread::Interrupt() {
  std::lock_guard lock(socket_lock_);
  const int s = socket_.load();
  if (s != -1) ::shutdown(s, SHUT_RDWR);
}

bool TZrListenThread::WaitReadable(int milliseconds) {
  pollfd fd{Socket(), POLLIN, 0};
  if (fd.fd == -1) return false;
  for (;;) {
    const int r = ::poll(&fd, 1, milliseconds < 0 ? -1 : milliseconds);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

int TZrListenThread::BytesPending() {
  int n = 0;
  if (::ioctl(Socket(), FIONREAD, &n) != 0) {
    NetLog().WriteStatus("wsa", "Error " + std::to_string(errno));
    return 0;
  }
  return n;
}

long TZrListenThread::Receive(void* buffer, long n) {
  long r;
  do {
    r = ::recv(Socket(), buffer, static_cast<size_t>(n), 0);
  } while (r < 0 && errno == EINTR);
  return CheckSocketResult(r);
}

long TZrListenThread::SendStream(std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const size_t piece = std::min(kSendPiece, bytes.size() - sent);
    const long r = ::send(Socket(), bytes.data() + sent, piece, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (CheckSocketResult(r) == -1) return -1;  // the peer aborted: stop quietly
    sent += static_cast<size_t>(r);
  }
  return static_cast<long>(sent);
}

long TZrListenThread::SendText(std::string_view text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const long r = ::send(Socket(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (CheckSocketResult(r) == -1) return -1;
    sent += static_cast<size_t>(r);
  }
  return static_cast<long>(sent);
}

std::string TZrListenThread::PeerAddress() const {
  std::lock_guard lock(socket_lock_);
  return peer_address_;
}

int TZrListenThread::PeerPort() const {
  std::lock_guard lock(socket_lock_);
  return peer_port_;
}

void TZrListenThread::SetPeerLocked(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  peer_address_ = text;
  peer_port_ = ntohs(peer.sin_port);
}

void TZrListenThread::LogVerbose(std::string_view message) const {
  TNetLog& log = NetLog();
  if (log.Verbose()) log.LogVerbose(name_, message);
}

bool TZrListenThread::SetSocketLocked(int n) {
  const int current = socket_.load();
  TNetLog& log = NetLog();
  if (log.Verbose()) {
    if (n == current) log.LogVerbose(name_, "Socket already " + std::to_string(n));
    log.LogVerbose(name_, "SS  " + std::to_string(n) + " " + peer_address_);
  }
  if (n != -1) {
    socket_.store(n);  // the caller wakes the body once the lock is released
    return false;
  }
  if (current == -1) return false;
  // Bytes the terminal sent beyond its request are dropped first: closing a socket with unread
  // input resets the connection, and the reset could destroy the reply still in flight.
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    if (::recv(current, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
  // The worker counts as free from here on; a terminal that sees the close may connect again
  // at once and must find it free.
  socket_.store(-1);
  ::close(current);
  return true;
}

void TZrListenThread::SetSocket(int n) {
  bool closed;
  {
    std::lock_guard lock(socket_lock_);
    closed = SetSocketLocked(n);
  }
  if (n != -1) socket_given_.notify_all();
  // Only a broadcast terminal's going away is announced; a pool that is shutting down has
  // already marked its workers terminated and wants no more events.
  if (closed && persistent_ && disconnect_ && !Terminated()) disconnect_(*this);
}

}  // namespace kelvane
