// bench_print: print jobs end to end through the PRINT service of a request server.
//
//   bench_print [SECONDS] [TERMINALS] [PRINTERS] [BACKLOG]
//
// A data folder under /tmp with PRINTERS printers in PRNTPORT.DBF; the main window model
// (both ports, the worker pool, the dispatcher) with the print-job window and its timers, on
// loopback. TERMINALS terminals (default 32) each submit jobs to printer (terminal mod PRINTERS):
// REQUEST, write a 400-byte job into the preparation file, PRINT. Each printer's terminal
// loops NEXT, COMPLETE, removes the job file; with nothing to print it waits for a broadcast
// notice (at most 50 ms). A terminal waits while its printer has BACKLOG (default 50) jobs
// submitted and not yet completed, so job numbers never run out. Every request is one
// connection, as at the shop.
//
// Prints jobs completed per second, submissions per second, and the round-trip times of NEXT
// (p50, p99, max) as the printers' terminals saw them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbf/dbfbuilder.h"
#include "dbf/tabledataset.h"
#include "platform/event_loop.h"
#include "print/srvprinter.h"
#include "server/debug_config.h"
#include "server/srvmain.h"
#include "server/status_log.h"

using namespace kelvane;
using Clock = std::chrono::steady_clock;

namespace {

const std::string S = "\xA6";

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// One request on a connection of its own; the reply's bytes up to the server's close.
std::string Ask(int port, const std::string& line) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  const std::string out = line + "\r\n";
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    ::close(fd);
    return {};
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

bool Ok(const std::string& reply) { return reply.find("STAT" + S + "OK" + S) != std::string::npos; }

// The file named in a reply "PRINT¦<name>" CR LF ... ("" when the name is empty or missing).
std::string NamedFile(const std::string& reply) {
  const size_t at = reply.find("PRINT" + S);
  if (at == std::string::npos) return {};
  const size_t end = reply.find("\r\n", at);
  return reply.substr(at + 6, end - at - 6);
}

void MakePrinters(const std::string& dir, int printers) {
  DbfBuilder::Create(dir + "/PRNTPORT.DBF", DbfKind::Clipper,
                     {{"FILENAME", 'C', 8, 0},
                      {"PORTDESC", 'C', 40, 0},
                      {"PORTID", 'C', 10, 0},
                      {"REDIR", 'C', 8, 0}});
  TableDataSet ds;
  ds.SetDatabaseName(dir);
  ds.SetTableName("PRNTPORT.DBF");
  ds.Open();
  for (int i = 0; i < printers; ++i) {
    ds.Append();
    ds.FieldByName("FILENAME").SetAsString("P" + std::to_string(i + 1));
    ds.FieldByName("PORTDESC").SetAsString("Printer " + std::to_string(i + 1));
    ds.FieldByName("PORTID").SetAsString("001001");
    ds.Post();
  }
  ds.Close();
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int terminals = argc > 2 ? std::atoi(argv[2]) : 32;
  const int printers = argc > 3 ? std::atoi(argv[3]) : 4;
  const int backlog = argc > 4 ? std::atoi(argv[4]) : 50;

  char templ[] = "/tmp/bench-print-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  const std::string dir = templ;
  const std::string print_dir = dir + "/Print";
  ::mkdir(print_dir.c_str(), 0775);
  MakePrinters(dir, printers);
  StatusLog::Instance().SetDataPath(dir);

  EventLoop loop;
  std::thread loop_thread([&] { loop.Run(); });
  tConfig config(dir + "/ServerConfig.ini");
  TfSrvMainSettings settings;
  settings.request_port = 0;
  settings.broadcast_port = 0;
  settings.resolve_client_ip = false;
  auto window = std::make_unique<TfSrvMain>(loop, config, settings);
  auto printer = std::make_unique<TfSrvPrinter>(
      loop,
      TPrintSpool::Options{dir, [&](std::string_view text) { window->Broadcast(text); }, nullptr});
  printer->StartTimers();
  window->RegisterService("PRINT", [&](TRxTx& rx) { printer->Net_Print(rx); });
  window->GoOnline();
  const int port = window->RequestPort();
  const int broadcast_port = window->BroadcastPort();

  std::atomic<bool> stop{false};
  std::atomic<long> submitted{0}, completed{0}, errors{0};
  std::vector<long> outstanding(static_cast<size_t>(printers), 0);  // submitted, not completed
  std::mutex mu;
  std::condition_variable room;
  std::vector<std::vector<double>> next_ms(static_cast<size_t>(printers));
  const std::string data(400, 'x');

  std::vector<std::thread> threads;
  for (int p = 0; p < printers; ++p) {
    threads.emplace_back([&, p] {
      const std::string name = "P" + std::to_string(p + 1);
      const int notices = Connect(broadcast_port);
      std::vector<double>& times = next_ms[static_cast<size_t>(p)];
      char buf[4096];
      while (!stop) {
        const auto t0 = Clock::now();
        const std::string reply = Ask(port, "PRINT" + S + "NEXT" + S + name);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!Ok(reply)) {
          ++errors;
          continue;
        }
        const std::string job = NamedFile(reply);
        if (job.empty()) {
          pollfd pf{notices, POLLIN, 0};
          if (::poll(&pf, 1, 50) > 0) (void)::recv(notices, buf, sizeof buf, 0);
          continue;
        }
        if (!Ok(Ask(port, "PRINT" + S + "STATUS" + S + "COMPLETE" + S + name + S + job))) {
          ++errors;
        }
        std::filesystem::remove(print_dir + "/" + job);
        ++completed;
        {
          std::lock_guard lock(mu);
          --outstanding[static_cast<size_t>(p)];
        }
        room.notify_all();
      }
      ::close(notices);
    });
  }
  for (int t = 0; t < terminals; ++t) {
    threads.emplace_back([&, t] {
      const int p = t % printers;
      const std::string name = "P" + std::to_string(p + 1);
      while (!stop) {
        {
          std::unique_lock lock(mu);
          room.wait(lock, [&] { return stop || outstanding[static_cast<size_t>(p)] < backlog; });
          if (stop) return;
          ++outstanding[static_cast<size_t>(p)];
        }
        const std::string file = NamedFile(Ask(port, "PRINT" + S + "REQUEST" + S + name));
        if (file.empty()) {
          ++errors;
          continue;
        }
        std::ofstream(print_dir + "/" + file, std::ios::binary | std::ios::trunc)
            << "\xA6H" << data;
        if (!Ok(Ask(port, "PRINT" + S + "PRINT" + S + file))) ++errors;
        ++submitted;
      }
    });
  }

  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  room.notify_all();
  for (std::thread& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;

  std::vector<double> all;
  for (const auto& v : next_ms) all.insert(all.end(), v.begin(), v.end());
  const size_t polls = all.size();
  const double p50 = Percentile(all, 0.50), p99 = Percentile(all, 0.99);
  const double max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  std::printf("terminals %d, printers %d, backlog %d, %.1f s\n", terminals, printers, backlog,
              elapsed);
  std::printf("jobs completed: %ld (%.0f/s), submitted: %ld (%.0f/s), errors: %ld\n",
              completed.load(), static_cast<double>(completed) / elapsed, submitted.load(),
              static_cast<double>(submitted) / elapsed, errors.load());
  std::printf("NEXT: %zu polls, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", polls, p50, p99, max);
  std::printf("process CPU (server and terminals): %.1f s, %.0f us per completed job\n", cpu,
              completed > 0 ? cpu * 1e6 / static_cast<double>(completed) : 0.0);

  window->BeginShutdown();
  window->GoOffline();
  loop.Quit();
  loop_thread.join();
  window.reset();
  printer.reset();
  StatusLog::Instance().Close();
  std::filesystem::remove_all(dir);
  return errors > 0 ? 1 : 0;
}
