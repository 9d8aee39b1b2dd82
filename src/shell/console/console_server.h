#pragma once
// TConsoleServer: the operator console, an HTTP server inside kelvane-server on its own port
// (Server.Ini Console/Listen, default 127.0.0.1:7526; Console/Enabled=0 leaves it off). It
// serves the console's pages (compiled into the program), a JSON API under /api/ and one
// Server-Sent Events stream (/api/events) that tells an open page which parts changed; the page
// then fetches those parts. The stream waits on TConsoleEvents: nothing wakes while nothing
// happens.
//
// Every /api/ route but login and first-password setup needs a session (cookie "kvsession");
// every POST also needs an Origin header naming this server and the session's token in the
// header X-Console-Token. Routes added with AddPublicRoutes need neither.
//
// The server's state is read and changed on the main loop (EventLoop::Call) except the dialogs
// and the change notices, which have locks of their own: while the main thread waits for a
// question's answer, the page can still show and answer it.
//
// Threads: the constructor, Start and the destructor on the main thread.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shell/console/console_auth.h"
#include "shell/console/console_dialogs.h"
#include "shell/console/console_events.h"
#include "shell/console/console_hooks.h"
#include "shell/console/console_secret.h"

namespace httplib {
class Server;
class Request;
class Response;
}  // namespace httplib

namespace kelvane {

struct TConsoleSettings {
  std::string host = "127.0.0.1";
  int port = 7526;  // 0: any free port
  std::chrono::milliseconds question_limit{120000};
};

// Console/Enabled and Console/Listen ("address:port", or a port alone) of Server.Ini, with the
// command line's `listen_override` ("" for none) in place of Console/Listen. nullopt: off.
std::optional<TConsoleSettings> ReadConsoleSettings(TServerIni& ini,
                                                    const std::string& listen_override);

class TConsoleServer : public TConsoleHandle {
 public:
  TConsoleServer(TServerParts& parts, TConsoleSettings settings);
  // Stops listening, ends the streams, answers waiting questions with their defaults and gives
  // the server's slots back.
  ~TConsoleServer() override;
  TConsoleServer(const TConsoleServer&) = delete;
  TConsoleServer& operator=(const TConsoleServer&) = delete;

  // Routes served without login (health and metrics). REQUIRES: before Start.
  void AddPublicRoutes(std::function<void(httplib::Server&)> add);

  // Binds and starts serving on a thread of its own. Raises when the address cannot be bound.
  void Start();
  int Port() const { return port_; }
  std::string Url() const override;

  TConsoleDialogs& Dialogs() { return dialogs_; }
  TConsoleEvents& Events() { return *events_; }

 private:
  struct Json;
  void AddRoutes();
  void AddApiRoutes();
  void AddActionRoutes();
  // The Host header names this console: an address, or a name of this machine, and its port.
  bool HostAllowed(const std::string& header) const;
  // Session and CSRF checks; false when the response already says why not.
  bool Allowed(const httplib::Request& req, httplib::Response& res, bool state_change);
  void ServeEvents(const httplib::Request& req, httplib::Response& res);
  void Notify(std::string_view topic);

  TServerParts& parts_;
  const TConsoleSettings settings_;
  std::shared_ptr<TConsoleEvents> events_ = std::make_shared<TConsoleEvents>();
  TConsoleDialogs dialogs_;
  TConsoleAuth auth_;
  TSecretBox secrets_;
  std::unique_ptr<httplib::Server> http_;
  std::vector<std::function<void(httplib::Server&)>> public_routes_;
  std::thread thread_;
  // Set once the HTTP server's accept loop has begun: a stop asked before that would be lost
  // (the library ignores it) and the loop would then wait in accept for ever.
  std::mutex listening_mu_;
  std::condition_variable listening_cv_;
  bool listening_ = false;
  int port_ = 0;
  uint64_t wav_count_ = 0;
};

}  // namespace kelvane
