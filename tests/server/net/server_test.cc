// The socket layer and the worker pool on real loopback sockets with ephemeral ports.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/net/net_fixture.h"

namespace kelvane {
namespace {

using namespace net_test;

TEST_F(NetFixture, FramesRequestsAndRepliesOnTheWire) {
  StartServers();
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"NOW\r\n", "TIME" + kSep + "12:00:00\r\n"},
      {"\r\n\r\n   \r\nNOW\r\n", "TIME" + kSep + "12:00:00\r\n"},
      {"NOW\n", "STAT" + kSep + "Unknown Command - \"NO\"\r\n"},
      {"MULTI\r\n", "B" + kSep + "13" + kSep + "C\r\nDATA\r\n" + kSep + "DATA\r\n"},
      {"NONE\r\n", "STAT" + kSep + "Server could not process your response\r\n"},
      {"B" + kSep + "0" + kSep + "C\r\n", "STAT" + kSep + "Unknown Command - \"\"\r\n"},
      {"PROGRESS\r\n", "PROGRESS" + kSep + "half way\r\nDONE\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(c.request), c.reply) << c.request;

  // A reply larger than one send piece arrives whole.
  const std::string big = Ask("BIG\r\n");
  const std::string text = std::string(10000, 'x') + "\r\n" + std::string(5000, 'y') + "\r\n";
  EXPECT_EQ(big, "B" + kSep + std::to_string(text.size()) + kSep + "C\r\n" + text);
  // Many lines, sent from the reply lines in place, arrive as the one framed text.
  EXPECT_EQ(Ask("MANY\r\n"), FrameReply(ManyLines()));
  // Shared lines go ahead of the reply's own, framed as one text; one line alone goes bare.
  std::vector<std::string> shared_and_own = ManyLines();
  shared_and_own.push_back("OWN");
  EXPECT_EQ(Ask("SHARED\r\n"), FrameReply(shared_and_own));
  EXPECT_EQ(Ask("SHAREDONE\r\n"), "ALONE\r\n");
  // One request worker served every connection in turn.
  EXPECT_EQ(pool_->Count(), 1);
  for (const char* line : {": Processing MULTI", ": Sending (11) DATA", ": Empty request",
                           ": Reply was Empty", ": Send bytes 0"}) {
    EXPECT_TRUE(log_.VerboseEndsWith(line)) << line;
  }
}

TEST_F(NetFixture, BlockArrivingInPiecesIsServedWhenWhole) {
  StartServers();
  Terminal t(requests_->BoundPort());
  const std::string body = "LINES\r\nDATA\r\nA" + kSep + "1\r\n\r\n";
  // Blank lines ahead of the header are skipped; the header is read with the first piece.
  t.Send("\r\n  \r\nB" + kSep + std::to_string(body.size() + 5) + kSep + "C\r\n" + body);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(t.Readable(Clock::now() + 20ms));  // still waiting for the rest
  t.Send("B\rC\r\n");
  const std::string ok = t.ReadAll();
  // The block's lines come back one per reply line (a blank line is skipped by NextLine).
  const std::string lines = "DATA\r\nA" + kSep + "1\r\nB\r\nC\r\nSTAT" + kSep + "OK" + kSep;
  const size_t at = ok.find("\r\n");
  ASSERT_NE(at, std::string::npos) << ok;
  const std::string header = ok.substr(0, at);
  const std::string text = ok.substr(at + 2);
  EXPECT_EQ(header, "B" + kSep + std::to_string(text.size()) + kSep + "C");
  EXPECT_EQ(text.rfind(lines, 0), 0u) << ok;
}

TEST_F(NetFixture, SequentialConnectionsReuseOneWorkerConcurrentOnesGetAnother) {
  StartServers();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask("NOW\r\n"), "TIME" + kSep + "12:00:00\r\n");
  EXPECT_EQ(pool_->Count(), 1);
  EXPECT_EQ(pool_->ListStatus(), "-");

  Terminal busy(requests_->BoundPort());
  busy.Send("WAIT\r\n");
  WaitUntilWaiting(1);
  EXPECT_EQ(pool_->StatusText(), "1 / 1");
  // The only worker is busy: the next terminal gets a second worker and is served at once.
  EXPECT_EQ(Ask("NOW\r\n"), "TIME" + kSep + "12:00:00\r\n");
  EXPECT_EQ(pool_->Count(), 2);
  bool creating_seen = false;
  for (int n = 1; n < 1000 && !creating_seen; ++n) {
    creating_seen =
        log_.HasVerbose("Second: Creating RxTx " + std::to_string(n) + ". List status *-.");
  }
  EXPECT_TRUE(creating_seen);
  Release();
  EXPECT_EQ(busy.ReadAll(), "RELEASED\r\n");
  EXPECT_TRUE(WaitFor([&] { return pool_->ListStatus() == "--"; }));
  // The first free worker in list order is reused.
  EXPECT_EQ(Ask("NOW\r\n"), "TIME" + kSep + "12:00:00\r\n");
  EXPECT_EQ(pool_->Count(), 2);
}

TEST_F(NetFixture, BroadcastWorkerSendsQueuedLinesInOrderAndLeavesWithItsTerminal) {
  StartServers();
  Terminal t(broadcasts_->BoundPort());
  ASSERT_TRUE(WaitFor([&] { return pool_->BusyCount() == 1; }));
  EXPECT_EQ(pool_->ListStatus(), "P");
  EXPECT_TRUE(log_.HasVerbose("Server: Creating RxTx 127.0.0.1. List status P."));
  EXPECT_EQ(Ask("NOW\r\n"), "TIME" + kSep + "12:00:00\r\n");
  EXPECT_EQ(pool_->ListStatus(), "P-");

  std::string expected;
  for (int i = 0; i < 50; ++i) {
    const std::string line = "PRINT" + kSep + "P" + std::to_string(i) + "\r\n";
    pool_->Broadcast(line);
    expected += line;
  }
  EXPECT_EQ(t.ReadBytes(expected.size()), expected);
  // A partial line waits in the queue until its end is broadcast.
  pool_->Broadcast("STORE" + kSep + "100");
  EXPECT_FALSE(t.Readable(Clock::now() + 30ms));
  pool_->Broadcast(kSep + "PLU_MANY\r\n");
  EXPECT_EQ(t.ReadBytes(21), "STORE" + kSep + "100" + kSep + "PLU_MANY\r\n");

  // Whatever the terminal sends is left unread and does not stop the broadcasts.
  t.Send("HELLO\r\n");
  std::this_thread::sleep_for(20ms);
  pool_->Broadcast("PRINT" + kSep + "X\r\n");
  EXPECT_EQ(t.ReadBytes(9), "PRINT" + kSep + "X\r\n");

  t.Close();
  EXPECT_TRUE(WaitFor([&] { return pool_->ListStatus() == "-"; }));
  EXPECT_EQ(pool_->BusyCount(), 0);
}

TEST_F(NetFixture, SilentTerminalTimesOutWhileOthersAreServed) {
  TListenerSettings settings;
  settings.worker.request_timeout_ms = 1500;
  StartServers(settings);
  Terminal silent(requests_->BoundPort());
  Terminal partial(requests_->BoundPort());
  partial.Send("NOW");  // never completed
  const auto start = Clock::now();
  EXPECT_EQ(Ask("NOW\r\n"), "TIME" + kSep + "12:00:00\r\n");
  EXPECT_LT(Clock::now() - start, 1000ms);  // not held up by the silent ones
  EXPECT_EQ(silent.ReadAll(), "STAT" + kSep + "Unknown Command - \"\"\r\n");
  EXPECT_EQ(partial.ReadAll(), "STAT" + kSep + "Unknown Command - \"\"\r\n");
  EXPECT_GE(Clock::now() - start, 1400ms);
  EXPECT_TRUE(log_.VerboseEndsWith(": Timeout"));
}

TEST_F(NetFixture, HostileRequestsCloseOnlyTheirConnection) {
  TListenerSettings settings;
  settings.worker.max_request_bytes = 1000;
  StartServers(settings);
  const std::string hostile[] = {
      "B" + kSep + "abc" + kSep + "C\r\n", "B" + kSep + "-5" + kSep + "C\r\n",
      "B" + kSep + "1001" + kSep + "C\r\n", std::string(1500, 'x'),  // no line end
  };
  for (const std::string& h : hostile) {
    EXPECT_EQ(Ask(h), "") << h;
  }
  EXPECT_EQ(log_.Status().size(), 4u);

  // An exception in the handler closes the connection without a reply; the worker stays.
  EXPECT_EQ(Ask("THROW\r\n"), "");
  EXPECT_EQ(log_.crashes.load(), 1);
  EXPECT_EQ(pool_->ListStatus(), "-");

  // A terminal that resets the connection instead of reading its reply.
  {
    Terminal t(requests_->BoundPort());
    t.Send("BIG\r\n");
    t.Reset();
  }
  // The process outlives the failed send (no SIGPIPE) and the port goes on serving.
  EXPECT_EQ(Ask("NOW\r\n"), "TIME" + kSep + "12:00:00\r\n");

  // A terminal that resets the connection before its request is whole: a status-log line, but
  // no crash report (a failed connection is no fault of the program).
  {
    Terminal t(requests_->BoundPort());
    t.Send("NO");
    t.Reset();
  }
  EXPECT_TRUE(WaitFor([&] {
    for (const std::string& line : log_.Status()) {
      if (line.find("Connection reset by peer (" + std::to_string(ECONNRESET) +
                    "), in 'TZrListenThread' from 127.0.0.1; connection closed") !=
          std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(log_.crashes.load(), 1);
  EXPECT_EQ(Ask("NOW\r\n"), "TIME" + kSep + "12:00:00\r\n");
}

// The program's stop ends the main loop before the workers: a request or a broadcast
// terminal's disconnect that needed it is closed with a log line, not recorded as a crash.
TEST_F(NetFixture, WorkCaughtByTheStoppedMainLoopIsNoCrash) {
  StartServers();
  Terminal listener(broadcasts_->BoundPort());
  ASSERT_TRUE(WaitFor([&] { return pool_->BusyCount() == 1; }));
  loop_.Quit();
  listener.Close();
  EXPECT_TRUE(WaitFor([&] {
    return log_.VerboseEndsWith("Disconnect not announced: The main event loop has stopped");
  }));
  EXPECT_EQ(Ask("STOPPED\r\n"), "");
  EXPECT_TRUE(WaitFor([&] {
    return log_.StatusCount("not served: The main event loop has stopped; connection closed") == 1;
  }));
  EXPECT_EQ(log_.crashes.load(), 0);
}

TEST_F(NetFixture, ConcurrentRequestsAndBroadcastsAllArriveIntact) {
  StartServers();
  std::vector<std::unique_ptr<Terminal>> listeners;
  for (int i = 0; i < 4; ++i) {
    listeners.push_back(std::make_unique<Terminal>(broadcasts_->BoundPort()));
  }
  ASSERT_TRUE(WaitFor([&] { return pool_->BusyCount() == 4; }));

  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        Terminal c(requests_->BoundPort());
        c.Send(i % 2 ? "NOW\r\n" : "MULTI\r\n");
        const std::string want =
            i % 2 ? "TIME" + kSep + "12:00:00\r\n"
                  : "B" + kSep + "13" + kSep + "C\r\nDATA\r\n" + kSep + "DATA\r\n";
        if (c.ReadAll() != want) ++wrong;
      }
    });
  }
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string line = "STORE" + kSep + std::to_string(i) + kSep + "PLU_MANY\r\n";
    pool_->Broadcast(line);
    expected += line;
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
  for (auto& l : listeners) EXPECT_EQ(l->ReadBytes(expected.size()), expected);
  EXPECT_LE(pool_->Count(), 4 + 6 + 1);
}

TEST_F(NetFixture, TerminalThatStopsReadingIsDroppedAtTheQueueLimit) {
  TListenerSettings settings;
  settings.worker.max_broadcast_queue_bytes = 64 * 1024;
  StartServers(settings);
  Terminal reader(broadcasts_->BoundPort());
  ASSERT_TRUE(WaitFor([&] { return pool_->BusyCount() == 1; }));
  Terminal stuck(broadcasts_->BoundPort());  // never reads
  ASSERT_TRUE(WaitFor([&] { return pool_->BusyCount() == 2; }));

  // Broadcast in rounds of 16 KiB the reader takes in full before the next; the stuck
  // terminal's socket buffers fill up, then its queue, and it is dropped.
  const std::string line = "PRINT" + kSep + std::string(1017, 'x') + "\r\n";  // 1 KiB
  std::string round;
  for (int i = 0; i < 16; ++i) round += line;
  int rounds = 0;
  bool reader_intact = true;
  while (pool_->ListStatus() == "PP" && rounds < 4000) {
    pool_->Broadcast(round);
    reader_intact = reader_intact && reader.ReadBytes(round.size()) == round;
    ++rounds;
  }
  EXPECT_TRUE(reader_intact);
  ASSERT_TRUE(WaitFor([&] { return pool_->ListStatus() == "P"; })) << rounds << " rounds";
  const auto status = log_.Status();
  EXPECT_NE(std::find(status.begin(), status.end(),
                      "RxTx 127.0.0.1: Broadcast queue over 65536 bytes: terminal 127.0.0.1 "
                      "does not read, connection closed"),
            status.end());

  // The dropped terminal finds its connection closed once it reads what had reached it.
  const auto start = Clock::now();
  stuck.ReadAll(10s);
  EXPECT_LT(Clock::now() - start, 9s);  // ended by the close, not by the time limit
  // The reader goes on receiving.
  pool_->Broadcast(line);
  EXPECT_EQ(reader.ReadBytes(line.size()), line);
}

TEST(TcpServerTest, StartStopAndErrors) {
  TZrTCPServer server("Second");
  EXPECT_THROW(
      {
        try {
          server.SetActive(true);
        } catch (const EZrSocketError& e) {
          EXPECT_STREQ(e.what(), "An OnAccept method has not been given");
          throw;
        }
      },
      EZrSocketError);
  EXPECT_FALSE(server.Active());

  std::atomic<int> accepted{0};
  server.SetOnAccept([&](int, const sockaddr_in&) {
    ++accepted;
    return false;  // closed by the server
  });
  server.SetActive(true);
  const int port = server.BoundPort();
  ASSERT_GT(port, 0);
  server.SetActive(true);  // already active: the same port stays open
  EXPECT_EQ(server.BoundPort(), port);

  // A second server cannot open the same port.
  TZrTCPServer other("Server");
  other.SetPort(port);
  other.SetOnAccept([](int, const sockaddr_in&) { return false; });
  try {
    other.Start();
    ADD_FAILURE() << "binding a used port must fail";
  } catch (const EZrSocketError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Windows socket error: Address already in use (", 0), 0u) << text;
    EXPECT_NE(text.find("), in 'TZrTCPServer.StartServer'"), std::string::npos) << text;
  }

  {
    Terminal t(port);
    EXPECT_TRUE(t.connected());
    EXPECT_EQ(t.ReadAll(), "");
  }
  EXPECT_EQ(accepted.load(), 1);

  server.SetActive(false);
  EXPECT_FALSE(server.Active());
  Terminal refused(port);
  EXPECT_FALSE(refused.connected());

  // A stopped server opens again.
  server.SetPort(port);
  server.SetActive(true);
  Terminal again(port);
  EXPECT_TRUE(again.connected());
}

}  // namespace
}  // namespace kelvane
