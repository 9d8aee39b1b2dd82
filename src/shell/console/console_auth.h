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
// Login attempts. Hashing a password takes a lot of memory and time on purpose, so an attempt
// is reserved (counted as a failure) before its hash is worked out, and at most kMaxHashing
// attempts are hashed at once: the others are refused at once (kBusy). Wrong passwords are
// counted per address and for the one console account, within kFailureWindow: after
// kFreeFailures of them, each further attempt must wait a short back-off after the last failure
// (1 s, doubling, at most kMaxBackoff), and is refused without a look at the password before
// that. Every local browser comes from 127.0.0.1, so a flood of wrong passwords never locks the
// operator out for longer than kMaxBackoff; the right password clears both counts.
//
// Threads: any (one lock).

#include <chrono>
#include <deque>
#include <functional>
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
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kFailureWindow{60};
  static constexpr std::chrono::seconds kMaxBackoff{10};
  static constexpr int kMaxHashing = 2;
  static constexpr std::chrono::hours kSessionIdle{12};
  static constexpr size_t kMaxSessions = 256;

  struct Session {
    std::string id;    // the cookie's value
    std::string csrf;  // the token state-changing requests carry
  };
  enum class LoginResult { kOk, kWrongPassword, kTooManyAttempts, kBusy, kNoPassword };

  // `clock`: the time source (tests move it); empty: the steady clock.
  explicit TConsoleAuth(std::string config_dir, std::function<Clock::time_point()> clock = {});

  // The setup token while no password is set (made on first call), else empty.
  std::string SetupToken();

  // kTooManyAttempts sets `retry_after` (when given) to the wait left.
  LoginResult Login(const std::string& address, const std::string& password, Session* session,
                    std::chrono::seconds* retry_after = nullptr);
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
  using Failures = std::deque<Clock::time_point>;  // within kFailureWindow, oldest first
  Session NewSessionLocked();
  // The wait left before `failures` allows another attempt (zero: none).
  static Clock::duration BackoffLeft(Failures& failures, Clock::time_point now);

  const std::string config_dir_;
  const std::function<Clock::time_point()> clock_;
  std::mutex mu_;
  std::string setup_token_;
  std::map<std::string, Entry> sessions_;
  std::map<std::string, Failures> failures_;  // by address
  Failures account_failures_;                 // of the console account, from any address
  int hashing_ = 0;                           // attempts being hashed now
};

}  // namespace kelvane
