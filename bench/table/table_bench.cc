// RESUME + SUSPEND cycles of the TABLE service on loopback: each terminal has a table of its
// own and loops RESUME (the lines back) then SUSPEND (its sale of LINES lines written again).
// Every request is a connection of its own, through the dispatcher and the worker pool, as the
// terminals work.
//
//   bench_table [SECONDS] [TERMINALS] [LINES] [PARENT] [CHANGED]
//                                         (defaults 5, 1, 20, /tmp, all)
//
// CHANGED is how many of the sale's lines differ from the lines parked before (their QTY goes
// from 1 to 2 and back on alternate cycles); the others are parked again as they were, as when
// a waiter resumes a table, adds or changes an item and parks it again. "all" changes every
// line.
//
// The data folder is made fresh under PARENT and removed afterwards.
//
// Prints cycles per second and the p50 / p99 / max time of one cycle (RESUME + SUSPEND).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/catalogue.h"
#include "data/srvdm.h"
#include "dbf/dbfbuilder.h"
#include "dbf/tabledataset.h"
#include "platform/event_loop.h"
#include "server/debug_config.h"
#include "server/srvmain.h"
#include "server/status_log.h"
#include "store/tdstore.h"

using namespace kelvane;
using Clock = std::chrono::steady_clock;

namespace {

const std::string S = "\xA6";

std::vector<DbfFieldDef> Fields(std::string_view key) {
  std::vector<DbfFieldDef> defs;
  for (std::string_view d : FindCatalogueEntry(key)->required) defs.push_back(*ParseFieldDef(d));
  for (std::string_view d : CreationFields(key)) defs.push_back(*ParseFieldDef(d));
  return defs;
}

std::string Ask(int port, const std::vector<std::string>& lines) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  std::string request;
  if (lines.size() == 1) {
    request = lines[0] + "\r\n";
  } else {
    std::string body;
    for (const std::string& l : lines) body += l + "\r\n";
    request = "B" + S + std::to_string(body.size()) + S + "C\r\n" + body;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

bool Ok(const std::string& reply) { return reply.find("STAT" + S + "OK" + S) != std::string::npos; }

double CpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  const int terminals = argc > 2 ? std::atoi(argv[2]) : 1;
  const int lines = argc > 3 ? std::atoi(argv[3]) : 20;
  const int changed =
      argc > 5 && std::string(argv[5]) != "all" ? std::min(std::atoi(argv[5]), lines) : lines;

  std::string tmpl = std::string(argc > 4 ? argv[4] : "/tmp") + "/bench_table_XXXXXX";
  std::string dir = ::mkdtemp(tmpl.data());
  DbfBuilder::Create(dir + "/CLERKGRP.DBF", DbfKind::Clipper, Fields("tClerkGroup"));
  DbfBuilder::Create(dir + "/TABLE100.DBF", DbfKind::Clipper, Fields("tTable"));
  {
    TableDataSet t;
    t.SetDatabaseName(dir);
    t.SetTableName("TABLE100.DBF");
    t.Open();
    for (int i = 0; i < terminals; ++i) {
      t.Append();
      t.FieldByName("ID").SetAsInteger(100 + i);
      t.FieldByName("NAME").SetAsString("B" + std::to_string(i));
      t.Post();
    }
    t.Close();
  }

  StatusLog::Instance().SetDataPath(dir);
  TSrvDM dm;
  dm.SetDataPath(dir, dir);
  TDStore store(dm);
  store.SetDataPath(dir);
  EventLoop loop;
  std::thread loop_thread([&] { loop.Run(); });
  tConfig config(dir + "/ServerConfig.ini");
  TfSrvMainSettings settings;
  settings.request_port = 0;
  settings.broadcast_port = 0;
  settings.resolve_client_ip = false;
  auto window = std::make_unique<TfSrvMain>(loop, config, settings);
  window->RegisterStoreServices(store);
  window->GoOnline();
  const int port = window->RequestPort();

  std::mutex mutex;
  std::vector<double> cycle_ms;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < terminals; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "B" + std::to_string(i);
      auto sale = [&](int cycle) {
        std::vector<std::string> suspend{"TABLE" + S + "100" + S + "SUSPEND" + S + name + S +
                                         "2026-12-15 12:00:00" + S + "0"};
        for (int k = 0; k < lines; ++k) {
          const int qty = k < changed ? 1 + cycle % 2 : 1;
          suspend.push_back(name + S + std::to_string(100 + i) + S + "12" + S + "1200" + S +
                            "20261215" + S + "M1" + S + "PLU" + std::to_string(k) + S +
                            "Item number " + std::to_string(k) + S + std::to_string(qty) + S +
                            std::to_string(3 + k % 7) + ".50" + S + "0");
        }
        return suspend;
      };
      const std::vector<std::vector<std::string>> sales{sale(0), sale(1)};
      const std::vector<std::string> resume{"TABLE" + S + "100" + S + "RESUME" + S + name + S +
                                            "0" + S + std::to_string(i)};
      std::vector<double> mine;
      for (int cycle = 0; Clock::now() < end; ++cycle) {
        const std::vector<std::string>& suspend = sales[cycle % 2];
        auto t0 = Clock::now();
        bool ok = Ok(Ask(port, resume)) && Ok(Ask(port, suspend));
        if (!ok) ++errors;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::lock_guard lock(mutex);
      cycle_ms.insert(cycle_ms.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;

  window->BeginShutdown();
  window->GoOffline();
  loop.Quit();
  loop_thread.join();
  window.reset();
  StatusLog::Instance().Close();

  std::sort(cycle_ms.begin(), cycle_ms.end());
  auto pct = [&](double p) {
    if (cycle_ms.empty()) return 0.0;
    return cycle_ms[std::min(cycle_ms.size() - 1, static_cast<size_t>(p * cycle_ms.size()))];
  };
  std::printf(
      "terminals %d, lines %d (%d changed): %zu cycles in %.1f s = %.0f cycles/s; cycle p50 %.2f ms, p99 %.2f "
      "ms, max %.2f ms; CPU %.0f us per cycle; errors %d\n",
      terminals, lines, changed, cycle_ms.size(), wall, static_cast<double>(cycle_ms.size()) / wall,
      pct(0.50), pct(0.99), cycle_ms.empty() ? 0.0 : cycle_ms.back(),
      cycle_ms.empty() ? 0.0 : cpu * 1e6 / static_cast<double>(cycle_ms.size()), errors.load());
  std::filesystem::remove_all(dir);
  return errors.load() == 0 ? 0 : 1;
}
