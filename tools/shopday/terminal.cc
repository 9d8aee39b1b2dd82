// The terminals of the restaurant: sales on their own two tables (RESUME, SUSPEND, HOLD and
// TRANSFER, CLEAR), the summary of each finished sale (TRSUM MANY), a transaction number, a
// kitchen docket through the print spool, journal lines and clerk messages; the printers'
// terminals that fetch and complete the dockets; and every terminal's broadcast connection.
//
// Each request's outcome goes into the ledger: an answered change is certain, a change whose
// reply was lost (the server was killed) leaves its table uncertain until the terminal has
// resumed and suspended it again, and its amounts count as "maybe" in the checks.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "shop.h"

namespace kelvane::shopday {

namespace {

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t at = line.find(S, pos);
    out.push_back(line.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    if (at == std::string::npos) return out;
    pos = at + S.size();
  }
}

std::string Trim(std::string s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ') ++i;
  return s.substr(i);
}

// Ten-thousandths from a decimal text ("12.5" gives 125000).
Money ParseMoney(const std::string& text) {
  std::string t = Trim(text);
  if (t.empty()) return 0;
  bool neg = t[0] == '-';
  if (neg) t.erase(0, 1);
  size_t dot = t.find('.');
  std::string whole = t.substr(0, dot), frac = dot == std::string::npos ? "" : t.substr(dot + 1);
  frac = (frac + "0000").substr(0, 4);
  Money v = (whole.empty() ? 0 : std::stoll(whole)) * 10000 + std::stoll(frac);
  return neg ? -v : v;
}

std::string MoneyText(Money v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s%lld.%04lld", v < 0 ? "-" : "",
                static_cast<long long>((v < 0 ? -v : v) / 10000),
                static_cast<long long>((v < 0 ? -v : v) % 10000));
  return buf;
}

struct Line {
  std::string tag;
  int qty;
  int price_cents;  // a multiple of ten cents, so a 10 % discount keeps whole cents
  int discount;     // 0 or 10 (%)
  Money Value() const {
    return static_cast<Money>(qty) * price_cents * 100 * (100 - discount) / 100;
  }
};

// The kind of a request for the latency figures: service and sub-command.
std::string KindOf(const std::string& line) {
  std::vector<std::string> f = Fields(line);
  if (f[0] == "TABLE" || f[0] == "TRSUM" || f[0] == "CLERK" || f[0] == "STORE") {
    return f[0] + " " + (f.size() > 2 ? f[2] : "");
  }
  if (f[0] == "PRINT" || f[0] == "JOURNAL" || f[0] == "GLOBAL" || f[0] == "DBF") {
    return f[0] + " " + (f.size() > 1 ? f[1] : "");
  }
  return f[0];
}

class TerminalSim {
 public:
  TerminalSim(Shop& shop, int t) : shop_(shop), t_(t), rng_(shop.opt.seed * 7919u + t) {
    char id[16];
    std::snprintf(id, sizeof id, "%03d", t + 1);
    id_ = id;
  }

  void Run() {
    ClerkOn();
    auto next_reindex = std::chrono::steady_clock::now() +
                        std::chrono::seconds(shop_.opt.reindex_every ? shop_.opt.reindex_every : 1);
    while (!shop_.ending.load()) {
      Sale();
      if (t_ == 0 && shop_.opt.reindex_every > 0 &&
          std::chrono::steady_clock::now() >= next_reindex) {
        Reply r = Request(shop_, t_, "REINDEX", {"REINDEX"});
        if (r.Ok()) ++shop_.reindexes;
        next_reindex += std::chrono::seconds(shop_.opt.reindex_every);
      }
    }
    // The day ends with every table of this terminal in a known state.
    for (int tries = 0; tries < 50 && !(Certain(TableA(t_)) && Certain(TableB(t_))); ++tries) {
      for (const std::string& name : {TableA(t_), TableB(t_)}) {
        if (!Certain(name)) Settle(name);
      }
    }
    if (!(Certain(TableA(t_)) && Certain(TableB(t_)))) {
      shop_.ledger.Error("terminal " + id_ + " could not settle its tables");
    }
  }

 private:
  Reply Ask(const std::vector<std::string>& lines) {
    Think();
    Reply r = Request(shop_, t_, KindOf(lines[0]), lines);
    return r;
  }
  void Think() {
    if (shop_.opt.think_ms <= 0) return;
    const double ms = shop_.opt.think_ms * std::uniform_real_distribution<double>(0.5, 1.5)(rng_);
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(ms * 1000)));
  }
  bool Certain(const std::string& table) {
    std::lock_guard l(shop_.ledger.mu);
    return shop_.ledger.tables[table].certain;
  }
  void SetUncertain(const std::string& table) {
    std::lock_guard l(shop_.ledger.mu);
    shop_.ledger.tables[table].certain = false;
  }
  // An answer other than OK: after a restart the server has freed every table and dropped every
  // hold, so refusals then are expected; otherwise it is an error of the run.
  void Unexpected(const Reply& r, const std::string& what) {
    if (r.sent == Sent::kLost) return;
    if (shop_.gate.generation() != cycle_generation_) return;
    shop_.ledger.Error("terminal " + id_ + " " + what + ": " + r.Text());
  }

  // RESUME: the lines the server gives back, checked against the ledger when the table is
  // certain. False when the table could not be taken.
  bool Resume(const std::string& table, std::vector<Line>* lines, Money* total) {
    Reply r = Ask({"TABLE" + S + kStore + S + "RESUME" + S + table + S + "0" + S + id_,
                   "FIELDS=DESCR" + S + "QTY" + S + "PRICE" + S + "DISCOUNT"});
    if (r.sent == Sent::kLost) {
      SetUncertain(table);
      return false;
    }
    if (!r.Ok()) {
      if (r.Text().find("locking failed.") != std::string::npos && !Certain(table)) {
        // A resume whose reply was lost left the table busy: give it back first.
        Reply u = Ask({"TABLE" + S + kStore + S + "UNLOCK" + S + table + S + "0"});
        (void)u;
        return false;
      }
      Unexpected(r, "RESUME " + table);
      return false;
    }
    lines->clear();
    *total = 0;
    std::multiset<std::string> tags;
    bool in_data = false, def_seen = false, value_error = false;
    for (const std::string& l : r.lines) {
      if (l == "DATA") {
        in_data = true;
        continue;
      }
      if (l == S + "DATA") {
        in_data = false;
        continue;
      }
      if (l.rfind("ERROR" + S, 0) == 0) value_error = true;
      if (!in_data) continue;
      if (!def_seen) {
        def_seen = true;
        continue;
      }
      std::vector<std::string> f = Fields(l);
      if (f.size() < 4) continue;
      Line line{Trim(f[0]), static_cast<int>(ParseMoney(f[1]) / 10000),
                static_cast<int>(ParseMoney(f[2]) / 100),
                static_cast<int>(ParseMoney(f[3]) / 10000)};
      lines->push_back(line);
      tags.insert(line.tag);
      *total += line.Value();
    }
    std::lock_guard l(shop_.ledger.mu);
    TableState& st = shop_.ledger.tables[table];
    if (st.certain) {
      if (tags != st.lines) {
        std::string want, got;
        for (const std::string& s : st.lines) want += s + " ";
        for (const std::string& s : tags) got += s + " ";
        if (shop_.ledger.violations.size() < 200) {
          shop_.ledger.violations.push_back("RESUME " + table + ": lines [" + got +
                                            "], acknowledged [" + want + "]");
        }
      } else if (value_error) {
        shop_.ledger.violations.push_back("RESUME " + table +
                                          ": table value differs from its lines: " + r.Text());
      }
    }
    st.lines = tags;
    st.value = *total;
    return true;
  }

  // SUSPEND of the table (taken by this terminal) with these lines.
  bool Suspend(const std::string& table, int id, const std::vector<Line>& lines) {
    std::vector<std::string> req = {"TABLE" + S + kStore + S + "SUSPEND" + S + table + S +
                                    "2026-12-15 12:00:00" + S + "0"};
    Money total = 0;
    std::multiset<std::string> tags;
    for (const Line& l : lines) {
      req.push_back(table + S + std::to_string(id) + S + ClerkNumber(t_) + S + "1200" + S +
                    "20261215" + S + "1" + S + "PLU" + std::to_string(l.price_cents) + S + l.tag +
                    S + std::to_string(l.qty) + S + MoneyText(l.price_cents * 100LL) + S +
                    std::to_string(l.discount));
      total += l.Value();
      tags.insert(l.tag);
    }
    Reply r = Ask(req);
    if (r.sent == Sent::kLost) {
      SetUncertain(table);
      return false;
    }
    if (!r.Ok()) {
      Unexpected(r, "SUSPEND " + table);
      return false;
    }
    std::lock_guard l(shop_.ledger.mu);
    TableState& st = shop_.ledger.tables[table];
    st.certain = true;
    st.lines = tags;
    st.value = total;
    return true;
  }

  // A table left uncertain: take it and suspend what it holds, so the ledger knows it again.
  void Settle(const std::string& table) {
    cycle_generation_ = shop_.gate.generation();
    std::vector<Line> lines;
    Money total = 0;
    if (!Resume(table, &lines, &total)) return;
    Suspend(table, table == TableA(t_) ? TableAId(t_) : TableBId(t_), lines);
  }

  bool Transfer() {
    const std::string a = TableA(t_), b = TableB(t_);
    Reply h = Ask({"TABLE" + S + kStore + S + "HOLD" + S + a + S + b});
    if (!h.Ok()) {
      Unexpected(h, "HOLD");
      return false;
    }
    Reply r = Ask({"TABLE" + S + kStore + S + "TRANSFER" + S + a + S + b});
    bool ok = r.Ok();
    if (r.sent == Sent::kLost) {
      SetUncertain(a);
      SetUncertain(b);
    } else if (!ok) {
      Unexpected(r, "TRANSFER");
    } else {
      std::lock_guard l(shop_.ledger.mu);
      TableState& from = shop_.ledger.tables[a];
      TableState& to = shop_.ledger.tables[b];
      if (from.certain && to.certain) {
        to.lines.insert(from.lines.begin(), from.lines.end());
        to.value += from.value;
      } else {
        to.certain = false;
      }
      from.lines.clear();
      from.value = 0;
    }
    Reply u = Ask({"TABLE" + S + kStore + S + "UNHOLD" + S + a + S + b});
    if (!u.Ok()) Unexpected(u, "UNHOLD");
    return ok;
  }

  // The sale on `table` is paid: its lines go, its figures go to the summary, it gets a
  // transaction number and a kitchen docket.
  void Finish(const std::string& table) {
    std::vector<Line> lines;
    Money total = 0;
    if (!Resume(table, &lines, &total)) return;
    Reply c = Ask({"TABLE" + S + kStore + S + "CLEAR" + S + table + S + "0"});
    if (c.sent == Sent::kLost) {
      SetUncertain(table);
      return;
    }
    if (!c.Ok()) {
      Unexpected(c, "CLEAR " + table);
      return;
    }
    {
      std::lock_guard l(shop_.ledger.mu);
      TableState& st = shop_.ledger.tables[table];
      st.certain = true;
      st.lines.clear();
      st.value = 0;
    }
    if (lines.empty()) return;
    // The sale's figures: the department of the terminal, its clerk, the cash drawer.
    Money qty = static_cast<Money>(lines.size()) * 10000;
    Money gst = total / 11;
    Money figures[kFamilies] = {qty, total, gst, 0, total};
    std::vector<std::string> keys = {"1" + Pad(std::to_string(t_ % 6 + 1)),
                                     "5" + Pad(ClerkNumber(t_)), "2" + Pad("1")};
    std::vector<std::string> req = {"TRSUM" + S + kStore + S + "MANY", "DATA"};
    for (const std::string& k : keys) {
      std::string line = k.substr(0, 1) + S + Trim(k.substr(1)) + S;
      for (Money f : figures) line += S + MoneyText(f);
      req.push_back(line);
    }
    req.push_back(S + "DATA");
    Reply m = Ask(req);
    {
      std::lock_guard l(shop_.ledger.mu);
      for (const std::string& k : keys) {
        SectionSums& sums = shop_.ledger.sections[k];
        for (int f = 0; f < kFamilies; ++f) {
          (m.Ok() ? sums.acked : sums.maybe)[f] += figures[f];
        }
      }
    }
    if (!m.Ok()) {
      if (m.sent == Sent::kReplied) shop_.ledger.Error("TRSUM MANY refused: " + m.Text());
    }
    Reply g = Ask({"GLOBAL" + S + "TRANS"});
    if (g.Ok() && g.lines.size() >= 2 && g.lines[0].rfind("NUMBER" + S, 0) == 0) {
      std::lock_guard l(shop_.ledger.mu);
      shop_.ledger.numbers.push_back(std::stoll(g.lines[0].substr(6 + S.size())));
    } else if (g.sent != Sent::kRefused) {
      std::lock_guard l(shop_.ledger.mu);
      ++shop_.ledger.lost_numbers;
      if (g.sent == Sent::kReplied) shop_.ledger.errors.push_back("GLOBAL: " + g.Text());
    }
    if (Chance(0.2)) Ask({"GLOBAL" + S + "PIZZA"});
    Docket(table, lines);
    std::string journal = "JOURNAL" + S + "ADD" + S + "Sale " + table + " " + MoneyText(total) +
                          "#13#10" + std::to_string(lines.size()) + " lines";
    if (Chance(0.1)) journal += S + "\xFF" + "Table " + table + " needs a manager";
    Ask({journal});
  }

  void Docket(const std::string& table, const std::vector<Line>& lines) {
    const std::string printer = PrinterName(static_cast<int>(rng_() % kPrinters));
    Reply q = Ask({"PRINT" + S + "REQUEST" + S + printer});
    if (!q.Ok() || q.lines.size() < 2 || q.lines[0].rfind("PRINT" + S, 0) != 0) {
      Unexpected(q, "PRINT REQUEST");
      return;
    }
    const std::string file = q.lines[0].substr(5 + S.size());
    const std::string tag = "D" + id_ + "-" + std::to_string(++dockets_);
    {
      std::ofstream out(shop_.data + "/Print/" + file, std::ios::binary | std::ios::trunc);
      out << S << "H"
          << "DOCKET " << tag << "\r\n"
          << "TABLE " << table << "\r\n";
      for (const Line& l : lines) out << l.qty << " x " << l.tag << "\r\n";
      if (!out) {
        shop_.ledger.Error("cannot write " + file);
        return;
      }
    }
    Reply p = Ask({"PRINT" + S + "PRINT" + S + file});
    if (p.sent == Sent::kRefused) return;
    if (p.sent == Sent::kReplied && !p.Ok()) {
      Unexpected(p, "PRINT PRINT");
      return;
    }
    std::lock_guard l(shop_.ledger.mu);
    shop_.ledger.jobs[tag].acked = p.Ok();
  }

  void ClerkOn() {
    Reply r = Ask(
        {"CLERK" + S + kStore + S + "ON" + S + ClerkNumber(t_) + S + std::to_string(rng_() % 10)});
    if (!r.Ok()) Unexpected(r, "CLERK ON");
  }

  void Sale() {
    cycle_generation_ = shop_.gate.generation();
    ++sales_;
    const std::string a = TableA(t_);
    std::vector<Line> lines;
    Money total = 0;
    if (!Certain(a)) {
      Settle(a);
      return;
    }
    if (!Certain(TableB(t_))) {
      Settle(TableB(t_));
      return;
    }
    if (!Resume(a, &lines, &total)) return;
    int add = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < add; ++i) {
      lines.push_back(Line{"L" + id_ + "-" + std::to_string(++line_seq_),
                           1 + static_cast<int>(rng_() % 3),
                           10 * (10 + static_cast<int>(rng_() % 90)), Chance(0.3) ? 10 : 0});
    }
    if (!Suspend(a, TableAId(t_), lines)) return;
    if (Chance(0.3)) Transfer();
    if (Chance(0.3)) {
      Finish(TableB(t_));
    } else if (Chance(0.4)) {
      Finish(a);
    }
    if (sales_ % 8 == 0) {
      Ask({"CLERK" + S + kStore + S + "OFF" + S + ClerkNumber(t_)});
      ClerkOn();
    }
    if (sales_ % 5 == 0) Ask({"CLERK" + S + kStore + S + "ALL"});
    if (sales_ % 7 == 0) Ask({"TABLE" + S + kStore + S + "GROUP" + S + "1"});
  }

  static std::string Pad(const std::string& n) {
    return std::string(n.size() < 5 ? 5 - n.size() : 0, ' ') + n;
  }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  Shop& shop_;
  int t_;
  std::mt19937 rng_;
  std::string id_;
  int cycle_generation_ = 0;
  int sales_ = 0, line_seq_ = 0, dockets_ = 0;
};

}  // namespace

Reply Request(Shop& shop, int terminal, const std::string& kind,
              const std::vector<std::string>& lines) {
  for (;;) {
    if (!shop.gate.Enter()) return Reply{};
    {
      std::lock_guard l(shop.flight_mu);
      ++shop.in_flight[kind];
    }
    shop.flight_cv.notify_all();
    Reply r = Ask(shop.gate.port(), TerminalAddress(terminal), lines);
    {
      std::lock_guard l(shop.flight_mu);
      --shop.in_flight[kind];
    }
    shop.gate.Leave();
    {
      std::lock_guard l(shop.ledger.mu);
      if (r.sent == Sent::kReplied) {
        shop.ledger.latency[kind].push_back(static_cast<float>(r.ms));
        return r;
      }
      if (r.sent == Sent::kLost) {
        ++shop.ledger.lost_by_kind[kind];
        return r;
      }
      // Refused while the gate was open: the server is gone without the driver's kill; the
      // driver sees it and starts it again.
      ++shop.ledger.lost_by_kind["(refused) " + kind];
    }
    if (shop.gate.stopped()) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void RunTerminal(Shop& shop, int t) { TerminalSim(shop, t).Run(); }

// The printer's terminal: NEXT, CONTENT, the file removed once printed, STATUS COMPLETE. It
// waits for a "PRINT¦<printer>" notice between polls, and polls at least every 3 s (a printer
// silent for 15 s would have its jobs redirected).
void RunPrinter(Shop& shop, int p, std::atomic<bool>& drained) {
  const std::string name = PrinterName(p);
  const int t = shop.opt.terminals + p;
  int seen = 0;
  while (!drained.load()) {
    Reply next = Request(shop, t, "PRINT NEXT", {"PRINT" + S + "NEXT" + S + name});
    if (!next.Ok() || next.lines.size() < 2) {
      if (shop.gate.stopped()) return;
      continue;
    }
    const std::string job = next.lines[0].substr(5 + S.size());
    if (job.empty()) {
      std::unique_lock l(shop.notice_mu);
      shop.notice_cv.wait_for(l, std::chrono::seconds(3),
                              [&] { return shop.print_notices != seen || drained.load(); });
      seen = shop.print_notices;
      continue;
    }
    Reply content = Request(shop, t, "PRINT CONTENT", {"PRINT" + S + "CONTENT" + S + job});
    if (!content.Ok()) continue;
    std::string tag;
    for (const std::string& l : content.lines) {
      if (l.find("DOCKET ") != std::string::npos) tag = Trim(l.substr(l.find("DOCKET ") + 7));
    }
    // Printed: the file goes before the server hears COMPLETE, so a restart never queues it
    // again.
    if (::unlink((shop.data + "/Print/" + job).c_str()) == 0) {
      std::lock_guard l(shop.ledger.mu);
      ++shop.ledger.jobs[tag].printed;
      if (tag.empty() && shop.ledger.errors.size() < 200) {
        shop.ledger.errors.push_back("printed a job without a docket tag: " + job);
      }
    }
    Request(shop, t, "PRINT STATUS",
            {"PRINT" + S + "STATUS" + S + "COMPLETE" + S + name + S + job});
  }
}

void RunBroadcast(Shop& shop, int t) {
  int generation = 0, bport = 0;
  while (shop.gate.WaitNewGeneration(generation, &bport, &generation)) {
    int fd = Connect(bport, TerminalAddress(t));
    if (fd < 0) continue;
    std::string in;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t eol;
      while ((eol = in.find("\r\n")) != std::string::npos) {
        std::string line = in.substr(0, eol);
        in.erase(0, eol + 2);
        if (line.rfind("PRINT" + S, 0) == 0) {
          std::lock_guard l(shop.notice_mu);
          ++shop.print_notices;
          shop.notice_cv.notify_all();
        } else if (line == "STORE" + S + kStore + S + "PLU_MANY") {
          // The terminal re-reads its items, as it does on this notice.
          ++shop.ledger.plu_notices;
          {
            std::lock_guard l(shop.notice_mu);
            ++shop.plu_notices_by_terminal[static_cast<size_t>(t)];
            shop.notice_cv.notify_all();
          }
          Request(shop, t, "DBF READ",
                  {"DBF" + S + "READ" + S + "PLU__" + kStore, "FIELDS=PLU_NUM" + S + "CAPTION"});
        }
      }
    }
    ::close(fd);
    if (shop.gate.stopped()) return;
  }
}

}  // namespace kelvane::shopday
