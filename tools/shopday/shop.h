#pragma once
// A day in a restaurant against the real server: the ledger of every acknowledged effect, the
// gate through which terminals reach the server (closed while it is killed and started again),
// and the parts of the simulator.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "wire.h"

namespace kelvane::shopday {

inline const std::string kStore = "100";

struct Options {
  std::string server;  // the kelvane-server program
  std::string work;    // the data folder and the configuration folder go under it
  std::string python = "/usr/bin/python3";
  std::string readers;  // the independent readers' script
  int terminals = 4;
  int seconds = 5;
  int kill_every = 0;     // seconds between kills (0: none); each one at a random moment near it
  int kills = -1;         // at most this many kills (-1: no limit)
  int reindex_every = 0;  // a terminal asks REINDEX this often (seconds; 0: never)
  // A terminal's think time before each of its requests: a clerk keying the next item, a guest
  // ordering. Milliseconds on average, each pause drawn between half and one and a half times
  // it; 0: none, every terminal asks again as soon as it has its answer (saturation).
  int think_ms = 0;
  bool mixed_writer = true;
  bool head_office = false;
  std::string kill_at;  // the moments kills are aimed at, in turn (see Moment)
  unsigned seed = 1;
};

// The tables a terminal owns: it takes them with RESUME, suspends, moves lines between them.
inline std::string TableA(int t) { return "A" + std::to_string(t); }
inline std::string TableB(int t) { return "B" + std::to_string(t); }
inline int TableAId(int t) { return 100 + t; }
inline int TableBId(int t) { return 300 + t; }
inline std::string ClerkNumber(int t) { return std::to_string(t + 1); }
inline std::string PrinterName(int p) { return "KP" + std::to_string(p + 1); }
inline constexpr int kPrinters = 2;
// The second program's own table and summary sections.
inline const std::string kWriterTable = "MW";
inline constexpr int kWriterTableId = 900;

// Amounts in ten-thousandths, as the server keeps them.
using Money = int64_t;
inline constexpr int kFamilies = 5;  // quantity, dollars, gst, discount, gross
inline const char* const kFamilyPrefix[kFamilies] = {"Q", "D", "GST", "DISCD", "SALEQ"};

struct TableState {
  bool certain = true;               // false while a request that changes it had no whole reply
  std::multiset<std::string> lines;  // the DESCR tags of its suspended lines
  Money value = 0;
};

struct SectionSums {
  Money acked[kFamilies] = {};
  Money maybe[kFamilies] = {};  // sent without a whole reply: applied or not, or partly
};

struct PrintJob {
  bool acked = false;  // PRINT answered OK (else the submit's reply was lost)
  int printed = 0;
};

// Every acknowledged effect, and what went wrong. One lock; terminals write, the checks read.
class Ledger {
 public:
  std::mutex mu;
  std::map<std::string, TableState> tables;
  std::map<std::string, SectionSums> sections;  // key: CATEG + NUMBR padded to five
  std::vector<int64_t> numbers;                 // GLOBAL¦TRANS numbers acknowledged
  int lost_numbers = 0;                         // GLOBAL¦TRANS without a whole reply
  std::map<std::string, PrintJob> jobs;         // by docket tag
  std::vector<std::string> violations;
  std::vector<std::string> errors;  // refusals the model does not expect (not invariants)
  std::map<std::string, std::vector<float>> latency;  // ms by request kind
  std::map<std::string, int> lost_by_kind;
  std::atomic<int> plu_notices{0};

  void Violation(const std::string& text) {
    std::lock_guard l(mu);
    if (violations.size() < 200) violations.push_back(text);
  }
  void Error(const std::string& text) {
    std::lock_guard l(mu);
    if (errors.size() < 200) errors.push_back(text);
  }
};

// The terminals' way to the server. The driver closes it before a kill and opens it when the
// server is back and the checks after the restart are done.
class Gate {
 public:
  // Waits for the server; false once the day is over (nothing is sent then).
  bool Enter() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return up_ || stop_; });
    if (stop_) return false;
    ++active_;
    return true;
  }
  void Leave() {
    std::lock_guard l(mu_);
    if (--active_ == 0) cv_.notify_all();
  }
  void Close() {
    std::lock_guard l(mu_);
    up_ = false;
  }
  void Open(int port, int bport) {
    std::lock_guard l(mu_);
    port_ = port;
    bport_ = bport;
    up_ = true;
    ++generation_;
    cv_.notify_all();
  }
  void Stop() {
    std::lock_guard l(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  void WaitIdle() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return active_ == 0; });
  }
  // Waits until the gate is open and the generation differs from `seen`; false once stopped.
  bool WaitNewGeneration(int seen, int* bport, int* generation) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return stop_ || (up_ && generation_ != seen); });
    *bport = bport_;
    *generation = generation_;
    return !stop_;
  }
  int port() {
    std::lock_guard l(mu_);
    return port_;
  }
  int generation() {
    std::lock_guard l(mu_);
    return generation_;
  }
  bool stopped() {
    std::lock_guard l(mu_);
    return stop_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false, stop_ = false;
  int active_ = 0, port_ = 0, bport_ = 0, generation_ = 0;
};

struct Shop {
  Options opt;
  std::string data;  // the data folder
  Ledger ledger;
  Gate gate;
  std::atomic<bool> ending{false};  // terminals finish their sale and stop
  std::atomic<int> reindexes{0};
  int64_t start_number = 0;  // the transaction counter before the day
  // "PRINT¦<printer>" notices seen on the broadcast connections, for the printers' terminals,
  // and "STORE¦100¦PLU_MANY" notices by broadcast connection.
  std::mutex notice_mu;
  std::condition_variable notice_cv;
  int print_notices = 0;
  std::vector<int> plu_notices_by_terminal;
  // Requests sent and not yet answered, by kind: a kill can be aimed at one of them.
  std::mutex flight_mu;
  std::condition_variable flight_cv;
  std::map<std::string, int> in_flight;
};

// What a kill is aimed at.
enum class Moment {
  kRandom,   // any moment
  kSuspend,  // a TABLE SUSPEND not yet answered
  kTrsum,    // a TRSUM MANY not yet answered
  kReindex,  // a moment within a REINDEX
  kPack,     // the start of a table's pack inside a REINDEX
  kMerge,    // a PLU update table being merged
  kBackup,   // the daily backup being written
};
const char* MomentName(Moment m);
bool ParseMoments(const std::string& list, std::vector<Moment>* out);

// A request through the gate; its time goes into the ledger under `kind` when it was answered.
Reply Request(Shop& shop, int terminal, const std::string& kind,
              const std::vector<std::string>& lines);

// The terminals (terminal.cc): one thread runs one terminal until `ending`.
void RunTerminal(Shop& shop, int t);
void RunPrinter(Shop& shop, int p, std::atomic<bool>& drained);
// Broadcast connection of terminal t: reacts to PLU_MANY and PRINT notices.
void RunBroadcast(Shop& shop, int t);

// The tables a new data folder needs for the day (checks.cc).
void PrepareFolder(Shop& shop);
// Checks the files against the ledger; `final` also checks print jobs and the readers.
// Returns the number of violations found by this check.
int CheckInvariants(Shop& shop, const std::string& when, bool final);

// The second program on the engine (mixed_writer.cc): a forked process.
struct WriterShared;            // in shared memory
extern WriterShared* g_writer;  // null when the run has no second program
WriterShared* CreateWriterShared();
pid_t StartMixedWriter(Shop& shop, WriterShared* shared);
void PauseWriter(WriterShared* shared);
void ResumeWriter(WriterShared* shared);
void StopWriter(WriterShared* shared, pid_t pid);
// Folds the writer's acknowledged effects into the ledger's expectations.
void WriterExpectations(WriterShared* shared, Shop& shop, std::vector<int64_t>* numbers,
                        int* lost_numbers, std::map<std::string, SectionSums>* sections,
                        TableState* table, std::set<std::string>* poslines, std::string* summary);

// Head office: drops PLU update tables and import files (head_office.cc).
void RunHeadOffice(Shop& shop);
// Drops an update table of `items` new items as soon as the last one is taken; false when there
// was no room before `until`.
bool DropPluUpdate(Shop& shop, int items, std::chrono::steady_clock::time_point until);
// While held, head office drops nothing (the checks after a restart read the PLU table alone).
void HoldHeadOffice(bool hold);
// Waits until the server has taken the drops waiting; false when it did not in time.
bool WaitTaken(Shop& shop, std::chrono::steady_clock::time_point until);
// After the last kill: one more drop of each kind, taken, and told to every broadcast connection.
void HeadOfficeLastDrop(Shop& shop);
// The PLU table against every drop; `final` also wants the update files gone.
int CheckHeadOffice(Shop& shop, const std::string& when, bool final);

}  // namespace kelvane::shopday
