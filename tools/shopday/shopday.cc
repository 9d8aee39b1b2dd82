// shopday: a day in a restaurant against the real server.
//
//   shopday --server build/release/src/kelvane-server --work /tmp/day
//           --terminals 64 --seconds 600 --kill-every 30 --reindex-every 20 [--think-ms 1000]
//
// Makes a new data folder under --work, starts the server on it, and plays the terminals (each
// with its broadcast connection), one terminal per kitchen printer, and a second program on the
// table engine writing the same tables; with --head-office, PLU update tables and import files
// dropped into the data folder. With --kill-every the server is killed with SIGKILL about that
// often and started again; the kills are aimed in turn at the moments --kill-at lists: a random
// one, a SUSPEND or TRSUM MANY waiting for its answer, within a REINDEX, a table's pack, a PLU
// merge, the daily backup (default: random, and within a REINDEX when there are REINDEXes). After each restart the files are checked against everything acknowledged before the
// kill. At the end every invariant is checked once more, with the independent readers, and the
// figures are printed: requests/s and latency by kind, kills survived, violations.
// Exit status: 0 when nothing was violated and nothing unexpected refused, 1 otherwise.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "moments.h"
#include "shop.h"

namespace kelvane::shopday {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs the program with its standard output on a pipe and its standard error appended to a file.
pid_t Spawn(const std::vector<std::string>& args, const std::string& err, int* out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (e >= 0) ::dup2(e, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  *out = p[0];
  return pid;
}

// Reads the program's output until a line holding `mark`, or its end.
bool ReadUntil(int fd, const std::string& mark, std::string* text) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    text->append(buf, static_cast<size_t>(n));
    if (text->find(mark) != std::string::npos) return true;
  }
}

class Server {
 public:
  Server(Shop& shop, std::string config) : shop_(shop), config_(std::move(config)) {
    port_ = FreePort();
    bport_ = FreePort();
  }
  bool Start() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      int out = -1;
      pid_ =
          Spawn({shop_.opt.server, "--data", shop_.data, "--config-dir", config_, "--request-port",
                 std::to_string(port_), "--broadcast-port", std::to_string(bport_),
                 "--console-listen", "127.0.0.1:0"},  // beside other servers on the machine
                shop_.opt.work + "/server-stderr.txt", &out);
      std::string text;
      bool online = ReadUntil(out, "online", &text);
      if (online) {
        // The rest of its output is read and dropped, so the server never writes into a
        // closed pipe.
        drain_ = std::thread([out] {
          char buf[4096];
          while (::read(out, buf, sizeof buf) > 0) {
          }
          ::close(out);
        });
        exited_ = false;
        watcher_ = std::thread([this, pid = pid_] {
          int status = 0;
          ::waitpid(pid, &status, 0);
          std::lock_guard l(mu_);
          exited_ = true;
          status_ = status;
          cv_.notify_all();
        });
        return true;
      }
      ::close(out);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      std::fprintf(stderr, "server did not come online (attempt %d): %s\n", attempt + 1,
                   text.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a port in TIME_WAIT
    }
    return false;
  }
  // Waits until the deadline or the server's end; true when it ended.
  bool WaitExit(Clock::time_point until) {
    std::unique_lock l(mu_);
    return cv_.wait_until(l, until, [&] { return exited_; });
  }
  void Kill(int sig) {
    Signal(sig);
    Join();
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  void Join() {
    if (watcher_.joinable()) watcher_.join();
    if (drain_.joinable()) drain_.join();
  }
  int status() const { return status_; }
  int port() const { return port_; }
  int bport() const { return bport_; }

 private:
  Shop& shop_;
  std::string config_;
  int port_, bport_;
  pid_t pid_ = -1;
  std::thread watcher_, drain_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  int status_ = 0;
};

double Percentile(std::vector<float>& v, double p) {
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

void Usage() {
  std::fprintf(stderr,
               "usage: shopday --server PROGRAM --work DIR [--terminals N] [--seconds T]\n"
               "       [--kill-every S] [--kills K] [--reindex-every S] [--think-ms MS]\n"
               "       [--no-writer]\n"
               "       [--head-office] [--kill-at MOMENT,...] [--readers SCRIPT]\n"
               "       [--python PROGRAM] [--seed N]\n"
               "MOMENT: random suspend trsum reindex pack merge backup (kills aimed in turn)\n");
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--server")
      o->server = value();
    else if (a == "--work")
      o->work = value();
    else if (a == "--terminals")
      o->terminals = std::atoi(value().c_str());
    else if (a == "--seconds")
      o->seconds = std::atoi(value().c_str());
    else if (a == "--kill-every")
      o->kill_every = std::atoi(value().c_str());
    else if (a == "--kills")
      o->kills = std::atoi(value().c_str());
    else if (a == "--reindex-every")
      o->reindex_every = std::atoi(value().c_str());
    else if (a == "--think-ms")
      o->think_ms = std::atoi(value().c_str());
    else if (a == "--no-writer")
      o->mixed_writer = false;
    else if (a == "--head-office")
      o->head_office = true;
    else if (a == "--kill-at")
      o->kill_at = value();
    else if (a == "--readers")
      o->readers = value();
    else if (a == "--python")
      o->python = value();
    else if (a == "--seed")
      o->seed = static_cast<unsigned>(std::atoi(value().c_str()));
    else
      return false;
  }
  return !o->server.empty() && !o->work.empty() && o->terminals > 0 && o->terminals < 240 &&
         o->think_ms >= 0;
}

// Lines of the server's status logs that tell of repairs at start-up.
void ReportRepairs(const std::string& data) {
  int rebuilt = 0, other = 0;
  std::vector<std::string> shown;
  if (!fs::exists(data + "/Debug")) return;
  for (const auto& e : fs::directory_iterator(data + "/Debug")) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      bool r = line.find("rebuilt") != std::string::npos;
      bool o = line.find("interrupted") != std::string::npos ||
               line.find("incomplete") != std::string::npos ||
               line.find("disagree") != std::string::npos ||
               line.find("Safe Pack") != std::string::npos;
      rebuilt += r;
      other += o;
      if ((r || o) && shown.size() < 8) shown.push_back(line);
    }
  }
  std::printf("start-up repairs in the status logs: %d index rebuilds, %d other lines\n", rebuilt,
              other);
  for (const std::string& l : shown) std::printf("  %s\n", l.c_str());
}

int Run(Options opt) {
  Shop shop;
  shop.opt = opt;
  fs::remove_all(opt.work);
  fs::create_directories(opt.work + "/data");
  fs::create_directories(opt.work + "/config");
  shop.data = opt.work + "/data";
  const std::string config = opt.work + "/config";
  {
    int out = -1;
    pid_t pid = Spawn({opt.server, "--create", "--data", shop.data, "--config-dir", config},
                      opt.work + "/server-stderr.txt", &out);
    std::string text;
    ReadUntil(out, "\x01", &text);
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "--create failed: %s\n", text.c_str());
      return 1;
    }
  }
  PrepareFolder(shop);
  std::vector<Moment> moments;
  if (opt.kill_at.empty()) opt.kill_at = opt.reindex_every > 0 ? "random,reindex" : "random";
  if (!ParseMoments(opt.kill_at, &moments)) {
    Usage();
    return 2;
  }
  const bool head_office_checks =
      opt.head_office || std::count(moments.begin(), moments.end(), Moment::kMerge) > 0;
  Aimer aimer(shop, config, opt.seed);
  aimer.BeforeStart(moments[0]);

  // The second program is forked before any thread starts; it waits for the word to begin.
  pid_t writer = -1;
  if (opt.mixed_writer) {
    g_writer = CreateWriterShared();
    writer = StartMixedWriter(shop, g_writer);
  }

  Server server(shop, config);
  if (!server.Start()) return 1;
  shop.gate.Open(server.port(), server.bport());
  // The store is loaded (tables checked, indexes built) before the second program starts.
  Reply load = Ask(server.port(), 0, {"TRSUM" + S + kStore + S + "READ"});
  if (load.sent != Sent::kReplied) {
    std::fprintf(stderr, "the store did not load\n");
    return 1;
  }
  if (g_writer != nullptr) ResumeWriter(g_writer);

  const int all = opt.terminals + kPrinters;
  shop.plu_notices_by_terminal.assign(static_cast<size_t>(all), 0);
  std::vector<std::thread> broadcast, terminals, printers;
  for (int t = 0; t < all; ++t) broadcast.emplace_back(RunBroadcast, std::ref(shop), t);
  const auto start = Clock::now();
  for (int t = 0; t < opt.terminals; ++t) terminals.emplace_back(RunTerminal, std::ref(shop), t);
  std::atomic<bool> drained{false};
  for (int p = 0; p < kPrinters; ++p) {
    printers.emplace_back(RunPrinter, std::ref(shop), p, std::ref(drained));
  }
  std::thread head_office;
  if (opt.head_office) head_office = std::thread(RunHeadOffice, std::ref(shop));

  // The day, with its kills.
  std::mt19937 rng(opt.seed);
  const auto end = start + std::chrono::seconds(opt.seconds);
  int kills = 0, unexpected = 0;
  auto next_kill = [&] {
    if (opt.kill_every <= 0 || (opt.kills >= 0 && kills >= opt.kills)) return end;
    double f = std::uniform_real_distribution<double>(0.5, 1.5)(rng);
    return Clock::now() + std::chrono::milliseconds(static_cast<int>(opt.kill_every * 1000 * f));
  };
  auto moment = [&] { return moments[static_cast<size_t>(kills) % moments.size()]; };
  auto restart = [&](const std::string& why) {
    shop.gate.WaitIdle();
    if (g_writer != nullptr) PauseWriter(g_writer);
    HoldHeadOffice(true);
    aimer.BeforeStart(moment());
    if (!server.Start()) {
      shop.ledger.Violation("the server did not start again after " + why);
      return false;
    }
    // The update files left by the kill are merged by the server's first turns: the checks read
    // the PLU table after that.
    if (head_office_checks && !WaitTaken(shop, Clock::now() + std::chrono::seconds(30))) {
      shop.ledger.Violation("the update files were not taken after " + why);
    }
    CheckInvariants(shop, "after " + why, false);
    if (head_office_checks) CheckHeadOffice(shop, "after " + why, false);
    HoldHeadOffice(false);
    if (g_writer != nullptr) ResumeWriter(g_writer);
    shop.gate.Open(server.port(), server.bport());
    return true;
  };
  for (auto kill_at = next_kill(); Clock::now() < end;) {
    // The backup is made just after a start: a kill aimed at it comes at once.
    if (moment() == Moment::kBackup && kill_at < end) kill_at = Clock::now();
    if (server.WaitExit(std::min(kill_at, end))) {
      shop.gate.Close();
      ++unexpected;
      shop.ledger.Violation("the server ended by itself (status " +
                            std::to_string(server.status()) + ")");
      server.Join();
      if (!restart("an unexpected end")) break;
      continue;
    }
    if (Clock::now() < kill_at || Clock::now() >= end) continue;
    const Moment m = moment();
    Aimer::Result aimed = aimer.Kill(
        m, server.port(),
        [&] {
          shop.gate.Close();
          server.Signal(SIGKILL);
        },
        std::min(end, Clock::now() + std::chrono::seconds(15)));
    server.Join();
    ++kills;
    std::string why = "kill " + std::to_string(kills);
    if (m != Moment::kRandom) {
      why += std::string(" (") + (aimed.hit ? "in " : "aimed at, not in, ") + MomentName(m) + ")";
    }
    if (!restart(why)) break;
    kill_at = next_kill();
  }

  // The end of the day: terminals finish their sales, printers their dockets.
  shop.ending = true;
  for (std::thread& t : terminals) t.join();
  const auto work_end = Clock::now();
  if (head_office.joinable()) head_office.join();
  if (head_office_checks) HeadOfficeLastDrop(shop);
  auto drain_until = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    bool all_printed = true;
    {
      std::lock_guard l(shop.ledger.mu);
      for (const auto& [tag, job] : shop.ledger.jobs) all_printed &= !job.acked || job.printed > 0;
    }
    if (all_printed || Clock::now() > drain_until) break;
    std::unique_lock l(shop.notice_mu);
    shop.notice_cv.wait_for(l, std::chrono::milliseconds(500));
  }
  drained = true;
  {
    std::lock_guard l(shop.notice_mu);
    shop.notice_cv.notify_all();
  }
  for (std::thread& t : printers) t.join();
  // The requests under way (the terminals' reloads after head office's last drops) are answered
  // before the server is stopped; none is sent after.
  shop.gate.Close();
  shop.gate.WaitIdle();
  shop.gate.Stop();
  if (g_writer != nullptr) PauseWriter(g_writer);
  server.Kill(SIGTERM);
  for (std::thread& t : broadcast) t.join();
  if (WIFSIGNALED(server.status()) || WEXITSTATUS(server.status()) != 0) {
    shop.ledger.Violation("the server's shutdown ended with status " +
                          std::to_string(server.status()));
  }

  // Figures.
  const double secs = std::chrono::duration<double>(work_end - start).count();
  std::printf(
      "\n%d terminals + %d printers, think time %d ms, %.1f s, %d kills survived, %d REINDEX "
      "done, %d unexpected ends\nkills by moment: %s\n",
      opt.terminals, kPrinters, opt.think_ms, secs, kills, shop.reindexes.load(), unexpected,
      aimer.Summary().c_str());
  std::printf("%-16s %8s %8s %8s %8s %8s %6s\n", "request", "count", "per s", "p50 ms", "p99 ms",
              "max ms", "lost");
  size_t total = 0;
  std::vector<float> every;
  for (auto& [kind, v] : shop.ledger.latency) {
    total += v.size();
    every.insert(every.end(), v.begin(), v.end());
    double mx = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    std::printf("%-16s %8zu %8.1f %8.1f %8.1f %8.1f %6d\n", kind.c_str(), v.size(),
                static_cast<double>(v.size()) / secs, Percentile(v, 0.5), Percentile(v, 0.99), mx,
                shop.ledger.lost_by_kind[kind]);
  }
  double mx = every.empty() ? 0 : *std::max_element(every.begin(), every.end());
  std::printf("%-16s %8zu %8.1f %8.1f %8.1f %8.1f\n", "all", total,
              static_cast<double>(total) / secs, Percentile(every, 0.5), Percentile(every, 0.99),
              mx);
  {
    std::vector<float> no_reindex;
    for (auto& [kind, v] : shop.ledger.latency) {
      if (kind != "REINDEX") no_reindex.insert(no_reindex.end(), v.begin(), v.end());
    }
    std::printf("%-16s %8zu %8s %8.1f %8.1f\n", "all but REINDEX", no_reindex.size(), "",
                Percentile(no_reindex, 0.5), Percentile(no_reindex, 0.99));
  }
  for (const auto& [kind, n] : shop.ledger.lost_by_kind) {
    if (kind.rfind("(refused)", 0) == 0) std::printf("%s: %d\n", kind.c_str(), n);
  }
  size_t dockets = shop.ledger.jobs.size();
  std::printf("dockets: %zu submitted, transaction numbers: %zu acknowledged, %d unanswered\n",
              dockets, shop.ledger.numbers.size(), shop.ledger.lost_numbers);

  CheckInvariants(shop, "end of day", true);
  if (head_office_checks) CheckHeadOffice(shop, "end of day", true);
  ReportRepairs(shop.data);
  if (writer > 0) StopWriter(g_writer, writer);

  std::printf("errors (refusals the terminals did not expect): %zu\n", shop.ledger.errors.size());
  for (size_t i = 0; i < shop.ledger.errors.size() && i < 20; ++i) {
    std::printf("  ERROR %s\n", shop.ledger.errors[i].c_str());
  }
  std::printf("violations: %zu\n", shop.ledger.violations.size());
  for (size_t i = 0; i < shop.ledger.violations.size() && i < 40; ++i) {
    std::printf("  %s\n", shop.ledger.violations[i].c_str());
  }
  return shop.ledger.violations.empty() && shop.ledger.errors.empty() ? 0 : 1;
}

}  // namespace
}  // namespace kelvane::shopday

int main(int argc, char** argv) {
  kelvane::shopday::Options opt;
  if (!kelvane::shopday::ParseArgs(argc, argv, &opt)) {
    kelvane::shopday::Usage();
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  return kelvane::shopday::Run(opt);
}
