// bench_net_server: the smallest server on the network layer. The request port answers every
// request with one line; the request "BCAST" also broadcasts one line "PRINT¦<t>" to every
// broadcast terminal, t being the monotonic clock in nanoseconds when Broadcast was called (the
// load generator on the same machine reads the same clock to time the fan-out).
//
//   bench_net_server [--port N] [--broadcast-port N]    (0: any free port)
// Prints "ports <request> <broadcast>" once listening; ends on SIGINT or SIGTERM.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/event_loop.h"
#include "server/net/listenerlist.h"
#include "server/net/tcpserver.h"

using namespace kelvane;

int main(int argc, char** argv) {
  int port = 0;
  int broadcast_port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--broadcast-port") == 0) broadcast_port = std::atoi(argv[i + 1]);
  }
  // Signals are taken by one thread with sigwait; every other thread has them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  EventLoop loop;
  TListenerList* pool_ptr = nullptr;
  TListenerList pool([&](TZrListenThread& w) { loop.Call([&] { pool_ptr->Remove(&w); }); },
                     [&](TRxTx& c) {
                       c.BeginRequest();
                       if (c.GetParam(1) == "BCAST") {
                         const auto now = std::chrono::steady_clock::now().time_since_epoch();
                         const long long ns =
                             std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
                         pool_ptr->Broadcast("PRINT\xA6" + std::to_string(ns) + "\r\n");
                       }
                       c.AddReply(
                           "TIME\xA6"
                           "12:00:00");
                       c.SendReply();
                     });
  pool_ptr = &pool;
  TZrTCPServer requests("Second");
  requests.SetPort(port);
  requests.SetOnAccept(
      [&](int s, const sockaddr_in& peer) { return pool.Handover(s, peer, false); });
  TZrTCPServer broadcasts("Server");
  broadcasts.SetPort(broadcast_port);
  broadcasts.SetOnAccept(
      [&](int s, const sockaddr_in& peer) { return pool.Handover(s, peer, true); });
  broadcasts.SetActive(true);
  requests.SetActive(true);
  std::printf("ports %d %d\n", requests.BoundPort(), broadcasts.BoundPort());
  std::fflush(stdout);

  std::thread waiter([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    loop.Quit();
  });
  loop.Run();
  waiter.join();
  pool.Close();
  requests.SetActive(false);
  broadcasts.SetActive(false);
  return 0;
}
