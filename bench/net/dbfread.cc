// bench_dbf_read: DBF READ end to end through a terminal connection.
//
//   bench_dbf_read make FOLDER TABLE N        writes TABLE.dbf with N records of 25 fields
//   bench_dbf_read serve FOLDER [--framed-copy]
//       a request server on the network layer that answers "DBF¦..." requests with the DBF
//       service on FOLDER; prints "port <n>" once listening, ends on SIGINT or SIGTERM.
//       --framed-copy sends each reply the way it was sent before the reply lines were sent in
//       place (one framed copy of the whole reply), for comparing peak memory.
//   bench_dbf_read read PORT TABLE ROUNDS     ROUNDS times: connect, "DBF¦READ¦TABLE", read to
//       the server's close counting lines (nothing kept); prints rows, bytes, seconds, rows/s.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "data/remote_dbf.h"
#include "dbf/tablecreator.h"
#include "dbf/tabledataset.h"
#include "platform/event_loop.h"
#include "server/net/listenerlist.h"
#include "server/net/requestframe.h"
#include "server/net/tcpserver.h"

using namespace kelvane;

namespace {

int Make(const std::string& folder, const std::string& table, long n) {
  TableDataSet ds;
  ds.SetDatabaseName(folder);
  ds.SetTableName(table + ".dbf");
  ds.SetExclusive(true);
  TableCreator creator;
  creator.DBFTable = &ds;
  creator.AutoOverwrite = true;
  // 25 fields of the kinds the shop tables use: codes, names, amounts, counts, dates, flags.
  creator.CreateFields = {
      "CODE;N;8;0",     "PLU_NUM;C;16;0", "DESC;C;30;0",    "SHORTDESC;C;12;0", "DEPT;N;4;0",
      "GROUP;C;3;0",    "PRICE1;N;10;2",  "PRICE2;N;10;2",  "PRICE3;N;10;2",    "COST;N;10;4",
      "QTY;N;10;3",     "MINQTY;N;6;0",   "TAXRATE;N;5;2",  "ACTIVE;L;1;0",     "WEIGHED;L;1;0",
      "CREATED;D;8;0",  "CHANGED;D;8;0",  "SUPPLIER;C;8;0", "UNIT;C;4;0",       "PACKSIZE;N;5;0",
      "BARCODE;C;14;0", "COLOUR;N;3;0",   "PRINTER;C;2;0",  "LASTSALE;D;8;0",   "NOTES;C;20;0"};
  if (!creator.Create()) return 1;
  for (long i = 1; i <= n; ++i) {
    ds.Append();
    const std::string id = std::to_string(i);
    ds.Fields(0).SetAsInteger(i);
    ds.Fields(1).SetAsString("PLU" + id);
    ds.Fields(2).SetAsString("Item number " + id + " of the bench");
    ds.Fields(3).SetAsString("Item " + id);
    ds.Fields(4).SetAsInteger(i % 40);
    ds.Fields(5).SetAsString("G" + std::to_string(i % 7));
    ds.Fields(6).SetAsFloat(static_cast<double>(i % 1000) / 4);
    ds.Fields(7).SetAsFloat(static_cast<double>(i % 900) / 4 + 0.05);
    ds.Fields(8).SetAsFloat(12.5);
    ds.Fields(9).SetAsFloat(static_cast<double>(i % 500) / 8);
    ds.Fields(10).SetAsFloat(static_cast<double>(i % 300) + 0.125);
    ds.Fields(11).SetAsInteger(i % 12);
    ds.Fields(12).SetAsFloat(10);
    ds.Fields(13).SetAsBoolean(i % 3 != 0);
    ds.Fields(14).SetAsBoolean(i % 11 == 0);
    ds.Fields(15).SetAsString("01/03/2024");
    ds.Fields(16).SetAsString("15/12/2026");
    ds.Fields(17).SetAsString("SUP" + std::to_string(i % 50));
    ds.Fields(18).SetAsString("EA");
    ds.Fields(19).SetAsInteger(12);
    ds.Fields(20).SetAsString("930" + std::to_string(1000000 + i));
    ds.Fields(21).SetAsInteger(i % 16);
    ds.Fields(22).SetAsString("K1");
    if (i % 4 != 0) ds.Fields(23).SetAsString("14/12/2026");
    ds.Fields(24).SetAsString(i % 5 == 0 ? "special order" : "");
    ds.Post();
  }
  ds.Close();
  return 0;
}

int Serve(const std::string& folder, bool framed_copy) {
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
                       if (c.GetParam(1) == "DBF") {
                         NetDbf(c, folder);
                       } else {
                         c.ReplyUnknown(c.GetParam(1));
                       }
                       if (framed_copy) {
                         c.SendStream(FrameReply(c.ReplyLines()));
                       } else {
                         c.SendReply();
                       }
                     });
  pool_ptr = &pool;
  TZrTCPServer requests("Second");
  requests.SetPort(0);
  requests.SetOnAccept(
      [&](int s, const sockaddr_in& peer) { return pool.Handover(s, peer, false); });
  requests.SetActive(true);
  std::printf("port %d\n", requests.BoundPort());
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
  return 0;
}

int Read(int port, const std::string& table, int rounds) {
  const std::string request = "DBF\xA6READ\xA6" + table + "\r\n";
  std::vector<char> buf(1 << 16);
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    long long bytes = 0, lines = 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      bytes += n;
      for (ssize_t i = 0; i < n; ++i) lines += buf[static_cast<size_t>(i)] == '\n';
    }
    ::close(fd);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Block header, "DBF¦READ¦...", "DATA", structure, "¦DATA", OK: six lines around the rows.
    const long long rows = lines - 6;
    std::printf("round %d: %lld rows, %.1f MB, %.2f s, %.0f rows/s\n", r + 1, rows, bytes / 1e6, s,
                static_cast<double>(rows) / s);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "make") == 0) {
    return Make(argv[2], argv[3], std::atol(argv[4]));
  }
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "serve") == 0) {
    return Serve(argv[2], argc == 4 && std::strcmp(argv[3], "--framed-copy") == 0);
  }
  if (argc == 5 && std::strcmp(argv[1], "read") == 0) {
    return Read(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  }
  std::fprintf(stderr,
               "usage: bench_dbf_read make FOLDER TABLE N | serve FOLDER [--framed-copy] | "
               "read PORT TABLE ROUNDS\n");
  return 2;
}
