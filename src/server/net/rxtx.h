#pragma once
// TRxTx: the connection worker. To every command handler it is the request context: the
// handler reads the request's fields and lines through it and writes the reply lines into it.
//
// Two kinds of worker exist (TListenerList creates them):
// - a request worker (not persistent) serves one request per connection: it sleeps until the
//   pool hands it a connection whose request has arrived whole (TRequestReader reads requests
//   for all connections at once), calls the process event (the dispatcher), closes the
//   connection and sleeps again;
// - a broadcast worker (persistent) keeps one terminal's broadcast connection: it never reads
//   from it and sends every complete line queued by Broadcast as soon as it can.
//
// Handler-side operations (BeginRequest ... SendReply) run on the worker's own thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/net/awkparser.h"
#include "server/net/fifo.h"
#include "server/net/listenthread.h"
#include "server/net/stopwatch.h"

namespace kelvane {

struct TRxTxSettings {
  int request_timeout_ms = 2000;           // RequestTimeoutMs: from the accept
  int64_t max_request_bytes = 64LL << 20;  // MaxRequestBytes: larger block counts are refused
  // SendTimeoutMs: a terminal that takes no byte of its reply (or of a progress line) for this
  // long is dropped, so one that asks and never reads cannot hold a worker for ever.
  int send_timeout_ms = 10000;
  // MaxBroadcastQueueBytes: broadcast text a terminal may leave unread. A terminal that stops
  // reading would otherwise make its queue grow with every broadcast until memory runs out; past
  // this limit it is dropped (its connection closed) and reconnects when it is able to read.
  int64_t max_broadcast_queue_bytes = 1LL << 20;
};

class TRxTx : public TZrListenThread {
 public:
  // Serves one request: the dispatcher. It calls BeginRequest, a handler, and SendReply.
  using ProcessEvent = std::function<void(TRxTx&)>;

  TRxTx(std::string name, bool persistent, TRxTxSettings settings = {}, int id = 0);
  ~TRxTx() override;  // ends and joins the body

  void SetProcessEvent(ProcessEvent event) { process_ = std::move(event); }
  // Called (on the worker's thread, no lock held) each time a request worker becomes free.
  void SetFreeEvent(std::function<void()> event) { on_free_ = std::move(event); }

  // Takes a connection (the pool calls it under its lock): a broadcast terminal's socket, or a
  // request connection with the request lines read from it. Fails when the worker already holds
  // a socket. Empties the receive buffer and the reply lines.
  bool TakeConnection(int socket, const sockaddr_in& peer, std::vector<std::string>&& lines = {});

  // Appends broadcast text (complete lines ending with CR LF) to the send queue; any thread.
  // When the queue would grow past max_broadcast_queue_bytes the terminal is dropped instead:
  // a status-log line, the queue emptied, the connection shut down (a send blocked on the
  // terminal's full socket returns) and closed by the worker. Returns false when dropped (now
  // or before).
  bool QueueBroadcast(std::string_view text);
  // True once the terminal was dropped for an over-full send queue.
  bool Dropped() const { return dropped_.load(); }

  // --- The request context, as handlers see it. ---
  // Starts the stopwatch from zero, clears the reply lines, sets the line cursor to 0 and
  // splits the trimmed first request line (or an empty text) into fields.
  void BeginRequest();
  int ParamCount() const { return parser_.Count(); }
  // Field n of the current line; 0 is the whole text that was split. Raises EKVSServer
  // "Command Incomplete : <current line>" when n exceeds ParamCount.
  std::string GetParam(int n) const;
  // True when ParamCount >= n; otherwise appends "<where>Incomplete command : <current line>".
  bool RequireParams(int n, std::string_view where);
  void ParseLine(std::string_view text) { parser_.Split(text); }
  // The request line at the cursor, trimmed (empty when the cursor lies outside the lines).
  std::string CurrentLine() const;
  // Advances the cursor past empty and blank lines; the trimmed line there, or the empty text
  // at the end (the cursor then equals the number of lines).
  std::string NextLine();
  // The value of the first request line "name=value" (name without regard to case), or "".
  std::string RequestValue(std::string_view name) const;
  // An option line of a block request in either form: "<name>=<value>" (as RequestValue) or
  // "<name>¦<value>" (the form DBF HELP shows). The first line of either form counts.
  std::string RequestOption(std::string_view name) const;
  void AddReply(std::string text) { reply_lines_.push_back(std::move(text)); }
  // Lines that several replies share (one read of a table answering the requests that asked for
  // it together): sent ahead of the lines added with AddReply, without a copy of their own.
  void AddSharedReply(std::shared_ptr<const std::vector<std::string>> lines) {
    shared_reply_ = std::move(lines);
  }
  void ClearReplies() {
    reply_lines_.clear();
    shared_reply_.reset();
  }
  // Takes "<folder>/" out of the request's own status lines ("STAT¦..."), where an error of the
  // engine or the system names a file by its path: a terminal is told file names, not where the
  // server keeps them. An empty folder leaves the lines alone.
  void HideFolder(std::string_view folder);
  // "STAT¦Unknown Command - "<cmd>""
  void ReplyUnknown(std::string_view cmd);
  // Stops the stopwatch and appends "STAT¦OK¦<ms>".
  void ReplyOK();
  // Sends "PROGRESS¦<text>" at once when the context has a connection, and shows the text
  // through the progress display. `context` may be null (display only). A connection that
  // fails is logged once: the work goes on, later progress lines and the reply are not sent.
  static void SendProgress(TRxTx* context, std::string_view text);
  void SendProgress(std::string_view text) { SendProgress(this, text); }
  // Sends the reply lines (one bare line, or a block). Called by the dispatcher only.
  void SendReply();

  // Installs the progress display (the main window's activity log or the splash window); it
  // is called on the thread of SendProgress and decides itself whether to show anything there.
  static void SetProgressDisplay(std::function<void(std::string_view)> display);

  const std::vector<std::string>& RequestLines() const { return request_lines_; }
  // Replaces the request lines (the reader fills them; tests of handlers give their own).
  void SetRequestLines(std::vector<std::string> lines) { request_lines_ = std::move(lines); }
  // The whole reply: the shared lines, then the request's own.
  std::vector<std::string> ReplyLines() const;
  int LineCursor() const { return cursor_; }
  TFifo& SendQueue() { return send_queue_; }

 protected:
  void Execute() override;
  void Wake() override;

 private:
  void RunRequestWorker();
  void RunBroadcastWorker();
  void ServeConnection();
  void ReleaseLargeLines();
  void SendQueuedLines();
  std::string JoinedRequest() const;

  const TRxTxSettings settings_;
  ProcessEvent process_;
  std::function<void()> on_free_;
  int wake_fd_ = -1;                  // eventfd of a broadcast worker: queued lines or Terminate
  std::atomic<bool> dropped_{false};  // the send queue overflowed: the worker closes
  // A send on this connection failed; no more are tried.
  std::atomic<bool> send_failed_{false};
  // Held around every send of a reply or progress line: the lines of one connection go out
  // whole, one after the other, whatever thread sends them.
  std::mutex send_mutex_;

  // The request context.
  TAwkParser parser_{'\xA6'};
  std::vector<std::string> request_lines_;
  int cursor_ = 0;
  std::vector<std::string> reply_lines_;
  std::shared_ptr<const std::vector<std::string>> shared_reply_;  // ahead of reply_lines_
  TStopWatch stopwatch_;

  TFifo send_queue_;  // broadcast text waiting to be sent
};

}  // namespace kelvane
