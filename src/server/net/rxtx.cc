#include "server/net/rxtx.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "platform/errors.h"
#include "platform/strutil.h"
#include "server/net/netlog.h"
#include "server/net/requestframe.h"
#include "server/net/socket.h"

namespace kelvane {

namespace {

std::mutex progress_mutex;
std::function<void(std::string_view)> progress_display;

// Request and reply text a worker keeps for its next connection; more is given back at once.
constexpr size_t kKeepLineBytes = 64 * 1024;
// Freed text from which the heap's free pages are handed back to the system. Smaller replies
// (a PLU table that every terminal reloads at once) leave their pages to the next replies:
// trimming after each of them costs page faults and, on every processor, flushes of the page
// tables.
constexpr size_t kTrimLineBytes = 8 * 1024 * 1024;

// Under a sanitizer the heap is the sanitizer's own and the C library's stays unused.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVANE_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELVANE_SANITIZER_HEAP 1
#endif
#endif

// Hands freed heap pages back to the system, one worker at a time: a worker that finds a trim
// under way leaves it to that one. Not under a sanitizer: trimming the unused C library heap
// gains nothing there, and two workers trimming it at once before its first use corrupt it.
void GiveMemoryBack() {
#ifndef KELVANE_SANITIZER_HEAP
  static std::atomic<bool> trimming{false};
  if (trimming.exchange(true, std::memory_order_acquire)) return;
  ::malloc_trim(0);
  trimming.store(false, std::memory_order_release);
#endif
}

}  // namespace

TRxTx::TRxTx(std::string name, bool persistent, TRxTxSettings settings, int id)
    : TZrListenThread(std::move(name), persistent, id), settings_(settings) {
  // A broadcast terminal that does not read is dropped by its queue limit instead.
  if (!persistent) SetSendTimeout(settings.send_timeout_ms);
  if (persistent) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ == -1) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
}

TRxTx::~TRxTx() {
  Terminate();
  Interrupt();
  Join();
  if (wake_fd_ != -1) ::close(wake_fd_);
}

void TRxTx::Wake() {
  if (wake_fd_ == -1) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
}

void TRxTx::SetProgressDisplay(std::function<void(std::string_view)> display) {
  std::lock_guard lock(progress_mutex);
  progress_display = std::move(display);
}

bool TRxTx::TakeConnection(int socket, const sockaddr_in& peer, std::vector<std::string>&& lines) {
  {
    std::lock_guard lock(socket_lock_);
    if (Connected()) {
      NetLog().WriteStatus(Name(), "Error: thread is active");
      return false;
    }
    SetPeerLocked(peer);
    ReceiveBuffer().Clear();
    request_lines_ = std::move(lines);
    reply_lines_.clear();
    shared_reply_.reset();
    send_failed_.store(false);
    SetSocketLocked(socket);
  }
  // Woken after the lock is released, so the worker does not wake only to wait for it. The
  // caller's pool lock keeps the worker alive meanwhile.
  socket_given_.notify_one();
  return true;
}

bool TRxTx::QueueBroadcast(std::string_view text) {
  if (dropped_.load()) return false;
  // Callers hold the pool lock, and the worker only takes text out: the check cannot race
  // another writer.
  const int64_t limit = settings_.max_broadcast_queue_bytes;
  if (send_queue_.Count() + static_cast<int64_t>(text.size()) > limit) {
    if (!dropped_.exchange(true)) {
      NetLog().WriteStatus(Name(), "Broadcast queue over " + std::to_string(limit) +
                                       " bytes: terminal " + PeerAddress() +
                                       " does not read, connection closed");
      send_queue_.Clear();
      Interrupt();
      Wake();
    }
    return false;
  }
  send_queue_.Write(text);
  Wake();
  return true;
}

// ---------------------------------------------------------------------------------------------
// The request context.

void TRxTx::BeginRequest() {
  stopwatch_.Reset();
  stopwatch_.Start();
  reply_lines_.clear();
  shared_reply_.reset();
  cursor_ = 0;
  parser_.Split(request_lines_.empty() ? std::string_view() : Trim(request_lines_[0]));
}

std::string TRxTx::GetParam(int n) const {
  if (n > parser_.Count()) throw EKVSServer("Command Incomplete : " + parser_.Text());
  return parser_.Field(n);
}

bool TRxTx::RequireParams(int n, std::string_view where) {
  if (parser_.Count() >= n) return true;
  std::string line(where);
  line += "Incomplete command : ";
  line += parser_.Text();
  reply_lines_.push_back(std::move(line));
  return false;
}

std::string TRxTx::CurrentLine() const {
  if (cursor_ < 0 || cursor_ >= static_cast<int>(request_lines_.size())) return std::string();
  return std::string(Trim(request_lines_[cursor_]));
}

std::string TRxTx::NextLine() {
  const int count = static_cast<int>(request_lines_.size());
  if (cursor_ < count) ++cursor_;
  while (cursor_ < count && IsBlank(request_lines_[cursor_])) ++cursor_;
  return CurrentLine();
}

std::string TRxTx::RequestValue(std::string_view name) const {
  for (const std::string& line : request_lines_) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && SameText(std::string_view(line).substr(0, eq), name)) {
      return line.substr(eq + 1);
    }
  }
  return std::string();
}

std::string TRxTx::RequestOption(std::string_view name) const {
  for (size_t i = 1; i < request_lines_.size(); ++i) {
    const std::string& line = request_lines_[i];
    const size_t mark = line.find_first_of("=\xA6");
    if (mark != std::string::npos && SameText(std::string_view(line).substr(0, mark), name)) {
      return line.substr(mark + 1);
    }
  }
  return std::string();
}

void TRxTx::ReplyUnknown(std::string_view cmd) {
  std::string line = "STAT\xA6Unknown Command - \"";
  line += cmd;
  line += '"';
  reply_lines_.push_back(std::move(line));
}

void TRxTx::ReplyOK() {
  stopwatch_.Stop();
  reply_lines_.push_back("STAT\xA6OK\xA6" + stopwatch_.ElapsedMs());
}

void TRxTx::SendProgress(TRxTx* context, std::string_view text) {
  if (context != nullptr && context->Connected() && !context->send_failed_.load()) {
    std::string line = "PROGRESS\xA6";
    line += text;
    line += "\r\n";
    // Progress is a courtesy to the terminal: one that went away or stopped reading must not
    // stop the work it asked for (a reindex half done is worse than an unread progress line).
    // Nothing more is sent on a connection that failed once, so a long job neither writes a
    // log line nor waits out the send time limit for each of its progress lines.
    std::lock_guard send(context->send_mutex_);
    try {
      if (!context->send_failed_.load() && context->SendText(line) == -1) {
        context->send_failed_.store(true);
      }
    } catch (const EZrSocketError& e) {
      context->send_failed_.store(true);
      NetLog().WriteStatus(context->Name(), std::string(e.what()) + " from " +
                                                context->PeerAddress() + "; progress not sent");
    }
  }
  std::function<void(std::string_view)> display;
  {
    std::lock_guard lock(progress_mutex);
    display = progress_display;
  }
  if (display) display(text);
}

void TRxTx::SendReply() {
  std::lock_guard send(send_mutex_);
  if (send_failed_.load()) {
    LogVerbose("Reply not sent: the connection failed");
    return;
  }
  static const std::vector<std::string> kNoLines;
  const std::vector<std::string>& shared = shared_reply_ ? *shared_reply_ : kNoLines;
  if (reply_lines_.empty() && shared.empty()) {
    LogVerbose("Reply was Empty");
    SendText(std::string(kEmptyReplyLine) + "\r\n");
    return;
  }
  // Sent from the reply lines in place: a large reply (a DBF READ of a whole table) is held once.
  SendLines(ReplyHead(shared, reply_lines_), shared, reply_lines_);
}

void TRxTx::HideFolder(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty()) return;
  const std::string prefix = std::string(folder) + "/";
  for (std::string& line : reply_lines_) {
    if (line.rfind("STAT\xA6", 0) != 0) continue;
    for (size_t at = line.find(prefix); at != std::string::npos; at = line.find(prefix, at)) {
      line.erase(at, prefix.size());
    }
  }
}

std::vector<std::string> TRxTx::ReplyLines() const {
  if (!shared_reply_) return reply_lines_;
  std::vector<std::string> lines = *shared_reply_;
  lines.insert(lines.end(), reply_lines_.begin(), reply_lines_.end());
  return lines;
}

// ---------------------------------------------------------------------------------------------
// The worker body.

void TRxTx::Execute() {
  if (Persistent()) {
    RunBroadcastWorker();
  } else {
    RunRequestWorker();
  }
  if (Connected()) SetSocket(-1);
}

void TRxTx::RunRequestWorker() {
  for (;;) {
    {
      std::unique_lock lock(socket_lock_);
      socket_given_.wait(lock, [this] { return Connected() || Terminated(); });
    }
    if (Terminated()) return;
    ServeConnection();
    if (on_free_) on_free_();
  }
}

std::string TRxTx::JoinedRequest() const {
  std::string text;
  for (size_t i = 0; i < request_lines_.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += request_lines_[i];
  }
  return text;
}

void TRxTx::ServeConnection() {
  TNetLog& log = NetLog();
  try {
    if (log.Verbose()) {
      log.LogVerbose(Name(), request_lines_.empty() ? std::string("Empty request")
                                                    : "Processing " + request_lines_[0]);
    }
    if (process_) process_(*this);
    if (log.Verbose()) {
      size_t n = 0;
      const std::string* first = nullptr;
      auto count = [&](const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
          if (first == nullptr) first = &line;
          n += line.size() + 2;
        }
      };
      if (shared_reply_) count(*shared_reply_);
      count(reply_lines_);
      if (first == nullptr) {
        log.LogVerbose(Name(), "Send bytes 0");
      } else {
        log.LogVerbose(Name(), "Sending (" + std::to_string(n - 2) + ") " + *first);
      }
    }
  } catch (const EZrSocketError& e) {
    // The connection failed (the terminal reset it, the network went away). That is the
    // terminal's doing, not a fault of the program: no crash report, which a hostile terminal
    // could otherwise have written thousands of times.
    log.WriteStatus(Name(),
                    std::string(e.what()) + " from " + PeerAddress() + "; connection closed");
  } catch (const EStopping& e) {
    // The server is stopping under the request (its main loop has ended, or the reindex it
    // waited for was called off): the terminal's connection is closed, nothing went wrong.
    log.WriteStatus(Name(), "Request from " + PeerAddress() + " not served: " + e.what() +
                                "; connection closed");
  } catch (...) {
    log.ReportException(Name(), std::current_exception());
    if (log.Verbose()) {
      std::string message;
      try {
        throw;
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
        message = "unknown exception";
      }
      log.LogVerbose(Name(), "Processing error " + message);
      log.LogVerbose(
          Name(), "Request string: " + JoinedRequest() + ", socket = " + std::to_string(Socket()));
    }
  }
  ReleaseLargeLines();
  SetSocket(-1);
}

namespace {
size_t LineBytes(const std::vector<std::string>& lines) {
  size_t n = lines.capacity() * sizeof(std::string);
  for (const std::string& line : lines) n += line.capacity();
  return n;
}
}  // namespace

// The request and reply of a connection are kept until the next one only when they are small:
// a large request (a DBF APPEND, or hostile bytes) or reply (a DBF READ of a whole table) is
// given back as the connection ends, and after a very large one the freed pages go back to the
// system at once (the allocator would keep most of them).
void TRxTx::ReleaseLargeLines() {
  // Shared lines are freed with the last reply that holds them: counted when this is that one.
  size_t freed = 0;
  if (shared_reply_ && shared_reply_.use_count() == 1) freed = LineBytes(*shared_reply_);
  shared_reply_.reset();
  const size_t held = LineBytes(request_lines_) + LineBytes(reply_lines_);
  if (held > kKeepLineBytes) {
    std::vector<std::string>().swap(reply_lines_);
    std::vector<std::string>().swap(request_lines_);
    freed += held;
  }
  if (freed > kTrimLineBytes) GiveMemoryBack();
}

void TRxTx::SendQueuedLines() {
  std::string out;
  for (;;) {
    const int64_t a = send_queue_.IndexOf('\n');
    if (a <= 0) break;
    out += send_queue_.ReadString(a);
  }
  if (!out.empty() && SendText(out) == -1) {
    LogVerbose("Deactivating after close");
    SetSocket(-1);
  }
}

void TRxTx::RunBroadcastWorker() {
  bool watch_input = true;  // false once the terminal has sent data we leave unread
  while (!Terminated()) {
    pollfd fds[2] = {{Socket(), static_cast<short>(POLLRDHUP | (watch_input ? POLLIN : 0)), 0},
                     {wake_fd_, POLLIN, 0}};
    const nfds_t count = fds[0].fd == -1 ? 1 : 2;
    pollfd* first = fds[0].fd == -1 ? &fds[1] : &fds[0];
    if (::poll(first, count, -1) < 0) {
      if (errno == EINTR) continue;
      RaiseSocketError(errno, "TZrListenThread");
    }
    if (fds[1].revents & POLLIN) {
      uint64_t counter;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &counter, sizeof counter);
    }
    if (Terminated()) break;
    if (fds[0].fd == -1) continue;  // closed: waits for the pool to remove it
    if (dropped_.load()) {
      LogVerbose("Deactivating after queue overflow");
      SetSocket(-1);
      continue;
    }
    try {
      bool closed = (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
      if (!closed && (fds[0].revents & POLLIN)) {
        const int n = BytesPending();
        if (NetLog().Verbose()) LogVerbose("RxLen-2 " + std::to_string(n));
        if (n == 0) {
          closed = true;
        } else {
          watch_input = false;  // never read; from now on only a hang-up is of interest
        }
      }
      if (closed) {
        LogVerbose("Deactivating after close");
        SetSocket(-1);
        continue;
      }
      SendQueuedLines();
    } catch (const EZrSocketError& e) {
      NetLog().WriteStatus(
          Name(), std::string(e.what()) + " from " + PeerAddress() + "; connection closed");
      SetSocket(-1);
    } catch (const EStopping& e) {
      // The disconnect could not reach the main loop, which has ended: the pool ends anyway.
      LogVerbose(std::string("Disconnect not announced: ") + e.what());
      if (Connected()) SetSocket(-1);
    } catch (...) {
      NetLog().ReportException(Name(), std::current_exception());
      if (NetLog().Verbose()) {
        try {
          throw;
        } catch (const std::exception& e) {
          LogVerbose(std::string("Processing error ") + e.what());
        } catch (...) {
        }
      }
      SetSocket(-1);
    }
  }
}

}  // namespace kelvane
