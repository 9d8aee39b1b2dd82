// The timed reply cache, the processor-load figure and the socket result check.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "server/net/cpuusage.h"
#include "server/net/datacache.h"
#include "server/net/socket.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

TEST(DataCacheTest, ValidForTheSameKeyForLessThanTwoMinutes) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  // The cache asks this callable for the time; it captures now by reference, so adding to now ages
  // the cache without sleeping.
  TDataCache cache([&] { return now; });
  EXPECT_FALSE(cache.IsValid(0));
  cache.Fill({"A", "B"}, 7);
  EXPECT_TRUE(cache.IsValid(7));
  EXPECT_FALSE(cache.IsValid(8));
  EXPECT_EQ(cache.Lines(), (std::vector<std::string>{"A", "B"}));
  now += 119s;
  EXPECT_TRUE(cache.IsValid(7));
  // Now exactly 120 s after Fill: the limit itself is already too old, while 119 s was still
  // valid.
  now += 1s;
  EXPECT_FALSE(cache.IsValid(7));
  cache.Fill({"C"}, 7);
  EXPECT_TRUE(cache.IsValid(7));
  cache.Invalidate();
  EXPECT_FALSE(cache.IsValid(7));
  EXPECT_TRUE(cache.Lines().empty());
}

TEST(CpuUsageTest, PercentFromIdleTicks) {
  EXPECT_EQ(TCpuUsage::PercentFrom(10'000'000, 1000), 0);  // idle the whole second
  EXPECT_EQ(TCpuUsage::PercentFrom(0, 1000), 100);         // never idle
  // Ticks run at 10,000 to the millisecond, so 1000 ms hold 10,000,000. Here 7,500,000 idle ticks
  // are 75% idle, which leaves 25% busy.
  EXPECT_EQ(TCpuUsage::PercentFrom(7'500'000, 1000), 25);
  EXPECT_EQ(TCpuUsage::PercentFrom(5'000'000, 2000), 75);
  EXPECT_EQ(TCpuUsage::PercentFrom(12'000'000, 1000), 0);  // counter granularity: kept in range
  EXPECT_EQ(TCpuUsage::PercentFrom(1, 0), 0);              // same millisecond
  // A real reading depends on the machine, so only its range can be checked.
  TCpuUsage usage;
  const int p = usage.Percent();
  EXPECT_GE(p, 0);
  EXPECT_LE(p, 100);
}

TEST(SocketResultTest, AbortsAreQuietOtherErrorsRaise) {
  EXPECT_EQ(CheckSocketResult(12), 12);
  EXPECT_EQ(CheckSocketResult(0), 0);
  for (int code : {EPIPE, ECONNABORTED}) {
    // Set again in each pass, directly before the call, because the checks in between may change
    // errno.
    errno = code;
    EXPECT_EQ(CheckSocketResult(-1), -1);
  }
  errno = ECONNRESET;
  try {
    CheckSocketResult(-1);
    ADD_FAILURE() << "a reset must raise";
  } catch (const EZrSocketError& e) {
    EXPECT_EQ(std::string(e.what()), "Windows socket error: Connection reset by peer (" +
                                         std::to_string(ECONNRESET) + "), in 'TZrListenThread'");
  }
}

}  // namespace
}  // namespace kelvane
