/*
 * Serves the operator console over HTTP from a listening thread and a pool of workers, and
 * connects it to the running server. A request first passes the pre-routing handler, which checks
 * the Host and, under /api/, the origin, session and token, before a route sees it. Start
 * registers the routes, binds the port, fills the hooks and then begins to accept; the destructor
 * first releases whoever waits, then stops the threads and empties the hooks. Change notices
 * travel from the hooks through the shared events object to the open event streams.
 */
#include "shell/console/console_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sodium.h>
#include <unistd.h>

#include <charconv>

#include "platform/event_loop.h"
#include "platform/strutil.h"
#include "server/crash_report.h"
#include "server/srvmain.h"
#include "server/status_log.h"
#include "shell/console/console_assets.h"
#include "shell/console/console_json.h"
#include "shell/server_ini.h"

namespace kelvane {

namespace {

constexpr const char* kCookie = "kvsession";
constexpr const char* kTokenHeader = "X-Console-Token";

// Takes the header apart at each ';' and returns the first value under the cookie's name, or "".
// For "a=1; kvsession=x" the first piece does not match, the second starts after its blank and
// gives "x".
std::string CookieValue(const httplib::Request& req) {
  const std::string header = req.get_header_value("Cookie");
  // The "=" belongs to the comparison, so that a longer name such as "kvsession2" does not match.
  const std::string key = std::string(kCookie) + "=";
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    size_t start = header.find_first_not_of(' ', at);
    // A piece of blanks alone puts start at or beyond end, or at npos, and is skipped.
    if (start < end && header.compare(start, key.size(), key) == 0) {
      return header.substr(start + key.size(), end - start - key.size());
    }
    at = end + 1;
  }
  return {};
}

bool SameSecret(const std::string& a, const std::string& b) {
  // An empty secret matches nothing, not even another empty one. The sizes must agree before the
  // comparison, which reads that many bytes of both and takes the same time wherever they differ.
  return !a.empty() && a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SetSessionCookie(httplib::Response& res, const std::string& id) {
  // HttpOnly hides the id from the page's scripts, which is why the token is sent to them
  // separately in the JSON answer. With no age given, the browser drops the cookie when its
  // session ends.
  res.set_header("Set-Cookie",
                 std::string(kCookie) + "=" + id + "; HttpOnly; SameSite=Strict; Path=/");
}

// The name or address of a Host header ("name:port", "[v6]:port") and its port (80 when none).
struct HostHeader {
  std::string name;
  int port = 80;
  bool ip_literal = false;
};

// Splits "[::1]:7526" into the name "::1" and port 7526, and "localhost" into that name and port
// 80. Gives nullopt for an unclosed bracket, brackets around anything but an IPv6 address, an
// empty name or a port that is not a whole number.
std::optional<HostHeader> ParseHost(const std::string& header) {
  HostHeader h;
  std::string_view rest = header;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    h.name = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    in6_addr a6;
    h.ip_literal = ::inet_pton(AF_INET6, h.name.c_str(), &a6) == 1;
    if (!h.ip_literal) return std::nullopt;
  } else {
    const size_t colon = rest.find(':');
    h.name = std::string(rest.substr(0, colon));
    // What is left is either empty or begins with the colon, the same form the bracket branch
    // leaves.
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
    in_addr a4;
    h.ip_literal = ::inet_pton(AF_INET, h.name.c_str(), &a4) == 1;
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), h.port);
    // The number must reach the end of the header: "80x" is refused, and so is a colon with
    // nothing after it.
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  }
  if (h.name.empty()) return std::nullopt;
  // A fully qualified name may end in a dot; without it the name compares equal to the machine's.
  if (h.name.back() == '.') h.name.pop_back();
  return h;
}

void Security(httplib::Response& res) {
  // Scripts and styles load from this server's own files alone, so inline ones in the page would
  // not run, and no other page may frame the console.
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; img-src 'self' data:; media-src 'self'; "
                 "frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
}

}  // namespace

// Gives nullopt when the console is switched off, in which case the override is not looked at
// either.
std::optional<TConsoleSettings> ReadConsoleSettings(TServerIni& ini,
                                                    const std::string& listen_override) {
  if (!ini.ReadBool("Console", "Enabled", true)) return std::nullopt;
  TConsoleSettings s;
  std::string listen = listen_override.empty()
                           ? ini.ReadString("Console", "Listen", "127.0.0.1:7526")
                           : listen_override;
  std::string port_text = listen;
  // Split at the last colon. A text without one is taken as a port, so "8080" keeps the default
  // host.
  if (size_t colon = listen.rfind(':'); colon != std::string::npos) {
    s.host = listen.substr(0, colon);
    port_text = listen.substr(colon + 1);
  }
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Port 0 is accepted: Start then lets the system choose one. A bad port such as "abc" leaves the
  // default port in place, with the host already taken from the text.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535 ||
      s.host.empty()) {
    WriteStatus("VCL", "Console/Listen \"" + listen + "\" is not address:port; using " + s.host +
                           ":" + std::to_string(s.port));
  } else {
    s.port = port;
  }
  int64_t limit = ini.ReadInteger("Console", "QuestionTimeoutSec", 120);
  // Held between one second and one hour: 0 becomes 1, and 9999 becomes 3600.
  s.question_limit = std::chrono::seconds(std::clamp<int64_t>(limit, 1, 3600));
  return s;
}

// The callbacks given to the dialogs go through events_ when a dialog calls them. A question waits
// only while at least one event stream is open, which is what counts as an open page.
TConsoleServer::TConsoleServer(TServerParts& parts, TConsoleSettings settings)
    : parts_(parts),
      settings_(std::move(settings)),
      dialogs_(
          settings_.question_limit, [this] { return events_->Streams() > 0; },
          [this] { Notify("dialogs"); }),
      auth_(parts.config_dir),
      secrets_(parts.config_dir),
      http_(std::make_unique<httplib::Server>()) {}

TConsoleServer::~TConsoleServer() {
  // Open streams sit in Wait on pool threads, and stopping the HTTP server waits for those
  // threads; they have to be released first or the join below would hang.
  events_->Shutdown();
  dialogs_.Shutdown();
  // There is no thread when Start was not called or could not bind; waiting for listening_ would
  // then not end.
  if (thread_.joinable()) {
    {
      std::unique_lock lock(listening_mu_);
      // A stop that came before the accept loop runs would be lost, and the join would wait for a
      // loop nobody ends.
      listening_cv_.wait(lock, [this] { return listening_; });
    }
    http_->stop();
    thread_.join();
  }
  // From here on the server's parts are cut off from members that are about to be destroyed.
  SetOperatorQuestion(nullptr);
  events_->SetDisplaysHook(nullptr);
  // With the hook gone nobody else switches the displays off.
  parts_.window.SetDisplayVisible(false);
  events_->SetWatchedFlag(nullptr);
  parts_.hooks.watched.store(false);
  parts_.hooks.sink.store(nullptr);
  parts_.hooks.beep = nullptr;
  parts_.hooks.play_sound = nullptr;
  parts_.hooks.message_box = nullptr;
}

// Has to be called before Start, which runs the stored functions once. Routes outside /api/ pass
// the Host check but need no login.
void TConsoleServer::AddPublicRoutes(std::function<void(httplib::Server&)> add) {
  public_routes_.push_back(std::move(add));
}

void TConsoleServer::Notify(std::string_view topic) { events_->Notify(topic); }

std::string TConsoleServer::Url() const {
  // Uses the port actually bound, which differs from the setting when that is 0; the result is
  // therefore meaningful after Start has bound it.
  return "http://" + settings_.host + ":" + std::to_string(port_) + "/";
}

bool TConsoleServer::HostAllowed(const std::string& header) const {
  // A page of another site that its DNS points at this machine (DNS rebinding) reaches the
  // console under that site's name: only an address, or a name this machine goes by, is served.
  const std::optional<HostHeader> h = ParseHost(header);
  // A header without a port means 80, so it matches only when the console listens there.
  if (!h || h->port != port_) return false;
  if (h->ip_literal) return true;
  char name[256] = {};
  // One byte is held back because a cut-off name may come without its terminating zero. On failure
  // the name is empty and the loop passes over it.
  std::string machine = ::gethostname(name, sizeof name - 1) == 0 ? name : "";
  // "shop1.lan" also answers to "shop1"; a name without a dot stays whole.
  const std::string short_machine = machine.substr(0, machine.find('.'));
  for (const std::string& allowed : {std::string("localhost"), settings_.host, machine,
                                     short_machine}) {
    if (!allowed.empty() && SameText(h->name, allowed)) return true;
  }
  return false;
}

// Decides on an /api/ request and fills in the refusal itself, so the caller just stops on false.
// The order matters: the origin is checked before the login exemption, so that logging in and
// setting the password are covered by it too.
bool TConsoleServer::Allowed(const httplib::Request& req, httplib::Response& res,
                             bool state_change) {
  if (state_change) {
    // A page of another site may post here through the operator's browser: only this server's
    // own pages are believed.
    const std::string origin = req.get_header_value("Origin");
    // Compared whole, scheme and port included. The Host header it is measured against has already
    // passed HostAllowed.
    if (origin.empty() || origin != "http://" + req.get_header_value("Host")) {
      res.status = 403;
      res.set_content(R"({"error":"Origin refused"})", "application/json");
      return false;
    }
  }
  // These two requests create the session, so they cannot be asked for one.
  if (req.path == "/api/login" || req.path == "/api/setup-password") return true;
  std::optional<TConsoleAuth::Session> session = auth_.Find(CookieValue(req));
  if (!session) {
    res.status = 401;
    res.set_content(R"({"error":"Login required"})", "application/json");
    return false;
  }
  // The browser attaches the cookie by itself, but the token header has to be set by a script that
  // was given the token.
  if (state_change && !SameSecret(req.get_header_value(kTokenHeader), session->csrf)) {
    res.status = 403;
    res.set_content(R"({"error":"Session token missing or wrong"})", "application/json");
    return false;
  }
  return true;
}

void TConsoleServer::Start() {
  httplib::Server& http = *http_;
  // Each open page holds one thread in its event stream; the rest serve requests.
  // The library makes the queue as its accept loop begins, after it counts as running: from
  // then on a stop reaches the loop.
  http.new_task_queue = [this] {
    {
      // Set under the mutex so that the destructor cannot miss it between its check and its wait.
      std::lock_guard lock(listening_mu_);
      listening_ = true;
    }
    listening_cv_.notify_all();
    // With 16 streams this is 24 threads, so 8 stay free for requests when the streams are all
    // taken. The library owns and deletes the pool.
    return new httplib::ThreadPool(TConsoleEvents::kMaxStreams + 8);
  };
  // The library takes the first route that matches, so these come before the console's own.
  for (auto& add : public_routes_) add(http);
  AddRoutes();
  AddApiRoutes();
  AddActionRoutes();
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Set before the checks, so that refusals carry the headers as well.
    Security(res);
    if (!HostAllowed(req.get_header_value("Host"))) {
      res.status = 421;
      res.set_content(R"({"error":"Host refused"})", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.ranges.size() > 1) {
      // Each range of a multi-range answer repeats headers and may overlap the others: a short
      // header could ask for many times the file. The pages never ask for more than one.
      res.status = 416;
      return httplib::Server::HandlerResponse::Handled;
    }
    // The page, its style and its script load without a session, since the login form has to
    // appear first.
    if (req.path.rfind("/api/", 0) != 0) return httplib::Server::HandlerResponse::Unhandled;
    // GET and HEAD skip the origin and token checks, so a route that changes something must use
    // another method.
    const bool state_change = req.method != "GET" && req.method != "HEAD";
    return Allowed(req, res, state_change) ? httplib::Server::HandlerResponse::Unhandled
                                           : httplib::Server::HandlerResponse::Handled;
  });
  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string text = "internal error";
        try {
          std::rethrow_exception(error);
        } catch (const EEventLoopStopped&) {
          // Work handed to the main loop after it ended: a passing state during shutdown, not an
          // internal error.
          text = "The server is shutting down";
          res.status = 503;
        } catch (const std::exception& e) {
          text = e.what();
          res.status = 500;
        }
        res.set_content(ConsoleJson::Error(text), "application/json");
      });
  // The accept loop blocks in accept: no idle wake-ups.
  http.set_idle_interval(0, 0);
  // Request bodies are limited to 1 MiB.
  http.set_payload_max_length(1 << 20);

  if (settings_.port == 0) {
    port_ = http.bind_to_any_port(settings_.host);
  } else {
    port_ = http.bind_to_port(settings_.host, settings_.port) ? settings_.port : -1;
  }
  // Raised before the hooks are filled, so a failed start leaves the server's parts on their
  // fallbacks.
  if (port_ <= 0) {
    throw std::runtime_error("Console: cannot listen on " + settings_.host + ":" +
                             std::to_string(settings_.port));
  }

  // From here the server's parts reach the console.
  TConsoleHooks& hooks = parts_.hooks;
  hooks.sink.store(events_);
  // Sets the flag at once from the streams open now, then keeps it current.
  events_->SetWatchedFlag(&hooks.watched);
  events_->SetDisplaysHook(
      [&window = parts_.window](bool visible) { window.SetDisplayVisible(visible); });
  hooks.beep = [this] { Notify("beep"); };
  // The file name is dropped; the page learns only that there is a sound to play.
  hooks.play_sound = [this](const std::string&) { Notify("sound"); };
  hooks.message_box = [this](const std::string& message, const std::string& title) {
    dialogs_.ShowMessageBox(message, title);
  };
  SetOperatorQuestion(&dialogs_);

  // The port is already bound at this point. The thread stays in the accept loop until the
  // destructor stops it.
  thread_ = std::thread([this] {
    SetCurrentThreadName("Console");
    http_->listen_after_bind();
  });
  // Empty when there is nothing to set up. The link carries the token after '#', a part that
  // browsers do not send in the request.
  const std::string token = auth_.SetupToken();
  if (!token.empty()) {
    // The link sets the password: it goes to the standard error (the system journal under
    // systemd) only, never to the status log, which lies in the shared data folder.
    const std::string link = Url() + "#setup=" + token;
    WriteStatus("VCL",
                "No console password is set: the one-time setup link is on the standard error");
    std::fprintf(stderr, "Console setup (choose the console password): %s\n", link.c_str());
  }
}

void TConsoleServer::AddRoutes() {
  httplib::Server& http = *http_;
  auto page = [](std::string_view body, const char* type) {
    // The handler keeps a view and not a copy, so the texts must outlive the server.
    return [body, type](const httplib::Request&, httplib::Response& res) {
      res.set_content(body.data(), body.size(), type);
    };
  };
  http.Get("/", page(kConsoleIndexHtml, "text/html; charset=utf-8"));
  http.Get("/console.css", page(kConsoleCss, "text/css; charset=utf-8"));
  http.Get("/console.js", page(kConsoleJs, "text/javascript; charset=utf-8"));

  http.Get("/api/session", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<TConsoleAuth::Session> s = auth_.Find(CookieValue(req));
    res.set_content(ConsoleJson::Session(s ? s->csrf : "", parts_.window.StatusPanel0()),
                    "application/json");
  });
  http.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
    TConsoleAuth::Session session;
    // A missing or malformed field arrives as "" and is judged by Login like any other password.
    const std::string password = ConsoleJson::Field(req.body, "password");
    std::chrono::seconds retry_after{1};
    switch (auth_.Login(req.remote_addr, password, &session, &retry_after)) {
      case TConsoleAuth::LoginResult::kOk:
        SetSessionCookie(res, session.id);
        // The id goes into the cookie and the token into the body; later changes need both.
        res.set_content(ConsoleJson::Token(session.csrf), "application/json");
        return;
      case TConsoleAuth::LoginResult::kWrongPassword:
        WriteStatus("VCL", "Console: wrong password from " + req.remote_addr);
        res.status = 401;
        res.set_content(ConsoleJson::Error("Wrong password"), "application/json");
        return;
      case TConsoleAuth::LoginResult::kTooManyAttempts:
        res.status = 429;
        res.set_header("Retry-After", std::to_string(retry_after.count()));
        res.set_content(ConsoleJson::Error("Too many wrong passwords; try again in " +
                                           std::to_string(retry_after.count()) + " s"),
                        "application/json");
        return;
      case TConsoleAuth::LoginResult::kBusy:
        res.status = 429;
        res.set_header("Retry-After", "1");
        res.set_content(ConsoleJson::Error("Other logins are being checked; try again"),
                        "application/json");
        return;
      case TConsoleAuth::LoginResult::kNoPassword:
        res.status = 409;
        res.set_content(ConsoleJson::Error("No console password is set yet: use the setup link "
                                           "or kelvane-server --set-console-password"),
                        "application/json");
        return;
    }
  });
  http.Post("/api/setup-password", [this](const httplib::Request& req, httplib::Response& res) {
    TConsoleAuth::Session session;
    const std::string password = ConsoleJson::Field(req.body, "password");
    // Checked before the token is handed over, so a password that is too short does not reach
    // SetupPassword.
    if (password.size() < 8) {
      res.status = 400;
      res.set_content(ConsoleJson::Error("The password needs at least 8 characters"),
                      "application/json");
      return;
    }
    // Success also fills the session, so the operator is logged in without a second step.
    if (!auth_.SetupPassword(ConsoleJson::Field(req.body, "token"), password, &session)) {
      res.status = 403;
      res.set_content(ConsoleJson::Error("The setup link is not valid (any more)"),
                      "application/json");
      return;
    }
    WriteStatus("VCL", "Console password set through the setup link");
    SetSessionCookie(res, session.id);
    res.set_content(ConsoleJson::Token(session.csrf), "application/json");
  });
  http.Post("/api/logout", [this](const httplib::Request& req, httplib::Response& res) {
    auth_.Logout(CookieValue(req));
    // Max-Age=0 makes the browser delete the cookie; name and path must match those it was set
    // with.
    res.set_header("Set-Cookie",
                   std::string(kCookie) + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
    res.set_content("{}", "application/json");
  });
  http.Get("/api/events",
           [this](const httplib::Request& req, httplib::Response& res) { ServeEvents(req, res); });
}

// Holds one pool thread for as long as the page is open. The library calls the provider again and
// again, each call sending one event, and calls the last function when the stream ends in whatever
// way, which closes it in the events object.
void TConsoleServer::ServeEvents(const httplib::Request& req, httplib::Response& res) {
  const bool displays = req.get_param_value("displays") == "1";
  const uint64_t id = events_->Open(displays);
  // Opening is refused only after Shutdown.
  if (id == 0) {
    res.status = 503;
    return;
  }
  struct State {
    uint64_t seen;
    bool greeted = false;
  };
  // Starts at the present number: at 41, the first notice names the topics changed from 42 on. The
  // state is shared because it must last from one provider call to the next and the library may
  // copy the function.
  auto state = std::make_shared<State>(State{events_->Sequence()});
  // Asks a proxy in front, such as nginx, to pass events on at once instead of collecting them.
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, id, state](size_t, httplib::DataSink& sink) {
        // Sent without waiting, so the page knows at once that the stream is open; the retry value
        // makes the browser reconnect after 2 seconds.
        if (!state->greeted) {
          state->greeted = true;
          const std::string hello = "retry: 2000\nevent: hello\ndata: {}\n\n";
          return sink.write(hello.data(), hello.size());
        }
        std::set<std::string> topics = events_->Wait(id, state->seen);
        if (topics.empty()) {  // shutdown, or pushed out by newer pages
          // Ends the response in the regular way, hence true; false would mean a broken
          // connection.
          sink.done();
          return true;
        }
        const std::string event = "event: changed\ndata: " + ConsoleJson::Topics(topics) + "\n\n";
        // Several topics changed since the last call go out as one event. A failed write returns
        // false and so ends the stream of a page that has gone.
        return sink.write(event.data(), event.size());
      },
      [this, id](bool) { events_->CloseStream(id); });
}

}  // namespace kelvane
