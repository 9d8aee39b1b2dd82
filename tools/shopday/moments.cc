// Kills aimed at moments: while a SUSPEND or a TRSUM MANY of a terminal waits for its answer,
// within a REINDEX, at the start of a table's pack inside a REINDEX (its progress lines name the
// table before the pack), while a PLU update table is merged (the server's open of the table
// seen in the folder's change notices) and while the daily backup writes its archive (the
// archive's temporary file appearing in the backup folder). Each aim notes whether the operation
// was still in progress when the signal went.

#include "moments.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "platform/inifile.h"

namespace kelvane::shopday {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNames[] = {"random", "suspend", "trsum", "reindex",
                                  "pack",   "merge",   "backup"};

// Sends REINDEX on a connection of its own and follows its progress lines.
struct ReindexRun {
  std::mutex mu;
  std::condition_variable cv;
  int packs_started = 0;  // progress lines naming a table
  bool done = false;      // the whole answer came
  Clock::time_point start = Clock::now(), end;
  std::thread thread;

  void Start(int port, in_addr_t from) {
    thread = std::thread([this, port, from] {
      int fd = Connect(port, from);
      if (fd >= 0) {
        const std::string line = "REINDEX\r\n";
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        std::string in;
        char buf[4096];
        for (;;) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
          for (size_t eol; (eol = in.find("\r\n")) != std::string::npos; in.erase(0, eol + 2)) {
            const std::string line = in.substr(0, eol);
            std::lock_guard l(mu);
            // "PROGRESS¦<table>" (general tables) and "PROGRESS¦\t<table>" (a store's) come just
            // before the table's pack.
            if (line.rfind("PROGRESS" + S, 0) == 0 && line.size() > 4 &&
                SameName(line.substr(line.size() - 4), ".DBF")) {
              ++packs_started;
            }
            if (line.find("STAT" + S) != std::string::npos) {
              done = true;
              end = Clock::now();
            }
            cv.notify_all();
          }
        }
        ::close(fd);
      }
      std::lock_guard l(mu);
      cv.notify_all();
    });
  }
  ~ReindexRun() {
    if (thread.joinable()) thread.join();
  }
};

template <typename Rep, typename Period>
std::chrono::microseconds RandomWithin(std::mt19937& rng, std::chrono::duration<Rep, Period> d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return std::chrono::microseconds(us <= 0 ? 0 : static_cast<int64_t>(rng() % (us + 1)));
}

}  // namespace

const char* MomentName(Moment m) { return kNames[static_cast<int>(m)]; }

bool ParseMoments(const std::string& list, std::vector<Moment>* out) {
  out->clear();
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string name =
        list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    bool known = false;
    for (int i = 0; i < static_cast<int>(std::size(kNames)); ++i) {
      if (name == kNames[i]) {
        out->push_back(static_cast<Moment>(i));
        known = true;
      }
    }
    if (!known) return false;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return !out->empty();
}

Aimer::Aimer(Shop& shop, std::string config_dir, unsigned seed)
    : shop_(shop), config_(std::move(config_dir)), rng_(seed * 31u + 5u) {}

Aimer::~Aimer() = default;

void Aimer::BeforeStart(Moment next) {
  // The daily backup is due at a start within the hour after Backup/Time, once per run of the
  // program: the time is put a minute back for a start that should make one, two hours back
  // (its hour over) otherwise.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  int minute = local.tm_hour * 60 + local.tm_min;
  bool backup = next == Moment::kBackup && minute >= 1 && minute <= 22 * 60;
  int at = backup ? minute - 1 : (minute + 22 * 60) % (24 * 60);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:00", at / 60, at % 60);
  const std::string ini_path = config_ + "/ServerConfig.ini";
  IniFile ini;
  ini.Load(ini_path);
  ini.WriteString("Backup", "Time", text);
  ini.WriteString("Backup", "Path", shop_.opt.work + "/backup/");
  ini.Save(ini_path);
  backup_watch_.reset();
  if (next == Moment::kBackup) {
    std::filesystem::create_directories(shop_.opt.work + "/backup");
    backup_watch_ =
        std::make_unique<FolderWatch>(shop_.opt.work + "/backup", IN_CREATE | IN_MOVED_TO);
  }
}

Aimer::Result Aimer::Kill(Moment m, int port, const std::function<void()>& signal,
                          Clock::time_point give_up) {
  Result r;
  auto& stat = stats_[m];
  ++stat.first;
  switch (m) {
    case Moment::kRandom:
      signal();
      r.hit = true;
      break;
    case Moment::kSuspend:
    case Moment::kTrsum: {
      const std::string kind = m == Moment::kSuspend ? "TABLE SUSPEND" : "TRSUM MANY";
      std::chrono::microseconds typical{2000};
      {
        std::lock_guard l(shop_.ledger.mu);
        std::vector<float>& v = shop_.ledger.latency[kind];
        if (v.size() > 10) {
          std::vector<float> last(v.end() - std::min<long>(200, static_cast<long>(v.size())),
                                  v.end());
          std::nth_element(last.begin(), last.begin() + static_cast<long>(last.size() / 2),
                           last.end());
          typical = std::chrono::microseconds(static_cast<int64_t>(last[last.size() / 2] * 1000));
        }
      }
      std::unique_lock l(shop_.flight_mu);
      if (shop_.flight_cv.wait_until(l, give_up, [&] { return shop_.in_flight[kind] > 0; })) {
        l.unlock();
        std::this_thread::sleep_for(RandomWithin(rng_, typical / 4));
        l.lock();
      }
      r.hit = shop_.in_flight[kind] > 0;
      signal();
      break;
    }
    case Moment::kReindex:
    case Moment::kPack: {
      {
        // The terminals' REINDEXes tell how long one takes, until an aimed one ran through.
        std::lock_guard l(shop_.ledger.mu);
        const std::vector<float>& v = shop_.ledger.latency["REINDEX"];
        if (!learned_reindex_ && !v.empty()) {
          reindex_span_ = std::chrono::microseconds(static_cast<int64_t>(v.back() * 1000));
        }
      }
      ReindexRun run;
      run.Start(port, TerminalAddress(shop_.opt.terminals + kPrinters));
      std::unique_lock l(run.mu);
      if (m == Moment::kReindex) {
        run.cv.wait_for(l, RandomWithin(rng_, reindex_span_ * 3 / 4), [&] { return run.done; });
      } else {
        int nth = 1 + static_cast<int>(rng_() % static_cast<unsigned>(std::max(1, packs_)));
        run.cv.wait_until(l, give_up, [&] { return run.done || run.packs_started >= nth; });
      }
      r.hit = !run.done;
      signal();
      if (run.done) {
        // Ran through before the kill: the next aim uses what this one learned.
        reindex_span_ = run.end - run.start;
        learned_reindex_ = true;
        packs_ = run.packs_started;
      }
      l.unlock();
      break;
    }
    case Moment::kMerge: {
      FolderWatch watch(shop_.data, IN_OPEN | IN_DELETE);
      const std::string table = "PLUPD" + kStore + ".DBF";
      bool opened = false;
      if (DropPluUpdate(shop_, 300, give_up)) {
        opened = watch.WaitFor(give_up, [&](const FolderWatch::Event& e) {
          return (e.mask & IN_OPEN) != 0 && SameName(e.name, table);
        });
      }
      const auto open_at = Clock::now();
      if (opened) std::this_thread::sleep_for(RandomWithin(rng_, merge_span_));
      signal();
      // The events queued before the kill tell whether the merge ran through (its table deleted).
      bool deleted = false;
      watch.Drain([&](const FolderWatch::Event& e) {
        deleted = deleted || ((e.mask & IN_DELETE) != 0 && SameName(e.name, table));
      });
      r.hit = opened && !deleted;
      if (opened && deleted) merge_span_ = (Clock::now() - open_at) / 2;
      break;
    }
    case Moment::kBackup: {
      bool started = false, written = false;
      if (backup_watch_) {
        started = backup_watch_->WaitFor(
            give_up, [](const FolderWatch::Event& e) { return (e.mask & IN_CREATE) != 0; });
      }
      const auto start = Clock::now();
      if (started) std::this_thread::sleep_for(RandomWithin(rng_, backup_span_));
      signal();
      if (backup_watch_) {
        backup_watch_->Drain(
            [&](const FolderWatch::Event& e) { written = written || (e.mask & IN_MOVED_TO) != 0; });
      }
      r.hit = started && !written;
      if (started && written) backup_span_ = (Clock::now() - start) / 2;
      backup_watch_.reset();
      break;
    }
  }
  stat.second += r.hit;
  return r;
}

std::string Aimer::Summary() const {
  std::string s;
  for (const auto& [m, counts] : stats_) {
    if (!s.empty()) s += ", ";
    s += std::string(MomentName(m)) + " " + std::to_string(counts.first);
    if (m != Moment::kRandom) s += " (" + std::to_string(counts.second) + " in progress)";
  }
  return s;
}

}  // namespace kelvane::shopday
