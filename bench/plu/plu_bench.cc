// The PLU update broadcaster on a store whose PLU table holds 100,000 items with its 8 indexes:
//
//   1. merge: PLUPD100.DBF of 10,000 items (half of them items the table has, half new; every
//      other one with a memo) merged into PLU__100.DBF by one turn, as the timer runs it;
//   2. broadcast latency: a small update table moved into the data folder while the broadcaster
//      runs (change notices on) and a terminal is connected to the broadcast port: time from the
//      move to the terminal's "STORE¦100¦PLU_MANY" line, several rounds.
//
//   bench_plu [folder] [items] [updates]   (default: a fresh folder under /tmp, 100000, 10000)

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "data/catalogue.h"
#include "data/srvdm.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/tabledataset.h"
#include "server/debug_config.h"
#include "server/srvmain.h"
#include "server/status_log.h"
#include "store/tdstore.h"
#include "store/ts_plu.h"

using namespace kelvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

std::vector<DbfFieldDef> Fields(std::string_view key) {
  std::vector<DbfFieldDef> defs;
  for (std::string_view d : FindCatalogueEntry(key)->required) defs.push_back(*ParseFieldDef(d));
  for (std::string_view d : CreationFields(key)) defs.push_back(*ParseFieldDef(d));
  return defs;
}

std::string Number(uint32_t n) {
  std::string t = std::to_string(n);
  return std::string(16 - t.size(), ' ') + t;
}

// Items 1, 3, 5, ... (odd numbers), written in a scrambled order.
void MakePluTable(const std::string& dir, uint32_t items) {
  std::string file = DbfBuilder::Create(dir + "/PLU__100.DBF", DbfKind::Clipper, Fields("tPLU__"));
  DbfTable t;
  t.Open(file, false, true);
  const DbfField& num = *t.FindField("PLU_NUM");
  const DbfField& caption = *t.FindField("CAPTION");
  const DbfField& stock = *t.FindField("STOKCODE");
  const DbfField& random = *t.FindField("RNDMID");
  const DbfField& price = *t.FindField("PB1");
  for (uint32_t i = 0; i < items; ++i) {
    uint32_t k = (i * 7919u) % items;  // a permutation while items is not a multiple of 7919
    t.BlankRecord();
    t.SetRaw(num, Number(2 * k + 1));
    t.SetRaw(caption, "Item " + std::to_string(k) + " of range " + std::to_string(k % 300));
    t.SetRaw(stock, "S" + std::to_string(k % 20000));
    t.SetRaw(random, std::to_string((k * 2654435761u) % 1000000000u));
    t.SetNumber(price, (k % 2000) * 0.05);
    t.AppendRecord();
  }
  t.Close();
}

// `updates` items: even ones (new) and odd ones (changed) alternately.
void MakeUpdate(const std::string& path, uint32_t updates, uint32_t items) {
  DbfBuilder::Create(path, DbfKind::Clipper,
                     {*ParseFieldDef("PLU_NUM;C;16;0"), *ParseFieldDef("CAPTION;C;50;0"),
                      *ParseFieldDef("PB1;N;9;3"), *ParseFieldDef("NOTES;M;10;0")});
  TableDataSet ds;
  ds.SetDatabaseName(fs::path(path).parent_path().string());
  ds.SetTableName(fs::path(path).filename().string());
  ds.Open();
  for (uint32_t i = 0; i < updates; ++i) {
    uint32_t k = (i * 104729u) % items;
    ds.Append();
    ds.FieldByName("PLU_NUM").SetAsString(Number(2 * k + (i % 2)));
    ds.FieldByName("CAPTION").SetAsString("Changed " + std::to_string(i));
    ds.FieldByName("PB1").SetAsFloat((i % 500) * 0.25);
    if (i % 2 == 0) {
      std::string memo = "Memo of update " + std::to_string(i);
      ds.MemoSave("NOTES", memo.data(), memo.size());
    }
    ds.Post();
  }
  ds.Close();
}

int ConnectBroadcast(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// Waits for one whole line on the broadcast connection.
std::string ReadLine(int fd, int limit_ms) {
  std::string line;
  const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (line.find("\r\n") == std::string::npos) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
    char c;
    if (::recv(fd, &c, 1, 0) != 1) break;
    line += c;
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "";
  uint32_t items = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 100000;
  uint32_t updates = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 10000;
  bool made = dir.empty();
  if (made) {
    char templ[] = "/tmp/kvbench-plu-XXXXXX";
    dir = ::mkdtemp(templ);
  }
  fs::create_directories(dir);
  DbfBuilder::Create(dir + "/CLERKGRP.DBF", DbfKind::Clipper, Fields("tClerkGroup"));
  MakePluTable(dir, items);
  std::string staging = dir + "/staging";
  fs::create_directories(staging);
  MakeUpdate(staging + "/PLUPD100.DBF", updates, items);

  StatusLog::Instance().SetDataPath(dir);
  TSrvDM dm;
  dm.SetDataPath(dir, dir);
  TDStore store(dm);
  store.SetDataPath(dir);
  store.PreloadStore("100");  // builds the 8 PLU indexes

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
  int status = 0;
  {
    TS_PLU plu(loop, store, {[&](std::string_view line) { window->Broadcast(line); }, nullptr});

    fs::rename(staging + "/PLUPD100.DBT", dir + "/PLUPD100.DBT");
    fs::rename(staging + "/PLUPD100.DBF", dir + "/PLUPD100.DBF");
    auto start = Clock::now();
    loop.Call([&] { plu.Timer1Timer(); });
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    bool consumed = !fs::exists(dir + "/PLUPD100.DBF");
    std::printf("merge of %u update items into %u PLU items (8 indexes): %.3f s, %.0f items/s%s\n",
                updates, items, seconds, updates / seconds, consumed ? "" : " (NOT consumed)");
    if (!consumed) status = 1;

    int fd = ConnectBroadcast(window->BroadcastPort());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // registered by the server
    ReadLine(fd, 50);                                             // the merge's own broadcast
    loop.Call([&] { plu.Start(); });
    std::vector<double> ms;
    for (int round = 0; round < 7; ++round) {
      MakeUpdate(staging + "/PLUPD100.DBF", 5, items);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      auto moved = Clock::now();
      fs::rename(staging + "/PLUPD100.DBT", dir + "/PLUPD100.DBT");
      fs::rename(staging + "/PLUPD100.DBF", dir + "/PLUPD100.DBF");
      std::string line = ReadLine(fd, 5000);
      double took = std::chrono::duration<double, std::milli>(Clock::now() - moved).count();
      if (line != "STORE\xA6" "100\xA6PLU_MANY\r\n") {
        std::printf("round %d: no broadcast line (\"%s\")\n", round, line.c_str());
        status = 1;
        break;
      }
      ms.push_back(took);
    }
    ::close(fd);
    if (!ms.empty()) {
      std::sort(ms.begin(), ms.end());
      std::printf("broadcast latency, file moved in -> terminal's PLU_MANY line (%zu rounds): "
                  "median %.1f ms, min %.1f ms, max %.1f ms\n",
                  ms.size(), ms[ms.size() / 2], ms.front(), ms.back());
    }
  }
  window->BeginShutdown();
  window->GoOffline();
  loop.Quit();
  loop_thread.join();
  window.reset();
  StatusLog::Instance().Close();
  if (made) fs::remove_all(dir);
  return status;
}
