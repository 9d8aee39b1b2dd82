// The print spool in the running server: 32 terminals submit jobs to 4 printers while the 4
// printers' terminals fetch, print and complete them, with the new-files poller running beside
// them. Every job is printed exactly once, the counts end at 0 and no job file is left behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbf/tabledataset.h"
#include "support/child.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/terminal.h"
#include "support/test_server.h"

namespace kelvane {
namespace {

const std::string S = "\xA6";
constexpr int kSubmitters = 32;
constexpr int kJobsEach = 8;
constexpr int kPrinters = 4;

std::string PrinterName(int i) { return "P" + std::to_string(i + 1); }

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class PrintSpoolServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Child create = Spawn(
        {KELVANE_SERVER_BIN, "--create", "--data", data_.path(), "--config-dir", config_.path()});
    ReadLines(create.out, 1000);
    ::close(create.out);
    ASSERT_EQ(0, Wait(create.pid));
    // The printers, in the table the new data folder has.
    TableDataSet ds;
    ds.SetDatabaseName(data_.path());
    ds.SetTableName("PRNTPORT.DBF");
    ds.Open();
    for (int i = 0; i < kPrinters; ++i) {
      ds.Append();
      ds.FieldByName("FILENAME").SetAsString(PrinterName(i));
      ds.FieldByName("PORTDESC").SetAsString("Printer " + std::to_string(i + 1));
      ds.FieldByName("PORTID").SetAsString("00100" + std::to_string(i + 1));
      ds.Post();
    }
    ds.Close();

    srv_ = Spawn(TestServerArgs(
        {KELVANE_SERVER_BIN, "--data", data_.path(), "--config-dir", config_.path()}));
    std::string banner = ReadLines(srv_.out, 1);
    port_ = std::atoi(NumberAfter(banner, "request port ").c_str());
    broadcast_port_ = std::atoi(NumberAfter(banner, "broadcast port ").c_str());
    ASSERT_GT(port_, 0) << banner;
  }
  void TearDown() override {
    if (srv_.pid > 0) {
      ::kill(srv_.pid, SIGTERM);
      EXPECT_EQ(0, Wait(srv_.pid));
      ::close(srv_.out);
    }
  }
  // The reply's lines (block envelope taken off).
  std::vector<std::string> Ask(const std::string& line) {
    Terminal t(port_);
    if (!t.connected()) return {};
    t.Send(line + "\r\n");
    std::string reply = t.ReadAll(60000ms);
    if (reply.rfind("B" + S, 0) == 0) reply.erase(0, reply.find("\r\n") + 2);
    std::vector<std::string> lines;
    for (size_t pos = 0, end; (end = reply.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
      lines.push_back(reply.substr(pos, end - pos));
    }
    return lines;
  }
  static bool Ok(const std::vector<std::string>& reply) {
    return !reply.empty() && reply.back().rfind("STAT" + S + "OK" + S, 0) == 0;
  }

  TempDir data_, config_;
  Child srv_;
  int port_ = 0, broadcast_port_ = 0;
};

TEST_F(PrintSpoolServer, EveryJobIsPrintedOnceByItsPrinter) {
  namespace fs = std::filesystem;
  const std::string print_dir = data_ / "Print";
  std::atomic<int> submitted{0}, printed{0}, errors{0};
  constexpr int kTotal = kSubmitters * kJobsEach + 1;  // and one job made by hand

  std::vector<std::vector<std::string>> done(kPrinters);  // per printer: the jobs' texts
  std::vector<std::thread> threads;
  for (int p = 0; p < kPrinters; ++p) {
    threads.emplace_back([&, p] {
      const std::string name = PrinterName(p);
      // The printer's terminal listens for "PRINT¦<printer>" notices between polls, as the
      // terminals do, rather than polling without pause.
      Terminal notices(broadcast_port_);
      while (printed.load() < kTotal && errors.load() == 0) {
        std::vector<std::string> next = Ask("PRINT" + S + "NEXT" + S + name);
        if (!Ok(next) || next.size() != 2) {
          ++errors;
          break;
        }
        const std::string job = next[0].substr(6);
        if (job.empty()) {
          if (notices.Readable(std::chrono::steady_clock::now() + 200ms)) {
            notices.ReadBytes(1 << 16, 1ms);  // what has come; the next NEXT looks
          }
          continue;
        }
        std::vector<std::string> content = Ask("PRINT" + S + "CONTENT" + S + job);
        if (!Ok(content) || content.size() != 6 || job.rfind(name + ".", 0) != 0) {
          ++errors;
          break;
        }
        done[static_cast<size_t>(p)].push_back(content[2]);
        if (!Ok(Ask("PRINT" + S + "STATUS" + S + "PRINTING" + S + name + S + job)) ||
            !Ok(Ask("PRINT" + S + "STATUS" + S + "COMPLETE" + S + name + S + job))) {
          ++errors;
          break;
        }
        fs::remove(print_dir + "/" + job);  // the printer's terminal removes what it printed
        ++printed;
      }
    });
  }
  for (int t = 0; t < kSubmitters; ++t) {
    threads.emplace_back([&, t] {
      const std::string printer = PrinterName(t % kPrinters);
      for (int k = 0; k < kJobsEach; ++k) {
        std::vector<std::string> got = Ask("PRINT" + S + "REQUEST" + S + printer);
        if (!Ok(got) || got.size() != 2) {
          ++errors;
          return;
        }
        const std::string file = got[0].substr(6);
        WriteFile(print_dir + "/" + file,
                  "\xA6H\r\njob " + std::to_string(t) + "-" + std::to_string(k) + "\r\nend\r\n");
        if (!Ok(Ask("PRINT" + S + "PRINT" + S + file))) {
          ++errors;
          return;
        }
        ++submitted;
      }
    });
  }
  // A job file put into the print folder without PRINT: the poller queues it.
  WriteFile(print_dir + "/P2.0AB", "\xA6H\r\njob by hand\r\nend\r\n");
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(0, errors.load());
  EXPECT_EQ(kTotal - 1, submitted.load());

  std::multiset<std::string> all;
  for (int p = 0; p < kPrinters; ++p) {
    for (const std::string& text : done[static_cast<size_t>(p)]) {
      // Terminal t's jobs went to printer t % 4.
      if (text != "job by hand") {
        EXPECT_EQ(p, std::stoi(text.substr(4)) % kPrinters) << text;
      } else {
        EXPECT_EQ(1, p);
      }
      all.insert(text);
    }
  }
  std::multiset<std::string> expected{"job by hand"};
  for (int t = 0; t < kSubmitters; ++t) {
    for (int k = 0; k < kJobsEach; ++k) {
      expected.insert("job " + std::to_string(t) + "-" + std::to_string(k));
    }
  }
  EXPECT_EQ(all, expected);

  // Every count back at 0 (a job taken up by the poller between its COMPLETE and the removal of
  // its file is dropped by the next round), and nothing left in the print folder but the log.
  EXPECT_TRUE(WaitFor(
      [&] {
        std::vector<std::string> status = Ask("PRINT" + S + "STATUS" + S + "GET");
        if (status.size() != kPrinters + 3) return false;
        for (int p = 0; p < kPrinters; ++p) {
          const std::string& line = status[static_cast<size_t>(p) + 1];
          if (line.substr(line.rfind(S)) != S + "0") return false;
        }
        return true;
      },
      15000ms));
  std::vector<std::string> left;
  std::string names;
  for (const auto& e : fs::directory_iterator(print_dir)) {
    left.push_back(e.path().filename().string());
    names += left.back() + " ";
  }
  ASSERT_EQ(left.size(), 1u) << names;
  // The day's log holds every submitted job once, one separator between each two.
  const std::string log = ReadFileText(print_dir + "/" + left[0]);
  size_t separators = 0;
  for (size_t pos = 0; (pos = log.find("-> E * O * F <-\r\n", pos)) != std::string::npos; ++pos) {
    ++separators;
  }
  EXPECT_EQ(static_cast<size_t>(kTotal - 2), separators);
}

}  // namespace
}  // namespace kelvane
