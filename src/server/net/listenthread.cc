#include "server/net/listenthread.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "server/net/netlog.h"
#include "server/net/socket.h"

namespace kelvane {

namespace {
constexpr size_t kSendPiece = 4096;  // the largest piece one send is offered
}

TZrListenThread::TZrListenThread(std::string name, bool persistent, int id)
    : name_(std::move(name)), id_(id), persistent_(persistent) {}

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
    const long r = ::send(Socket(), bytes.data() + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitWritable();
      continue;
    }
    if (CheckSocketResult(r) == -1) return -1;  // the peer aborted: stop quietly
    sent += static_cast<size_t>(r);
  }
  return static_cast<long>(sent);
}

long TZrListenThread::SendLines(std::string_view head, const std::vector<std::string>& lines) {
  return SendLines(head, lines, {});
}

long TZrListenThread::SendLines(std::string_view head, const std::vector<std::string>& lines,
                                const std::vector<std::string>& more) {
  static constexpr std::string_view kCrLf = "\r\n";
  // The reply as a run of segments: the head, then each line and its CR LF. `seg` and `at` mark
  // the first unsent byte; segment 0 is the head, 2k+1 line k, 2k+2 its CR LF (the lines of
  // `more` numbered on after those of `lines`).
  const size_t segments = 1 + 2 * (lines.size() + more.size());
  auto line = [&](size_t k) -> const std::string& {
    return k < lines.size() ? lines[k] : more[k - lines.size()];
  };
  auto segment = [&](size_t i) -> std::string_view {
    if (i == 0) return head;
    return (i % 2 == 1) ? std::string_view(line((i - 1) / 2)) : kCrLf;
  };
  constexpr size_t kMaxIov = 1024;  // IOV_MAX: short lines (a PLU table's rows) fill a whole piece
  iovec iov[kMaxIov];
  size_t seg = 0, at = 0;
  long total = 0;
  for (;;) {
    while (seg < segments && at >= segment(seg).size()) {
      ++seg;
      at = 0;
    }
    if (seg == segments) return total;
    // One piece: up to kSendPiece bytes from the segments ahead, without copying them.
    size_t n = 0, bytes = 0;
    for (size_t i = seg, from = at; i < segments && n < kMaxIov && bytes < kSendPiece; ++i) {
      const std::string_view s = segment(i).substr(from);
      from = 0;
      if (s.empty()) continue;
      const size_t take = std::min(s.size(), kSendPiece - bytes);
      iov[n].iov_base = const_cast<char*>(s.data());
      iov[n].iov_len = take;
      ++n;
      bytes += take;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    const long r = ::sendmsg(Socket(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitWritable();
      continue;
    }
    if (CheckSocketResult(r) == -1) return -1;  // the peer aborted: stop quietly
    total += r;
    // Advance past the bytes taken.
    size_t left = static_cast<size_t>(r);
    while (left > 0) {
      const size_t rest = segment(seg).size() - at;
      if (left < rest) {
        at += left;
        left = 0;
      } else {
        left -= rest;
        ++seg;
        at = 0;
      }
    }
  }
}

long TZrListenThread::SendText(std::string_view text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const long r =
        ::send(Socket(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitWritable();
      continue;
    }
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

void TZrListenThread::WaitWritable() const {
  const int limit = send_timeout_ms_.load();
  pollfd fd{Socket(), POLLOUT, 0};
  for (;;) {
    const int r = ::poll(&fd, 1, limit > 0 ? limit : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      throw EZrSocketError("No bytes taken for " + std::to_string(limit) + " ms");
    }
    return;  // writable, or failed: the next send says which
  }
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

void TZrListenThread::ReleaseSocket() {
  std::lock_guard lock(socket_lock_);
  socket_.store(-1);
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
