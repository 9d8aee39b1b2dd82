#include "server/srvmain.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/errors.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"
#include "platform/version.h"
#include "server/crash_report.h"
#include "server/help_texts.h"
#include "server/net/netlog.h"
#include "server/status_log.h"

namespace kelvane {

namespace {

constexpr size_t kDisplayLines = 1000;  // lines each display keeps

// "RX:======= " / "TX:======= " lines: the text trimmed, each CR LF shown as "<CR>".
std::string DebugText(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  std::string trimmed(Trim(text));
  std::string out;
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') {
      out += "<CR>";
      ++i;
    } else {
      out += trimmed[i];
    }
  }
  return out;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

class StatusNetLog : public TNetLog {
 public:
  bool Verbose() const override { return StatusLog::Instance().VerboseOn(); }
  void WriteStatus(std::string_view source, std::string_view message) override {
    StatusLog::Instance().Write(source, message);
  }
  void LogVerbose(std::string_view source, std::string_view message) override {
    StatusLog::Instance().Write(source, message);
  }
  void ReportException(std::string_view source, std::exception_ptr error) override {
    std::string message = "unknown exception";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    CrashReport::Report(source, message);
  }
};

// Every connection is a file handle: requests waiting to be read, being read and being served
// (up to 2, 1 and 1 times MaxWorkers), broadcast terminals, and the tables the services open
// besides. The soft limit is raised as far as the hard limit allows; a limit still short of what
// the settings need is logged.
void RaiseOpenFileLimit(const TListenerSettings& pool) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  const rlim_t want = 4 * static_cast<rlim_t>(pool.max_workers) +
                      static_cast<rlim_t>(pool.max_broadcast_clients) + 256;
  if (files.rlim_cur >= want) return;
  files.rlim_cur = files.rlim_max == RLIM_INFINITY ? want : std::min(want, files.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < want) {
    WriteStatus("VCL", "Open file limit " + std::to_string(files.rlim_cur) + " is below the " +
                           std::to_string(want) +
                           " that MaxWorkers and MaxBroadcastClients call for");
  }
}

}  // namespace

void InstallStatusNetLog() {
  static StatusNetLog log;
  SetNetLog(&log);
}

TfSrvMain::TfSrvMain(EventLoop& loop, tConfig& config, TfSrvMainSettings settings)
    : loop_(loop),
      config_(config),
      settings_(std::move(settings)),
      main_thread_(std::this_thread::get_id()),
      metrics_(settings_.metrics != nullptr ? *settings_.metrics : ServerMetrics::Global()) {
  resolver_ = std::make_unique<TIpResolver>(settings_.resolve_client_ip, nullptr);
  pool_ = std::make_unique<TListenerList>([this](TZrListenThread& worker) { Disconnect(worker); },
                                          [this](TRxTx& rx) { Dispatch(rx); }, settings_.pool);
  server_.SetPort(settings_.broadcast_port);
  server_.SetOnAccept([this](int s, const sockaddr_in& peer) { return AcceptBroadcast(s, peer); });
  second_.SetPort(settings_.request_port);
  second_.SetOnAccept([this](int s, const sockaddr_in& peer) { return AcceptRequest(s, peer); });
  TRxTx::SetProgressDisplay([this](std::string_view text) {
    // Progress reaches the activity log only from the main thread; workers' progress goes to
    // their terminal alone.
    if (OnMainThread()) AddActivity(text);
  });

  // The pool's figures for monitoring, sampled when the metrics are rendered.
  metrics_.SetLiveSource(LiveSourceName(), [this](LiveFigures& f) {
    const TListenerList::Figures p = pool_->GetFigures();
    f.connections_busy += p.busy;
    f.connections_total += p.total;
    f.broadcast_terminals += p.broadcast_terminals;
    f.broadcast_queue_bytes += p.broadcast_queue_bytes;
  });

  services_["NAME"] = [this](TRxTx& rx) { Net_Name(rx); };
  services_["NOW"] = [this](TRxTx& rx) { Net_Now(rx); };
  services_["VERS"] = [this](TRxTx& rx) { Net_Vers(rx); };
  services_["HELP"] = [](TRxTx& rx) { AddHelpScreen(rx, HelpGeneral()); };
}

TfSrvMain::~TfSrvMain() {
  shutting_down_ = true;
  metrics_.RemoveLiveSource(LiveSourceName());
  resolver_.reset();
  WriteStatus("???", "Server Shutdown");
  pool_->Close();  // nothing on the accept path waits while the ports stop
  second_.SetActive(false);
  server_.SetActive(false);
  TRxTx::SetProgressDisplay(nullptr);
  pool_.reset();
  clients_.clear();
}

std::string TfSrvMain::LiveSourceName() const {
  char name[40];
  std::snprintf(name, sizeof name, "pool %p", static_cast<const void*>(this));
  return name;
}

void TfSrvMain::RegisterService(const std::string& command, Handler handler) {
  services_[command] = std::move(handler);
}

void TfSrvMain::RegisterStoreServices(TStoreServices& store) {
  services_["CLERK"] = [&store](TRxTx& rx) { store.Net_Clerk(rx); };
  services_["STORE"] = [&store](TRxTx& rx) { store.Net_Store(rx); };
  services_["TABLE"] = [&store](TRxTx& rx) { store.Net_Table(rx); };
  services_["TRSUM"] = [&store](TRxTx& rx) { store.Net_Trsum(rx); };
}

void TfSrvMain::GoOnline() {
  RaiseOpenFileLimit(settings_.pool);
  pool_->Open();
  server_.SetActive(true);
  second_.SetActive(true);
  online_ = true;
  Changed("status");
}

void TfSrvMain::GoOffline() {
  online_ = false;
  Changed("status");
  // First the pool: a connection waiting for a worker is closed and nothing on the accept path
  // waits any longer, so the ports' accept threads end at once (the workers may be waiting for
  // this very thread).
  pool_->Close();
  second_.SetActive(false);
  server_.SetActive(false);
}

void TfSrvMain::BeginShutdown() { shutting_down_ = true; }

void TfSrvMain::Broadcast(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  pool_->Broadcast(line);
}

std::string TfSrvMain::StatusPanel0() const {
  return online_ ? "Server: ONLINE" : "Server: OFFLINE";
}

std::string TfSrvMain::StatusPanel1() const { return "Connections: " + pool_->StatusText(); }

bool TfSrvMain::AcceptBroadcast(int socket, const sockaddr_in& peer) {
  // The pool says itself why a terminal is refused (closing, MaxBroadcastClients, no thread).
  int worker_id = 0;
  if (!pool_->Handover(socket, peer, true, &worker_id)) return false;
  if (StatusLog::Instance().VerboseOn()) {
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    LogVerbose("Server", std::string("Accept ") + address);
  }
  // The registration names the worker by its id: a terminal that hangs up at once has its
  // worker removed and freed, maybe before the registration runs.
  loop_.Post([this, worker_id] { RegisterClient(worker_id); });
  return true;
}

bool TfSrvMain::AcceptRequest(int socket, const sockaddr_in& peer) {
  return pool_->Handover(socket, peer, false);
}

void TfSrvMain::RegisterClient(int worker_id) {
  // Only a worker still in the pool is listed: one whose terminal has gone was removed by its
  // disconnect, which ran first.
  std::string address;
  if (!pool_->PeerOf(worker_id, &address)) return;
  clients_.push_back(ConnectedClient{address, worker_id});
  if (client_events_.registered) client_events_.registered(worker_id, address);
  Changed("clients");
}

void TfSrvMain::Disconnect(TZrListenThread& worker) {
  auto handle = [this, &worker] {
    LogVerbose("???", worker.Name() + " disconnected");
    const int id = worker.Id();
    if (std::erase_if(clients_, [id](const ConnectedClient& c) { return c.worker_id == id; }) &&
        client_events_.disconnected) {
      client_events_.disconnected(id);
    }
    pool_->Remove(&worker);
    Changed("clients");
  };
  try {
    loop_.Call(handle);
  } catch (const EEventLoopStopped&) {
    // Shutting down: the pool ends the worker itself.
  }
}

std::vector<TfSrvMain::ConnectedClient> TfSrvMain::ConnectedClients() const { return clients_; }

std::vector<std::string> TfSrvMain::ConnectedClientNames() {
  std::vector<std::string> names;
  for (const ConnectedClient& c : clients_) names.push_back(resolver_->ResolveName(c.address));
  return names;
}

std::vector<std::string> TfSrvMain::RequestDisplay() const {
  std::lock_guard lock(display_mu_);
  return {request_display_.begin(), request_display_.end()};
}

std::vector<std::string> TfSrvMain::ReplyDisplay() const {
  std::lock_guard lock(display_mu_);
  return {reply_display_.begin(), reply_display_.end()};
}

void TfSrvMain::AddActivity(std::string_view text) {
  std::lock_guard lock(display_mu_);
  if (!text.empty() && text.front() == '+' && !reply_display_.empty()) {
    reply_display_.back() = std::string(text);
  } else {
    reply_display_.emplace_back(text);
  }
  while (reply_display_.size() > kDisplayLines) reply_display_.pop_front();
  Changed("activity");
}

void TfSrvMain::ClearActivity() {
  {
    std::lock_guard lock(display_mu_);
    reply_display_.clear();
  }
  Changed("activity");
}

void TfSrvMain::ShowLines(std::deque<std::string>& display, const std::vector<std::string>& lines) {
  // Only the lines that stay visible are copied: a large reply is not duplicated for the display.
  const size_t first = lines.size() > kDisplayLines ? lines.size() - kDisplayLines : 0;
  {
    std::lock_guard lock(display_mu_);
    for (size_t i = first; i < lines.size(); ++i) display.push_back(lines[i]);
    while (display.size() > kDisplayLines) display.pop_front();
  }
  Changed("activity");
}

void TfSrvMain::Dispatch(TRxTx& rx) {
  if (shutting_down_) return;
  Changed("status");  // the busy count moved
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string>& request = rx.RequestLines();
  // The displays are filled by the worker itself under their own lock, and only while someone
  // looks at them: the request path never waits for the main loop.
  bool show = display_visible_ && !display_disabled_;
  if (show) ShowLines(request_display_, request);
  bool debug = config_.DebugEnabled() && JoinLines(request).rfind("PRINT", 0) != 0;
  if (debug) WriteStatus("???", "RX:======= " + DebugText(request));

  std::string command;
  std::string refused;  // why the first line cannot be taken at all
  if (!request.empty()) {
    try {
      rx.BeginRequest();
      command = rx.GetParam(1);
    } catch (const EKVSServer& e) {
      refused = e.what();
    }
  }
  auto it = services_.find(command);
  // Counted once the reply has gone (or the handler failed): two relaxed atomic additions.
  const auto count = [&] {
    metrics_.CountRequest(command, std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
  };
  try {
    if (!refused.empty()) {
      rx.AddReply("STAT\xA6" + refused);
    } else if (it == services_.end() || request.empty()) {
      if (request.empty()) rx.BeginRequest();
      rx.ReplyUnknown(command);
    } else {
      it->second(rx);
    }
  } catch (const std::exception& e) {
    count();
    WriteStatus("???", e.what());
    throw;  // the worker closes the connection without a reply and records the exception
  }
  {
    std::lock_guard lock(folder_mu_);
    rx.HideFolder(data_folder_);
  }
  rx.SendReply();
  count();

  if (show) ShowLines(reply_display_, rx.ReplyLines());
  if (debug) WriteStatus("???", "TX:======= " + DebugText(rx.ReplyLines()));
}

void TfSrvMain::SetDataFolder(const std::string& folder) {
  std::lock_guard lock(folder_mu_);
  data_folder_ = folder;
}

void AddHelpScreen(TRxTx& rx, const HelpScreen& screen) {
  for (const std::string& line : screen) rx.AddReply(line);
  rx.ReplyOK();
}

void TfSrvMain::Net_Name(TRxTx& rx) {
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  rx.AddReply(std::string("NAME\xA6") + host);
  rx.ReplyOK();
}

void TfSrvMain::Net_Now(TRxTx& rx) {
  DateTime now = Now();
  rx.AddReply("TIME\xA6" + FormatTime(now));
  rx.AddReply("DATE\xA6" + FormatDate(now));
  rx.ReplyOK();
}

void TfSrvMain::Net_Vers(TRxTx& rx) {
  rx.AddReply("VERS\xA6" + ServerVersion());
  std::string line(Trim(rx.GetParam(0)));
  NextToken(line);
  std::string client = NextTokenUpper(line);
  if (client.empty()) {
    rx.AddReply("STAT\xA6POSClient version number not known");
  } else if (client < kMinimumClientVersion) {
    rx.AddReply(std::string("STAT\xA6POSClient version needs to be at least ") +
                kMinimumClientVersion);
  } else {
    rx.ReplyOK();
  }
}

}  // namespace kelvane
