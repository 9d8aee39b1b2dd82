#pragma once
// TfSrvMain: the main window of the server as a model without a screen. It owns the two ports
// ("Server", the broadcast port 7524, and "Second", the request port 7525), the worker pool, the
// connected-clients list and the display of requests and replies, and its dispatcher serves
// every request. An operator console shows this state; everything here that the window would do
// runs on the main event loop.
//
// Threads: Dispatch runs on request workers, several at a time; the accept handlers on the
// ports' accept threads; the client list and disconnect handling on the loop thread. The request
// and reply displays are filled by the workers under a lock of their own, only while watched.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "server/debug_config.h"
#include "server/ipresolver.h"
#include "server/metrics.h"
#include "server/net/listenerlist.h"
#include "server/net/rxtx.h"
#include "server/net/tcpserver.h"

namespace kelvane {

// The store data module's entry points for the four store services.
class TStoreServices {
 public:
  virtual ~TStoreServices() = default;
  virtual void Net_Trsum(TRxTx& rx) = 0;
  virtual void Net_Table(TRxTx& rx) = 0;
  virtual void Net_Clerk(TRxTx& rx) = 0;
  virtual void Net_Store(TRxTx& rx) = 0;
};

struct TfSrvMainSettings {
  int request_port = 7525;
  int broadcast_port = 7524;
  TListenerSettings pool;
  bool resolve_client_ip = true;     // ResolveClientIP, read once
  ServerMetrics* metrics = nullptr;  // requests are counted here; null: ServerMetrics::Global()
};

class TfSrvMain {
 public:
  using Handler = std::function<void(TRxTx&)>;

  struct ConnectedClient {
    std::string address;  // the peer's dotted address
    int worker_id;        // its broadcast worker (TZrListenThread::Id)
  };

  TfSrvMain(EventLoop& loop, tConfig& config, TfSrvMainSettings settings);
  // Writes "Server Shutdown", then ends "Second", "Server" and the worker pool in that order.
  ~TfSrvMain();
  TfSrvMain(const TfSrvMain&) = delete;
  TfSrvMain& operator=(const TfSrvMain&) = delete;

  // Plugs a service into the dispatch table (commands compare exactly, letter case matters).
  // REQUIRES: before going online.
  void RegisterService(const std::string& command, Handler handler);
  // Routes TRSUM, TABLE, CLERK and STORE to the store data module, which must outlive the
  // window. REQUIRES: before going online.
  void RegisterStoreServices(TStoreServices& store);

  // Follows the connected-clients list (the terminals' journals do): `registered` after an entry
  // was added, `disconnected` after it was removed; both on the loop thread. `key` tells entries
  // of the same address apart. Not called while the window is destroyed.
  // REQUIRES: before going online.
  struct ClientEvents {
    std::function<void(int worker_id, const std::string& address)> registered;
    std::function<void(int worker_id)> disconnected;
  };
  void SetClientEvents(ClientEvents events) { client_events_ = std::move(events); }
  // Told (from any thread) when what an operator console shows changed: "status" (panels 0 and
  // 1), "clients" (the connected-clients list), "activity" (the request and reply displays).
  // It must be cheap and must not wait. REQUIRES: before going online.
  void SetChangeHook(std::function<void(std::string_view topic)> hook) {
    change_hook_ = std::move(hook);
  }

  // "Server" then "Second" active; panel 0 "Server: ONLINE". A port that cannot be opened
  // raises EZrSocketError and the steps after it do not run.
  void GoOnline();
  // The pool closed (nothing on the accept path waits any longer), then "Second" then "Server"
  // inactive; panel 0 "Server: OFFLINE".
  void GoOffline();
  // The data folder, which replies never name: an error line that carries a path of a file in it
  // ("<folder>/Trsum100.dbf: ...") names the file alone. Set with the data path.
  void SetDataFolder(const std::string& folder);
  // The application is shutting down: requests still arriving get no reply.
  void BeginShutdown();
  bool ShuttingDown() const { return shutting_down_.load(); }

  // Every broadcast terminal receives text as one line.
  void Broadcast(std::string_view text);

  // The dispatcher: the process event of every request worker.
  void Dispatch(TRxTx& rx);

  // --- State for the operator console (loop thread unless said otherwise). ---
  std::string StatusPanel0() const;  // "Server: ONLINE" / "Server: OFFLINE"; any thread
  std::string StatusPanel1() const;  // "Connections: <busy> / <total>"; any thread
  bool Online() const { return online_.load(); }       // both ports listening; any thread
  ServerMetrics& Metrics() const { return metrics_; }  // where requests are counted
  std::vector<ConnectedClient> ConnectedClients() const;
  std::vector<std::string> ConnectedClientNames();  // as the list draws them
  std::vector<std::string> RequestDisplay() const;
  std::vector<std::string> ReplyDisplay() const;  // also the activity log of progress lines
  void AddActivity(std::string_view text);        // a progress line ("+..." replaces the last)
  void ClearActivity();                           // empties the reply display
  // The request and reply displays are filled only while someone looks at them.
  void SetDisplayVisible(bool visible) { display_visible_ = visible; }
  void SetDisplayDisabled(bool disabled) { display_disabled_ = disabled; }

  // The thread that made the window (it runs the main loop): only it shows activity.
  bool OnMainThread() const {
    return loop_.IsLoopThread() || std::this_thread::get_id() == main_thread_;
  }

  TListenerList& Pool() { return *pool_; }
  TIpResolver& Resolver() { return *resolver_; }
  int RequestPort() const { return second_.BoundPort(); }    // while online
  int BroadcastPort() const { return server_.BoundPort(); }  // while online

 private:
  bool AcceptBroadcast(int socket, const sockaddr_in& peer);
  bool AcceptRequest(int socket, const sockaddr_in& peer);
  void RegisterClient(int worker_id);
  void Disconnect(TZrListenThread& worker);
  std::string LiveSourceName() const;
  void ShowLines(std::deque<std::string>& display, const std::vector<std::string>& lines);
  void Changed(std::string_view topic) const {
    if (change_hook_) change_hook_(topic);
  }

  void Net_Name(TRxTx& rx);
  void Net_Now(TRxTx& rx);
  void Net_Vers(TRxTx& rx);

  EventLoop& loop_;
  tConfig& config_;
  const TfSrvMainSettings settings_;
  const std::thread::id main_thread_;
  ServerMetrics& metrics_;
  std::map<std::string, Handler> services_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> online_{false};
  std::atomic<bool> display_visible_{false};
  std::atomic<bool> display_disabled_{false};

  std::unique_ptr<TIpResolver> resolver_;
  std::unique_ptr<TListenerList> pool_;
  TZrTCPServer server_{"Server"};  // broadcast port
  TZrTCPServer second_{"Second"};  // request port

  std::vector<ConnectedClient> clients_;  // loop thread only
  ClientEvents client_events_;
  std::function<void(std::string_view)> change_hook_;
  mutable std::mutex display_mu_;
  mutable std::mutex folder_mu_;
  std::string data_folder_;  // under folder_mu_
  std::deque<std::string> request_display_, reply_display_;
};

// Answers a help screen: its lines, then "STAT¦OK¦<ms>".
void AddHelpScreen(TRxTx& rx, const std::vector<std::string>& screen);

// The text VERS compares against: terminals older than this are told to update.
inline constexpr const char* kMinimumClientVersion = "15.05.07";

// The network layer's status-log sink: status and verbose lines to the status log, exceptions
// that escape a worker's turn to the crash-report facility.
void InstallStatusNetLog();

}  // namespace kelvane
