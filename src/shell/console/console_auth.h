#pragma once
// Who may use the operator console.
//
// Password: one console password, stored as a libsodium password hash (crypto_pwhash_str) in
// the configuration folder's file "console-password" (mode 0600), set with
// `kelvane-server --set-console-password`. Until one exists, the server makes a one-time setup
// token: whoever opens the setup link printed at start-up chooses the password.
//
// Sessions: a random session id in an HttpOnly, SameSite=Strict cookie, and per session a random
// token that every state-changing request carries (header X-Console-Token). Sessions end after
// kSessionIdle without use or at logout; they live in memory only.
//
// Login attempts: at most kMaxFailures wrong passwords per address within kFailureWindow; more
// are refused without looking at the password.
//
// Threads: any (one lock).

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kelvane {

inline constexpr const char* kConsolePasswordFile = "console-password";

// Stores the password's hash in `config_dir`, replacing an earlier one. Raises on failure.
void SetConsolePassword(const std::string& config_dir, const std::string& password);
bool ConsolePasswordSet(const std::string& config_dir);

// `bytes` random bytes as lower-case hex.
std::string RandomHex(size_t bytes);

class TConsoleAuth {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::seconds kFailureWindow{60};
  static constexpr std::chrono::hours kSessionIdle{12};
  static constexpr size_t kMaxSessions = 256;

  struct Session {
    std::string id;    // the cookie's value
    std::string csrf;  // the token state-changing requests carry
  };
  enum class LoginResult { kOk, kWrongPassword, kTooManyAttempts, kNoPassword };

  explicit TConsoleAuth(std::string config_dir);

  // The setup token while no password is set (made on first call), else empty.
  std::string SetupToken();

  LoginResult Login(const std::string& address, const std::string& password, Session* session);
  // Sets the first password with the setup token; false for a wrong or used token.
  bool SetupPassword(const std::string& token, const std::string& password, Session* session);
  // The session of a cookie value, renewed; nullopt when unknown or expired.
  std::optional<Session> Find(const std::string& id);
  void Logout(const std::string& id);

 private:
  struct Entry {
    std::string csrf;
    Clock::time_point last_use;
  };
  Session NewSessionLocked();
  bool TooManyLocked(const std::string& address, Clock::time_point now);

  const std::string config_dir_;
  std::mutex mu_;
  std::string setup_token_;
  std::map<std::string, Entry> sessions_;
  std::map<std::string, std::deque<Clock::time_point>> failures_;  // by address
};

}  // namespace kelvane
