// What one terminal, or many, can take from the server: workers, file handles, memory, processor
// time and status-log space. Real loopback sockets against the pool and both ports.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "server/net/net_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the AddressSanitizer runtime
#endif

namespace kelvane {
namespace {

using namespace net_test;

const std::string kNow = "TIME" + kSep + "12:00:00\r\n";

// A connection that never reads, with a small receive buffer so the server's sends stall soon.
int ConnectNonReading(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server closed the connection without sending anything.
bool ClosedUnanswered(Terminal& t) {
  return t.Readable(Clock::now() + 5s) && t.ReadAll(1s).empty();
}

// Bytes the program has allocated and not freed.
size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST_F(NetFixture, BroadcastTerminalsHaveALimitOfTheirOwnAndTakeNoRequestWorker) {
  TListenerSettings settings;
  settings.max_workers = 1;
  settings.max_broadcast_clients = 2;
  StartServers(settings);
  const int bport = broadcasts_->BoundPort();
  Terminal b1(bport), b2(bport);
  ASSERT_TRUE(WaitFor([&] { return pool_->ListStatus() == "PP"; }));
  // One more is refused: closed at once, with a status-log line.
  Terminal b3(bport);
  EXPECT_TRUE(ClosedUnanswered(b3));
  EXPECT_EQ(log_.StatusCount("Server: Broadcast connection from 127.0.0.1 refused: 2 broadcast "
                             "terminals connected (MaxBroadcastClients)"),
            1);
  // The request port has its worker as ever.
  EXPECT_EQ(Ask("NOW\r\n"), kNow);
  EXPECT_EQ(pool_->ListStatus(), "PP-");
  const std::string line = "PRINT" + kSep + "KP1\r\n";
  pool_->Broadcast(line);
  EXPECT_EQ(b1.ReadBytes(line.size()), line);
  EXPECT_EQ(b2.ReadBytes(line.size()), line);
  // A terminal that leaves makes room for another.
  b1.Close();
  ASSERT_TRUE(WaitFor([&] { return pool_->ListStatus() == "P-"; }));
  Terminal b4(bport);
  EXPECT_TRUE(WaitFor([&] { return pool_->ListStatus() == "P-P"; }));
}

TEST_F(NetFixture, RequestsBeyondMaxWorkersWaitUntilAWorkerIsFreeOrThePoolCloses) {
  TListenerSettings settings;
  settings.max_workers = 1;
  StartServers(settings);
  const int port = requests_->BoundPort();
  const std::string busy = "Second: All 1 request workers are busy (MaxWorkers)";
  Terminal first(port);
  first.Send("WAIT\r\n");
  WaitUntilWaiting(1);
  Terminal second(port), third(port);
  second.Send("NOW\r\n");
  third.Send("NOW\r\n");
  EXPECT_FALSE(second.Readable(Clock::now() + 200ms));
  EXPECT_EQ(log_.StatusCount(busy), 1);
  Release();
  EXPECT_EQ(first.ReadAll(), "RELEASED\r\n");
  EXPECT_EQ(second.ReadAll(), kNow);
  EXPECT_EQ(third.ReadAll(), kNow);
  EXPECT_EQ(pool_->Count(), 1);

  // Full again: the pool said so already and does not repeat itself. Closing the pool for
  // shutdown ends the wait at once: the waiting terminal is closed unserved, the port stops.
  Terminal holder(port);
  holder.Send("WAIT\r\n");
  WaitUntilWaiting(2);
  Terminal waiting(port);
  waiting.Send("NOW\r\n");
  EXPECT_FALSE(waiting.Readable(Clock::now() + 200ms));
  pool_->Close();
  EXPECT_TRUE(ClosedUnanswered(waiting));
  requests_->SetActive(false);
  EXPECT_FALSE(requests_->Active());
  EXPECT_EQ(log_.StatusCount(busy), 1);
}

TEST_F(NetFixture, TerminalThatTakesNoBytesOfItsReplyIsDroppedAtTheSendTimeLimit) {
  TListenerSettings settings;
  settings.max_workers = 1;
  settings.worker.send_timeout_ms = 300;
  StartServers(settings);
  const int fd = ConnectNonReading(requests_->BoundPort());
  ASSERT_NE(fd, -1);
  ASSERT_EQ(::send(fd, "HUGE\r\n", 6, MSG_NOSIGNAL), 6);
  ASSERT_TRUE(WaitFor([&] { return pool_->BusyCount() == 1; }));
  // The only worker is stuck in its send until the limit passes; then the next terminal is
  // served.
  EXPECT_EQ(Ask("NOW\r\n"), kNow);
  EXPECT_TRUE(WaitFor([&] {
    return log_.StatusCount(": No bytes taken for 300 ms from 127.0.0.1; connection closed") == 1;
  }));
  EXPECT_EQ(pool_->ListStatus(), "-");
  ::close(fd);
}

TEST_F(NetFixture, SilentConnectionsHoldNoWorkerAndTheLongestWaitingMakeRoom) {
  TListenerSettings settings;
  settings.max_workers = 64;  // also the number of connections read at once
  settings.worker.request_timeout_ms = 60000;
  StartServers(settings);
  std::vector<std::unique_ptr<Terminal>> silent;
  for (int i = 0; i < 70; ++i) {
    silent.push_back(std::make_unique<Terminal>(requests_->BoundPort()));
    if (i % 2) silent.back()->Send("NO");  // begun, never finished
  }
  ASSERT_TRUE(WaitFor([&] { return log_.StatusCount("connections wait for their request") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return pool_->ReaderStats().pending == 64; }));
  // A terminal with a request is served at once, though none of the others has finished.
  EXPECT_EQ(Ask("NOW\r\n"), kNow);
  EXPECT_EQ(pool_->Count(), 1);
  // At most 64 connections are read at once: each newcomer closed the one that had waited
  // longest, with one status-log line for all of them. The one with a request was served
  // before it had to make room.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(ClosedUnanswered(*silent[i])) << i;
  EXPECT_FALSE(silent[6]->Readable(Clock::now() + 100ms));
  EXPECT_FALSE(silent[69]->Readable(Clock::now() + 10ms));
  EXPECT_EQ(log_.StatusCount("Second: 64 connections wait for their request: the one waiting "
                             "longest is closed for each new one"),
            1);
}

TEST_F(NetFixture, HostileBytesCostLittleLogSpaceProcessorTimeOrMemory) {
  constexpr int64_t kMax = 4 << 20;
  TListenerSettings settings;
  settings.worker.max_request_bytes = kMax;
  StartServers(settings);
  EXPECT_EQ(Ask("NOW\r\n"), kNow);
  const size_t allocated = AllocatedBytes();

  // A bad block header is named in a few dozen bytes, however long it is.
  EXPECT_EQ(Ask("B" + kSep + std::string(1 << 20, '7') + "x\r\n"), "");
  EXPECT_TRUE(WaitFor([&] { return log_.StatusCount("Bad block header") == 1; }));
  for (const std::string& line : log_.Status()) EXPECT_LT(line.size(), 160u) << line.substr(0, 80);

  // A line without an end, read in many pieces, is searched for its end once, not once more
  // after every piece; the connection is closed at the request limit.
  const int64_t examined = pool_->ReaderStats().examined_bytes;
  EXPECT_EQ(Ask(std::string(kMax + 1, 'y')), "");
  EXPECT_LE(pool_->ReaderStats().examined_bytes - examined, 2 * kMax);

  // A large request and its reply are given back as the connection ends.
  {
    std::string block = "LINES\r\nDATA\r\n";
    for (int i = 0; i < 768; ++i)
      block += std::string(4000, static_cast<char>('a' + i % 26)) + "\r\n";
    EXPECT_GT(Ask("B" + kSep + std::to_string(block.size()) + kSep + "C\r\n" + block).size(),
              768u * 4000);
  }
  EXPECT_TRUE(WaitFor(
      [&] { return pool_->ListStatus() == "-" && pool_->ReaderStats().buffered_bytes == 0; }));
  // What the hostile and the large requests brought in (some 11 MiB) has gone.
  EXPECT_LT(static_cast<int64_t>(AllocatedBytes() - allocated), 1 << 20);
}

}  // namespace
}  // namespace kelvane
