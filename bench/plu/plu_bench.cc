// The PLU update broadcaster on a store whose PLU table holds 100,000 items with its 8 indexes:
//
//   1. merge: PLUPD100.DBF of 10,000 items (half of them items the table has, half new; every
//      other one with a memo) merged into PLU__100.DBF by one turn, as the timer runs it (the
//      turn that takes it; a turn an interval before has seen it);
//   2. broadcast latency: a small update table moved into the data folder while the broadcaster
//      runs with its timer and a terminal is connected to the broadcast port: time from the move
//      to the terminal's "STORE¦100¦PLU_MANY" line, several rounds (a file is seen by one turn
//      and taken by the next, so this is one to two intervals).
//
//   bench_plu [folder] [items] [updates]   (default: a fresh folder under /tmp, 100000, 10000)
//
// Producer mode: files arriving from outside while terminals read, as head office and back-office
// programs drop them. For the given time, one producer thread drops a file every 1.5 s, in turn:
// a PLU update table moved in by rename, one written in place (its bytes in pieces, 40 ms apart,
// no lock), and a "plu__.pos" import file written line by line in place (5 ms a line); a
// producer waits until its name is free (the previous file taken). Two reader threads scan
// PLU__100.DBF as terminals do; a terminal on the broadcast port counts its PLU_MANY lines. The
// broadcaster runs with its timer as in the server. At the end, every item produced must be in
// the PLU table.
//
//   bench_plu --producer [seconds] [items]   (default 60, 20000)

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/catalogue.h"
#include "data/import/hq_importer.h"
#include "data/srvdm.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/tabledataset.h"
#include "platform/strutil.h"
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

// The producer mode (see the top of the file).
int ProducerMode(int seconds, uint32_t items) {
  char templ[] = "/tmp/kvbench-producer-XXXXXX";
  const std::string dir = ::mkdtemp(templ);
  DbfBuilder::Create(dir + "/CLERKGRP.DBF", DbfKind::Clipper, Fields("tClerkGroup"));
  MakePluTable(dir, items);
  const std::string staging = dir + "/staging";
  fs::create_directories(staging);

  StatusLog::Instance().SetDataPath(dir);
  TSrvDM dm;
  dm.SetDataPath(dir, dir);
  TDStore store(dm);
  store.SetDataPath(dir);
  store.PreloadStore("100");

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
    plu.SetImportStep(
        [](TAStore& s, std::string* failure) { return RunHeadOfficeImports(s, failure); });
    loop.Call([&] { plu.Start(); });

    // The terminal on the broadcast port: the time of each PLU_MANY line.
    int fd = ConnectBroadcast(window->BroadcastPort());
    std::atomic<bool> stop{false};
    std::mutex lines_mutex;
    std::vector<Clock::time_point> lines;
    std::thread terminal([&] {
      while (!stop) {
        std::string line = ReadLine(fd, 200);
        if (line.find("PLU_MANY") == std::string::npos) continue;
        std::lock_guard lock(lines_mutex);
        lines.push_back(Clock::now());
      }
    });
    // Terminals reading the PLU table as they do after a reload.
    std::atomic<uint64_t> scans{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&] {
        while (!stop) {
          try {
            TableDataSet ds;
            ds.SetDatabaseName(dir);
            ds.SetTableName("PLU__100.DBF");
            ds.SetLockProtocol(LockProtocol::ClipLock);
            ds.Table().SetReadAhead(true);
            ds.Open();
            for (ds.First(); !ds.Eof(); ds.Next()) {
            }
            ds.Close();
            ++scans;
          } catch (const std::exception&) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
      });
    }

    // The producer. Item numbers: "P<n>" in update tables, "<900000 + n>" in import files.
    std::set<std::string> produced;
    int by_rename = 0, in_place = 0, imports = 0;
    uint32_t next = 0;
    auto free_name = [&](const std::vector<std::string>& names) {
      for (const std::string& n : names) {
        if (fs::exists(dir + "/" + n) || fs::exists(dir + "/~kv-" + n)) return false;
      }
      return true;
    };
    auto update_table = [&](const std::string& path, uint32_t count) {
      DbfBuilder::Create(path, DbfKind::Clipper,
                         {*ParseFieldDef("PLU_NUM;C;16;0"), *ParseFieldDef("CAPTION;C;50;0"),
                          *ParseFieldDef("PB1;N;9;3"), *ParseFieldDef("NOTES;M;10;0")});
      TableDataSet ds;
      ds.SetDatabaseName(fs::path(path).parent_path().string());
      ds.SetTableName(fs::path(path).filename().string());
      ds.Open();
      for (uint32_t i = 0; i < count; ++i, ++next) {
        std::string number = "P" + std::to_string(next);
        ds.Append();
        ds.FieldByName("PLU_NUM").SetAsString(number);
        ds.FieldByName("CAPTION").SetAsString("Produced " + number);
        ds.FieldByName("PB1").SetAsFloat((next % 500) * 0.25);
        ds.Post();
        produced.insert(number);
      }
      ds.Close();
    };
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto started = Clock::now();
    for (int round = 0; Clock::now() < end; ++round) {
      const int kind = round % 3;
      const auto round_end = Clock::now() + std::chrono::milliseconds(1500);
      if (kind == 0 && free_name({"PLUPD100.DBF", "PLUPD100.DBT"})) {
        update_table(staging + "/PLUPD100.DBF", 200);
        fs::rename(staging + "/PLUPD100.DBT", dir + "/PLUPD100.DBT");
        fs::rename(staging + "/PLUPD100.DBF", dir + "/PLUPD100.DBF");
        ++by_rename;
      } else if (kind == 1 && free_name({"PLUPD100.DBF", "PLUPD100.DBT"})) {
        update_table(staging + "/PLUPD100.DBF", 200);
        fs::copy_file(staging + "/PLUPD100.DBT", dir + "/PLUPD100.DBT");
        std::ifstream in(staging + "/PLUPD100.DBF", std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::string b = bytes.str();
        int out = ::open((dir + "/PLUPD100.DBF").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const size_t piece = b.size() / 10 + 1;
        for (size_t at = 0; at < b.size(); at += piece) {
          size_t n = std::min(piece, b.size() - at);
          if (::pwrite(out, b.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
            status = 1;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        ::close(out);
        fs::remove(staging + "/PLUPD100.DBF");
        fs::remove(staging + "/PLUPD100.DBT");
        ++in_place;
      } else if (kind == 2 && free_name({"plu__.pos"})) {
        int out = ::open((dir + "/plu__.pos").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string header =
            "plu_num\xA6"
            "caption\xA6pb1\r\n";
        off_t at = 0;
        if (::pwrite(out, header.data(), header.size(), at) < 0) status = 1;
        at += static_cast<off_t>(header.size());
        for (int i = 0; i < 100; ++i, ++next) {
          std::string number = std::to_string(900000 + next);
          std::string line = number + "\xA6\"Imported " + number + "\"\xA6" + "1.5\r\n";
          if (::pwrite(out, line.data(), line.size(), at) < 0) status = 1;
          at += static_cast<off_t>(line.size());
          produced.insert(number);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::close(out);
        ++imports;
      }
      std::this_thread::sleep_until(round_end);
    }
    const double produce_s = std::chrono::duration<double>(Clock::now() - started).count();
    // Every file is taken within a few turns once the producer stops.
    const auto drain_end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < drain_end &&
           !(free_name({"PLUPD100.DBF", "PLUPD100.DBT"}) && free_name({"plu__.pos"}))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the last broadcast
    stop = true;
    for (std::thread& t : readers) t.join();
    terminal.join();
    ::close(fd);
    const int turns = loop.Call([&] { return plu.ScanCount(); });

    // Every item produced must be there.
    std::set<std::string> present;
    {
      TableDataSet ds;
      ds.SetDatabaseName(dir);
      ds.SetTableName("PLU__100.DBF");
      ds.Open();
      for (ds.First(); !ds.Eof(); ds.Next()) {
        present.insert(std::string(Trim(ds.FieldByName("PLU_NUM").AsString())));
      }
      ds.Close();
    }
    size_t lost = 0;
    for (const std::string& n : produced) lost += present.count(n) == 0 ? 1 : 0;
    int set_aside = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().find(".bad-") != std::string::npos) ++set_aside;
    }
    const std::string log = [&] {
      std::ifstream in(StatusLog::Instance().FileName());
      std::stringstream t;
      t << in.rdbuf();
      return t.str();
    }();
    auto count = [&](const std::string& what) {
      int n = 0;
      for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
      return n;
    };
    double min_gap_ms = 0;
    int most_in_a_second = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) {
        double gap = std::chrono::duration<double, std::milli>(lines[i] - lines[i - 1]).count();
        if (i == 1 || gap < min_gap_ms) min_gap_ms = gap;
      }
      int in_second = 0;
      for (size_t j = i; j < lines.size() && lines[j] - lines[i] < std::chrono::seconds(1); ++j) {
        ++in_second;
      }
      most_in_a_second = std::max(most_in_a_second, in_second);
    }
    std::printf(
        "producer: %.0f s, %d tables by rename, %d written in place, %d import files "
        "written line by line; %zu items\n",
        produce_s, by_rename, in_place, imports, produced.size());
    std::printf(
        "taken: %d update tables merged, %d import files imported, %d set aside; "
        "items lost: %zu\n",
        count("records merged into PLU__100.DBF"), count("rows imported into PLU__100.DBF"),
        set_aside, lost);
    std::printf(
        "broadcasts: %zu PLU_MANY lines in %d scanning turns; closest two %.0f ms apart, "
        "at most %d in any second; %llu reader scans\n",
        lines.size(), turns, min_gap_ms, most_in_a_second,
        static_cast<unsigned long long>(scans.load()));
    if (lost > 0 || set_aside > 0) status = 1;
  }
  window->BeginShutdown();
  window->GoOffline();
  loop.Quit();
  loop_thread.join();
  window.reset();
  StatusLog::Instance().Close();
  fs::remove_all(dir);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--producer") {
    return ProducerMode(argc > 2 ? std::atoi(argv[2]) : 60,
                        argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 20000);
  }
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
    // A file is taken by the turn after the one that first saw it, an interval later.
    loop.Call([&] { plu.Timer1Timer(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(ts_plu::kIntervalMs));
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
      if (line !=
          "STORE\xA6"
          "100\xA6PLU_MANY\r\n") {
        std::printf("round %d: no broadcast line (\"%s\")\n", round, line.c_str());
        status = 1;
        break;
      }
      ms.push_back(took);
    }
    ::close(fd);
    if (!ms.empty()) {
      std::sort(ms.begin(), ms.end());
      std::printf(
          "broadcast latency, file moved in -> terminal's PLU_MANY line (%zu rounds): "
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
