#include "server/net/requestreader.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "server/net/netlog.h"
#include "server/net/socket.h"

namespace kelvane {

namespace {

constexpr const char* kSource = "Second";  // the request port's log lines
constexpr size_t kReadChunk = 64 * 1024;   // the most one receive takes
constexpr int kReadsPerTurn = 4;           // then the other connections have their turn
constexpr auto kLimitLogInterval = std::chrono::seconds(60);

std::string AddressText(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

TRequestReader::TRequestReader(TRequestReaderSettings settings, ServeEvent serve)
    : settings_(settings), serve_(std::move(serve)) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ == -1 || wake_fd_ == -1) {
    const int code = errno;
    if (epoll_fd_ != -1) ::close(epoll_fd_);
    if (wake_fd_ != -1) ::close(wake_fd_);
    throw std::system_error(code, std::generic_category(), "request reader");
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = 0;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake);
  chunk_.resize(kReadChunk);
  thread_ = std::thread([this] { Run(); });
}

TRequestReader::~TRequestReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    closed_ = true;
  }
  Wake();
  thread_.join();
  for (const Incoming& in : incoming_) ::close(in.socket);
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

void TRequestReader::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
}

bool TRequestReader::Add(int socket, const sockaddr_in& peer) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
  }
  // Most terminals have sent their request by the time the connection is accepted: one read
  // that does not wait, and a whole request goes to a free worker without waking the reader.
  thread_local std::vector<char> chunk(kReadChunk);
  Incoming in{socket, peer, Clock::now(), {}, {}};
  long m;
  do {
    m = ::recv(socket, chunk.data(), chunk.size(), MSG_DONTWAIT);
  } while (m < 0 && errno == EINTR);
  if (m < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    NetLog().WriteStatus(kSource, SocketErrorText(errno, "TZrListenThread") + " from " +
                                      AddressText(peer) + "; connection closed");
    return false;
  }
  if (m == 0 && serve_(socket, peer, {}, false)) return true;  // hung up at once
  if (m > 0) {
    TFifo buffer;
    buffer.Write(chunk.data(), m);
    std::vector<std::string> lines;
    std::string problem;
    switch (TryTakeRequest(buffer, lines, settings_.max_request_bytes, &problem, &in.scan)) {
      case TakeResult::kComplete:
        if (serve_(socket, peer, std::move(lines), false)) return true;
        // No worker free at once: the reader frames it again, from the start, and waits for one.
        in.scan = TFrameScan{};
        in.bytes.assign(chunk.data(), static_cast<size_t>(m));
        break;
      case TakeResult::kBad:
        NetLog().WriteStatus(kSource,
                             problem + " from " + AddressText(peer) + "; connection closed");
        return false;
      case TakeResult::kNotYet:
        // What the framing has not consumed (blank lines ahead of the request go), with what it
        // learnt of it.
        in.bytes = buffer.ReadString(buffer.Count());
        break;
    }
  }

  bool wake = false;
  int dropped = -1;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // The reader's thread takes connections in between reads. While it cannot keep up (it is
    // short of processor time, or waits for a free worker) the connection accepted longest ago
    // makes room, as among the connections being read.
    if (static_cast<int>(incoming_.size()) >= 2 * settings_.max_pending) {
      dropped = incoming_.front().socket;
      incoming_.pop_front();
      LogLimitLocked();
    }
    wake = incoming_.empty();
    incoming_.push_back(std::move(in));
  }
  if (dropped != -1) ::close(dropped);
  if (wake) Wake();
  return true;
}

void TRequestReader::LogLimitLocked() {
  const auto now = Clock::now();
  if (now - last_limit_log_ < kLimitLogInterval) return;
  last_limit_log_ = now;
  NetLog().WriteStatus(kSource, std::to_string(settings_.max_pending) +
                                    " connections wait for their request: the one waiting "
                                    "longest is closed for each new one");
}

void TRequestReader::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  Wake();
}

void TRequestReader::Open() {
  std::lock_guard lock(mutex_);
  if (!stopping_) closed_ = false;
}

TRequestReader::Stats TRequestReader::GetStats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void TRequestReader::Run() {
  pthread_setname_np(pthread_self(), "Request reader");
  epoll_event events[64];
  for (;;) {
    {
      // Checked before every wait as well: a turn that read the wake-up counter may have taken
      // the destructor's wake-up with it, and the wait after it would never end.
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    int timeout = -1;  // nothing to wait for but input and newcomers
    if (!connections_.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(connections_.front().deadline -
                                                                     Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    const int n = ::epoll_wait(epoll_fd_, events, 64, timeout);
    if (n < 0 && errno != EINTR) {
      NetLog().WriteStatus(kSource, SocketErrorText(errno, "TRequestReader"));
      break;
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    const bool verbose = NetLog().Verbose();
    for (int i = 0; i < n; ++i) {
      const uint64_t token = events[i].data.u64;
      if (token == 0) {
        uint64_t counter;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &counter, sizeof counter);
        continue;
      }
      // A connection served, dropped or timed out earlier in this turn is no longer listed.
      const auto found = by_token_.find(token);
      if (found != by_token_.end()) Read(found->second, verbose);
    }
    TakeIncoming(verbose);
    const auto now = Clock::now();
    while (!connections_.empty() && connections_.front().deadline <= now) {
      // What arrived by now still counts; a request that is not whole is served as the empty one.
      if (!Read(connections_.begin(), verbose)) continue;
      if (verbose) NetLog().LogVerbose(kSource, "Timeout");
      Serve(connections_.begin(), {});
    }
    PublishStats();
  }
  CloseAll();
}

void TRequestReader::TakeIncoming(bool verbose) {
  std::deque<Incoming> incoming;
  bool closed;
  {
    std::lock_guard lock(mutex_);
    incoming.swap(incoming_);
    closed = closed_;
  }
  if (closed) {
    for (const Incoming& in : incoming) ::close(in.socket);
    CloseAll();
    return;
  }
  for (Incoming& in : incoming) {
    connections_.emplace_back();
    Connection& c = connections_.back();
    c.token = next_token_++;
    c.socket = in.socket;
    c.peer = in.peer;
    c.deadline = in.accepted + std::chrono::milliseconds(settings_.request_timeout_ms);
    c.scan = in.scan;
    const auto it = std::prev(connections_.end());
    by_token_[c.token] = it;
    if (!in.bytes.empty()) {
      c.buffer.Write(in.bytes);
      buffered_ += static_cast<int64_t>(in.bytes.size());
      if (!Frame(it)) continue;  // whole already: it waited for a worker
    }
    // Level-triggered: bytes that arrived since the accept show at the next wait.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c.token;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.socket, &ev) != 0) {
      NetLog().WriteStatus(kSource, SocketErrorText(errno, "TRequestReader") + " for " +
                                        AddressText(c.peer) + "; connection closed");
      Drop(it);
      continue;
    }
    c.registered = true;
  }
  if (static_cast<int>(connections_.size()) > settings_.max_pending) {
    {
      std::lock_guard lock(mutex_);
      LogLimitLocked();
    }
    // The one waiting longest goes, unless what it sent meanwhile makes its request whole (a
    // terminal held up between its connect and its send is served, not closed).
    while (static_cast<int>(connections_.size()) > settings_.max_pending) {
      if (Read(connections_.begin(), verbose)) Drop(connections_.begin());
    }
  }
}

bool TRequestReader::Read(ConnectionList::iterator it, bool verbose) {
  Connection& c = *it;
  TNetLog& log = NetLog();
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    const long m = ::recv(c.socket, chunk_.data(), chunk_.size(), MSG_DONTWAIT);
    if (m < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      // The terminal reset the connection or the network failed: its doing, no fault of ours.
      log.WriteStatus(kSource, SocketErrorText(errno, "TZrListenThread") + " from " +
                                   AddressText(c.peer) + "; connection closed");
      Drop(it);
      return false;
    }
    if (verbose) log.LogVerbose(kSource, "Read " + std::to_string(m));
    if (m == 0) {  // closed before the request was whole: nothing more will come
      Serve(it, {});
      return false;
    }
    c.buffer.Write(chunk_.data(), m);
    buffered_ += m;
    if (!Frame(it)) return false;
    if (m < static_cast<long>(chunk_.size())) return true;  // most likely all there was
  }
  return true;
}

bool TRequestReader::Frame(ConnectionList::iterator it) {
  Connection& c = *it;
  const int64_t before = c.buffer.Count();
  const int64_t examined = c.scan.examined;
  std::vector<std::string> lines;
  std::string problem;
  const TakeResult r =
      TryTakeRequest(c.buffer, lines, settings_.max_request_bytes, &problem, &c.scan);
  buffered_ += c.buffer.Count() - before;
  examined_ += c.scan.examined - examined;
  switch (r) {
    case TakeResult::kComplete:
      Serve(it, std::move(lines));
      return false;
    case TakeResult::kBad:
      NetLog().WriteStatus(kSource,
                           problem + " from " + AddressText(c.peer) + "; connection closed");
      Drop(it);
      return false;
    case TakeResult::kNotYet:
      break;
  }
  return true;
}

void TRequestReader::Forget(ConnectionList::iterator it) {
  if (it->registered) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->socket, nullptr);
  buffered_ -= it->buffer.Count();
  by_token_.erase(it->token);
  connections_.erase(it);  // its receive buffer goes with it
  PublishStats();
}

void TRequestReader::PublishStats() {
  std::lock_guard lock(mutex_);
  stats_.pending = static_cast<int>(connections_.size());
  stats_.buffered_bytes = buffered_;
  stats_.examined_bytes = examined_;
}

void TRequestReader::Serve(ConnectionList::iterator it, std::vector<std::string> lines) {
  const int socket = it->socket;
  const sockaddr_in peer = it->peer;
  Forget(it);
  if (!serve_ || !serve_(socket, peer, std::move(lines), true)) ::close(socket);
}

void TRequestReader::Drop(ConnectionList::iterator it) {
  const int socket = it->socket;
  Forget(it);
  ::close(socket);
}

void TRequestReader::CloseAll() {
  while (!connections_.empty()) Drop(connections_.begin());
}

}  // namespace kelvane
