/*
 * Keeps the console's password on disk as a hash, and its sessions, setup token and failure counts
 * in memory. A first password goes in through SetupToken and then SetupPassword; after that Login
 * checks attempts against the stored hash. Both routes end in NewSessionLocked, whose id Find
 * later looks up and renews. The hash file is read afresh for each check, so a password replaced
 * on disk counts from the next login without a restart. One mutex guards the in-memory state, and
 * Login releases it while hashing.
 */
#include "shell/console/console_auth.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/filenames.h"

namespace kelvane {

namespace {

void InitSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

std::string PasswordPath(const std::string& config_dir) {
  return JoinPath(config_dir, kConsolePasswordFile);
}

// A missing or unreadable file gives an empty string, which callers take as "no password set".
std::string ReadHash(const std::string& config_dir) {
  std::ifstream in(PasswordPath(config_dir));
  std::string hash;
  std::getline(in, hash);
  return hash;
}

}  // namespace

std::string RandomHex(size_t bytes) {
  InitSodium();
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  // sodium_bin2hex also writes a terminating NUL, hence the extra byte, dropped again below: 24
  // bytes need a buffer of 49 and give 48 digits.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                 raw.size());
  hex.pop_back();
  return hex;
}

void SetConsolePassword(const std::string& config_dir, const std::string& password) {
  InitSodium();
  if (password.empty()) throw std::runtime_error("The console password must not be empty");
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw std::runtime_error("Out of memory while hashing the console password");
  }
  // Written beside and renamed over, created 0600 so the hash is never readable by others.
  const std::string path = PasswordPath(config_dir);
  const std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Cannot write " + tmp);
  std::string text = std::string(hash) + "\n";
  // The mode given to open applies only to a file it creates, so a leftover ".new" file needs
  // fchmod before the hash goes in.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Flushed before the rename, so the final name does not come to point at data still unwritten.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("Cannot write " + path);
  }
}

bool ConsolePasswordSet(const std::string& config_dir) { return !ReadHash(config_dir).empty(); }

TConsoleAuth::TConsoleAuth(std::string config_dir, std::function<Clock::time_point()> clock)
    : config_dir_(std::move(config_dir)),
      clock_(clock ? std::move(clock) : [] { return Clock::now(); }) {
  InitSodium();
}

std::string TConsoleAuth::SetupToken() {
  std::lock_guard lock(mu_);
  if (ConsolePasswordSet(config_dir_)) return {};
  if (setup_token_.empty()) setup_token_ = RandomHex(24);
  return setup_token_;
}

// Drops failures older than the window, then measures the wait from the newest one left. With 5
// failures the wait is 1 s, with 6 it is 2 s, with 8 it is 8 s, and from 9 on kMaxBackoff holds it
// at 10 s. With 6 failures, the last one 0.5 s ago, 1.5 s are left. The caller must hold the lock,
// as the deque is changed.
TConsoleAuth::Clock::duration TConsoleAuth::BackoffLeft(Failures& failures,
                                                        Clock::time_point now) {
  while (!failures.empty() && now - failures.front() > kFailureWindow) failures.pop_front();
  const int n = static_cast<int>(failures.size());
  if (n < kFreeFailures) return Clock::duration::zero();
  const int doublings = std::min(n - kFreeFailures, 8);
  const Clock::duration backoff =
      std::min<Clock::duration>(std::chrono::seconds(1 << doublings), kMaxBackoff);
  const Clock::duration left = failures.back() + backoff - now;
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

TConsoleAuth::LoginResult TConsoleAuth::Login(const std::string& address,
                                              const std::string& password, Session* session,
                                              std::chrono::seconds* retry_after) {
  const Clock::time_point now = clock_();
  {
    std::lock_guard lock(mu_);
    const Clock::duration left =
        std::max(BackoffLeft(account_failures_, now), BackoffLeft(failures_[address], now));
    if (left > Clock::duration::zero()) {
      // Rounded up, so 0.3 s left is reported as 1 s and a caller who waits that long is not
      // early.
      if (retry_after != nullptr) {
        *retry_after = std::chrono::ceil<std::chrono::seconds>(left);
      }
      // Looking up failures_[address] above created an entry; an empty one is removed so that
      // refused attempts do not grow the table.
      if (failures_[address].empty()) failures_.erase(address);
      return LoginResult::kTooManyAttempts;
    }
    // Refused before the reservation, so a busy answer does not count as a failure.
    if (hashing_ >= kMaxHashing) {
      if (failures_[address].empty()) failures_.erase(address);
      return LoginResult::kBusy;
    }
    // Reserved before the hash is worked out: attempts that arrive meanwhile see it counted.
    // The failure table is bounded: a flood from many addresses forgets the oldest entries.
    if (failures_.size() > 4096) failures_.erase(failures_.begin());
    failures_[address].push_back(now);
    account_failures_.push_back(now);
    ++hashing_;
  }
  // Hashing takes a while on purpose; the lock is not held meanwhile.
  const std::string hash = ReadHash(config_dir_);
  const bool ok = !hash.empty() &&
                  crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  std::lock_guard lock(mu_);
  --hashing_;
  if (hash.empty()) {
    // No password to get wrong: the reservation is taken back.
    auto take_back = [&](Failures& f) {
      // The reservation is found by its time stamp. It may be gone already, as a successful login
      // meanwhile clears the counts.
      auto it = std::find(f.begin(), f.end(), now);
      if (it != f.end()) f.erase(it);
    };
    take_back(account_failures_);
    if (auto it = failures_.find(address); it != failures_.end()) take_back(it->second);
    return LoginResult::kNoPassword;
  }
  // The reservation simply stays and becomes the recorded failure.
  if (!ok) return LoginResult::kWrongPassword;
  failures_.erase(address);
  account_failures_.clear();
  *session = NewSessionLocked();
  return LoginResult::kOk;
}

bool TConsoleAuth::SetupPassword(const std::string& token, const std::string& password,
                                 Session* session) {
  std::lock_guard lock(mu_);
  // The empty check refuses everything until SetupToken has made a token. Lengths are compared
  // first because sodium_memcmp reads the same number of bytes from both.
  if (setup_token_.empty() || ConsolePasswordSet(config_dir_) ||
      token.size() != setup_token_.size() ||
      sodium_memcmp(token.data(), setup_token_.data(), token.size()) != 0) {
    return false;
  }
  // Raises on an empty password or a failed write; the token is cleared only afterwards, so setup
  // can be tried again with it.
  SetConsolePassword(config_dir_, password);
  setup_token_.clear();
  *session = NewSessionLocked();
  return true;
}

// The caller holds mu_, which is not recursive, so it must not be locked here.
TConsoleAuth::Session TConsoleAuth::NewSessionLocked() {
  const Clock::time_point now = clock_();
  // Expired sessions go first, so that live ones are evicted only when the table is really full.
  std::erase_if(sessions_, [&](const auto& s) { return now - s.second.last_use > kSessionIdle; });
  // Leaves at most 255 entries, so the new session brings the table to 256 at most.
  while (sessions_.size() >= kMaxSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    sessions_.erase(oldest);
  }
  Session s{RandomHex(32), RandomHex(32)};
  sessions_[s.id] = Entry{s.csrf, now};
  return s;
}

std::optional<TConsoleAuth::Session> TConsoleAuth::Find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  const Clock::time_point now = clock_();
  if (now - it->second.last_use > kSessionIdle) {
    sessions_.erase(it);
    return std::nullopt;
  }
  // Each successful lookup restarts the idle period, so a session in regular use does not expire.
  it->second.last_use = now;
  return Session{id, it->second.csrf};
}

void TConsoleAuth::Logout(const std::string& id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

}  // namespace kelvane
