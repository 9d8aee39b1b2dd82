// TRSUM single-section updates against GLOBAL¦TRANS, both through the request port as terminals
// send them (one connection per request), on the same server and data folder.
//
// Both are one locked record rewrite: GLOBAL¦TRANS adds one to NEXTRANS.DBF's counter under its
// record lock; "TRSUM¦100¦ONE¦1¦<n>¦¦1¦2.5" adds to the four quantity and four dollar counters
// of one of SECTIONS sections of Trsum100.dbf, found through TRNUM100.NTX, under its record lock
// and the store lock (and, as the terminals require of that table, flushed to disk).
//
//   bench_trsum [SECONDS] [TERMINALS] [SECTIONS]   (defaults 5, 16, 50)
//
// Runs GLOBAL, TRSUM, GLOBAL, TRSUM for SECONDS each with TERMINALS threads and prints, per
// run, requests/s, p50/p99/max latency and errors (a reply without "NUMBER¦", or "STAT¦OK¦"
// for TRSUM), then the TRSUM/GLOBAL rate ratio. Ends by
// checking that the quantity counters of the sections add up to the TRSUM updates answered OK
// (exit status 1 otherwise). The data folder is made under PARENT (default /tmp) and removed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data/catalogue.h"
#include "data/srvdm.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "platform/currency.h"
#include "platform/event_loop.h"
#include "platform/file_sync.h"
#include "platform/strutil.h"
#include "server/debug_config.h"
#include "server/srvmain.h"
#include "store/tdstore.h"

using namespace kelvane;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kS = "\xA6";

std::vector<DbfFieldDef> Fields(std::string_view key) {
  std::vector<DbfFieldDef> defs;
  for (std::string_view d : FindCatalogueEntry(key)->required) defs.push_back(*ParseFieldDef(d));
  for (std::string_view d : CreationFields(key)) defs.push_back(*ParseFieldDef(d));
  return defs;
}

void MakeFolder(const std::string& dir, int sections) {
  DbfBuilder::Create(dir + "/CLERKGRP.DBF", DbfKind::Clipper, Fields("tClerkGroup"));
  {
    DbfTable t;
    t.Open(DbfBuilder::Create(dir + "/NEXTRANS.DBF", DbfKind::Clipper, Fields("tNexTrans")), false,
           true);
    t.BlankRecord();
    t.SetNumber(*t.FindField("NUMBER"), 1);
    t.AppendRecord();
    t.Close();
  }
  // The summary as the terminals make it: the catalogue's fields, ACTIVE and the counters.
  std::vector<DbfFieldDef> defs = Fields("tTrSum");
  defs.push_back(*ParseFieldDef("ACTIVE;L;1;0"));
  for (const char* family : {"Q", "D", "GST", "DISCD", "SALEQ"}) {
    for (const char* period : {"YTD", "MTD", "WTD", "YES"}) {
      defs.push_back(*ParseFieldDef(std::string(family) + period + ";N;16;4"));
    }
  }
  DbfTable t;
  t.Open(DbfBuilder::Create(dir + "/Trsum100.dbf", DbfKind::Clipper, defs), false, true);
  for (int n = 1; n <= sections; ++n) {
    t.BlankRecord();
    std::string number = std::to_string(n);
    t.SetRaw(*t.FindField("CATEG"), "1");
    t.SetRaw(*t.FindField("NUMBR"), std::string(5 - number.size(), ' ') + number);
    t.SetRaw(*t.FindField("DESCRIP"), "SECTION " + number);
    t.AppendRecord();
  }
  t.Close();
}

// One request on a connection of its own; the reply read to the server's close.
std::string Ask(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

struct RunResult {
  double rate = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  long ok = 0, errors = 0;
};

// `request(thread, random)` gives the next request; a reply must begin with `expect`.
template <typename MakeRequest>
RunResult Run(int port, int terminals, double seconds, const std::string& expect,
              MakeRequest request) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(terminals));
  std::atomic<long> errors{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < terminals; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t + 1));
      auto& mine = latencies[static_cast<size_t>(t)];
      while (Clock::now() < end) {
        const auto before = Clock::now();
        std::string reply = Ask(port, request(random));
        const auto after = Clock::now();
        if (reply.find(expect) == std::string::npos) {
          if (errors++ == 0) std::printf("first error: %s", reply.c_str());
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(after - before).count());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  RunResult r;
  r.ok = static_cast<long>(all.size());
  r.errors = errors;
  r.rate = static_cast<double>(all.size()) / wall;
  if (!all.empty()) {
    r.p50_ms = all[all.size() / 2];
    r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.max_ms = all.back();
  }
  return r;
}

void Print(const char* name, const RunResult& r) {
  std::printf("%-12s %9.0f req/s  p50 %6.2f ms  p99 %7.2f ms  max %7.1f ms  ok %ld  errors %ld\n",
              name, r.rate, r.p50_ms, r.p99_ms, r.max_ms, r.ok, r.errors);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  const int terminals = argc > 2 ? std::atoi(argv[2]) : 16;
  const int sections = argc > 3 ? std::atoi(argv[3]) : 50;
  const std::string parent = argc > 4 ? argv[4] : "/tmp";
  if (seconds <= 0 || terminals <= 0 || sections <= 0 || sections > 99999) {
    std::fprintf(stderr, "usage: bench_trsum [SECONDS] [TERMINALS] [SECTIONS] [PARENT]\n");
    return 2;
  }
  std::string dir = parent + "/bench-trsum-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  MakeFolder(dir, sections);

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
  window->RegisterService("GLOBAL", [&dm](TRxTx& rx) { NetGlobal(rx, dm); });
  window->RegisterStoreServices(store);
  window->GoOnline();
  const int port = window->RequestPort();

  const std::string ok = "STAT" + kS + "OK" + kS;
  // The store is loaded (its index built) by the first request, outside the timed runs.
  std::string first = Ask(port, "TRSUM" + kS + "100" + kS + "READ\r\n");
  std::printf("%d terminals, %d sections, %.0f s per run; first request: %s", terminals, sections,
              seconds, first.c_str());
  auto global = [&](std::mt19937&) { return "GLOBAL" + kS + "TRANS\r\n"; };
  auto trsum = [&](std::mt19937& random) {
    return "TRSUM" + kS + "100" + kS + "ONE" + kS + "1" + kS +
           std::to_string(random() % static_cast<unsigned>(sections) + 1) + kS + kS + "1" + kS +
           "2.5\r\n";
  };
  long trsum_ok = 0;
  for (int round = 1; round <= 2; ++round) {
    RunResult g = Run(port, terminals, seconds, "NUMBER" + kS, global);
    Print("GLOBAL¦TRANS", g);
    const uint64_t syncs_before = FileDataSyncCount();
    RunResult t = Run(port, terminals, seconds, ok, trsum);
    Print("TRSUM ONE", t);
    std::printf("  data syncs during the TRSUM run: %llu (%.2f per update)\n",
                static_cast<unsigned long long>(FileDataSyncCount() - syncs_before),
                t.ok > 0 ? static_cast<double>(FileDataSyncCount() - syncs_before) / t.ok : 0.0);
    trsum_ok += t.ok;
    std::printf("round %d: TRSUM / GLOBAL = %.2f\n", round, g.rate > 0 ? t.rate / g.rate : 0.0);
  }

  window->BeginShutdown();
  window->GoOffline();
  loop.Quit();
  loop_thread.join();
  window.reset();

  // Every update answered OK is in the counters, exactly.
  DbfTable t;
  t.Open(dir + "/Trsum100.dbf", true, false);
  const DbfField& q = *t.FindField("QYTD");
  const DbfField& d = *t.FindField("DMTD");
  auto value = [&t](const DbfField& f) {
    std::string_view text = Trim(t.GetRaw(f));
    return text.empty() ? Currency() : Currency::Parse(text);
  };
  Currency quantity, dollars;
  for (uint32_t r = 1; r <= t.RecordCount(); ++r) {
    t.ReadRecord(r);
    quantity += value(q);
    dollars += value(d);
  }
  t.Close();
  std::filesystem::remove_all(dir);
  const bool agree = quantity == Currency::FromRaw(trsum_ok * Currency::kScale) &&
                     dollars == Currency::FromRaw(trsum_ok * 25000);
  std::printf("counters: quantity %s, dollars %s for %ld updates: %s\n",
              quantity.ToString().c_str(), dollars.ToString().c_str(), trsum_ok,
              agree ? "agree" : "DISAGREE");
  return agree ? 0 : 1;
}
