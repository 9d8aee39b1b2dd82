// Console logins against floods of wrong passwords: attempts are reserved before their hash is
// worked out, at most two are hashed at once, and wrong passwords from one address or from many
// hold the right one back for a short back-off only.

#include "shell/console/console_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace kelvane {
namespace {

using Result = TConsoleAuth::LoginResult;
using namespace std::chrono_literals;

const std::string kRight = "right password 1";

class ConsoleAuthTest : public ::testing::Test {
 protected:
  void SetUp() override { SetConsolePassword(config_.path(), kRight); }
  void Pass(std::chrono::milliseconds ms) { offset_ms_ += ms.count(); }
  Result Login(const std::string& address, const std::string& password,
               std::chrono::seconds* retry_after = nullptr) {
    TConsoleAuth::Session session;
    return auth_.Login(address, password, &session, retry_after);
  }

  TempDir config_;
  const TConsoleAuth::Clock::time_point base_ = TConsoleAuth::Clock::now();
  std::atomic<int64_t> offset_ms_{0};
  TConsoleAuth auth_{config_.path(),
                     [this] { return base_ + std::chrono::milliseconds(offset_ms_.load()); }};
};

TEST_F(ConsoleAuthTest, ParallelWrongPasswordsAreCountedBeforeTheyAreHashed) {
  constexpr int kThreads = 40;
  std::barrier start(kThreads);
  std::vector<Result> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[static_cast<size_t>(i)] = Login("127.0.0.1", "guess " + std::to_string(i));
    });
  }
  for (std::thread& t : threads) t.join();
  int hashed = 0, refused = 0;
  for (Result r : results) {
    if (r == Result::kWrongPassword) ++hashed;
    if (r == Result::kBusy || r == Result::kTooManyAttempts) ++refused;
  }
  // Only the attempts that were free to go were hashed; the rest were refused at once.
  EXPECT_GE(hashed, 1);
  EXPECT_LE(hashed, TConsoleAuth::kFreeFailures);
  EXPECT_EQ(hashed + refused, kThreads);
}

TEST_F(ConsoleAuthTest, WrongPasswordsHoldTheRightOneBackForAShortBackOffOnly) {
  std::chrono::seconds wait{0};
  // From one address (every local browser is 127.0.0.1): five are free, then a back-off.
  for (int i = 0; i < TConsoleAuth::kFreeFailures; ++i) {
    EXPECT_EQ(Login("127.0.0.1", "guess"), Result::kWrongPassword) << i;
  }
  EXPECT_EQ(Login("127.0.0.1", kRight, &wait), Result::kTooManyAttempts);
  EXPECT_EQ(wait, 1s);
  Pass(1000ms);
  EXPECT_EQ(Login("127.0.0.1", kRight), Result::kOk);
  // The right password cleared the count.
  EXPECT_EQ(Login("127.0.0.1", "guess"), Result::kWrongPassword);
  Pass(61000ms);

  // From many addresses: the account's own count holds a fresh address back as well.
  for (int i = 0; i < TConsoleAuth::kFreeFailures; ++i) {
    EXPECT_EQ(Login("10.0.0." + std::to_string(i), "guess"), Result::kWrongPassword) << i;
  }
  EXPECT_EQ(Login("10.0.1.1", kRight), Result::kTooManyAttempts);
  Pass(1000ms);
  EXPECT_EQ(Login("10.0.1.1", kRight), Result::kOk);
  Pass(61000ms);

  // A flood that goes on, each wrong password waiting out its back-off: the wait stops growing
  // at the longest back-off.
  for (int i = 0; i < 10; ++i) {
    while (Login("127.0.0.1", "guess", &wait) == Result::kTooManyAttempts) {
      EXPECT_LE(wait, TConsoleAuth::kMaxBackoff);
      Pass(wait);
    }
  }
  EXPECT_EQ(Login("127.0.0.1", kRight, &wait), Result::kTooManyAttempts);
  EXPECT_EQ(wait, TConsoleAuth::kMaxBackoff);
  Pass(TConsoleAuth::kMaxBackoff);
  EXPECT_EQ(Login("127.0.0.1", kRight), Result::kOk);
}

}  // namespace
}  // namespace kelvane
