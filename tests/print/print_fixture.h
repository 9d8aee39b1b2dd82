#pragma once
// A data folder with a printers table and a request server with the PRINT service, for the print
// spool tests. The spool runs on a clock the test moves; requests go through the real
// dispatcher on loopback ports.
//
// Printers (PRNTPORT.DBF, in this order):
//   KP1   "Kitchen"  PORTID 001002  REDIR KP2   } redirected to each other
//   KP2   "Bar"      PORTID 001003  REDIR KP1   }
//   SLIP  "Docket"   PORTID 002001  REDIR KP1   an "S" printer, redirected along KP1 to KP2

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbf/dbfbuilder.h"
#include "dbf/tabledataset.h"
#include "print/srvprinter.h"
#include "server/srvmain.h"
#include "server/status_log.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/terminal.h"

namespace kelvane {

inline const std::string S = "\xA6";
inline const std::string OK = "OK";  // a "STAT¦OK¦<ms>" line, as Ask gives it

struct PrinterRow {
  std::string filename, description, port_id, redir;
};

// PRNTPORT.DBF with its 13 fields and the given printers.
inline void WritePrinters(const std::string& data_path, const std::vector<PrinterRow>& rows) {
  DbfBuilder::Create(data_path + "/PRNTPORT.DBF", DbfKind::Clipper,
                     {{"FILENAME", 'C', 8, 0},
                      {"PORTTYPE", 'C', 1, 0},
                      {"PORTNAME", 'C', 32, 0},
                      {"PORTDESC", 'C', 40, 0},
                      {"PORTPATH", 'C', 80, 0},
                      {"PORTSTATUS", 'C', 1, 0},
                      {"PORTPAR1", 'C', 15, 0},
                      {"PORTPAR2", 'C', 10, 0},
                      {"PORTID", 'C', 10, 0},
                      {"REDIR", 'C', 8, 0},
                      {"PORTPAR3", 'C', 10, 0},
                      {"MAXCASH", 'N', 9, 2},
                      {"CASH", 'N', 9, 2}});
  TableDataSet ds;
  ds.SetDatabaseName(data_path);
  ds.SetTableName("PRNTPORT.DBF");
  ds.Open();
  for (const PrinterRow& row : rows) {
    ds.Append();
    ds.FieldByName("FILENAME").SetAsString(row.filename);
    ds.FieldByName("PORTDESC").SetAsString(row.description);
    ds.FieldByName("PORTID").SetAsString(row.port_id);
    ds.FieldByName("REDIR").SetAsString(row.redir);
    ds.Post();
  }
  ds.Close();
}

inline const std::vector<PrinterRow> kShopPrinters = {
    {"KP1", "Kitchen", "001002", "KP2"},
    {"KP2", "Bar", "001003", "KP1"},
    {"SLIP", "Docket", "002001", "KP1"},
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class PrintServerTest : public ::testing::Test {
 protected:
  using TimePoint = std::chrono::system_clock::time_point;

  void SetUp() override {
    ::mkdir(print_dir_.c_str(), 0775);
    WritePrinters(data_.path(), kShopPrinters);
    StatusLog::Instance().SetDataPath(data_.path());
    InstallStatusNetLog();
    loop_thread_ = std::thread([this] { loop_.Run(); });
    TfSrvMainSettings settings;
    settings.request_port = 0;
    settings.broadcast_port = 0;
    settings.resolve_client_ip = false;
    main_ = std::make_unique<TfSrvMain>(loop_, config_, settings);
    StartSpool();
    main_->RegisterService("PRINT", [this](TRxTx& rx) { printer_->Net_Print(rx); });
    main_->GoOnline();
  }
  void TearDown() override {
    main_->BeginShutdown();
    main_->GoOffline();
    loop_.Quit();
    loop_thread_.join();
    main_.reset();
    printer_.reset();
    StatusLog::Instance().Close();
    StatusLog::Instance().SetDataPath("");
  }

  // The print-job window made anew, as at a start of the server.
  void StartSpool() {
    printer_.reset();
    TPrintSpool::Options options;
    options.data_path = data_.path();
    options.broadcast = [this](std::string_view text) {
      {
        std::lock_guard lock(broadcast_mu_);
        broadcasts_.emplace_back(text);
      }
      main_->Broadcast(text);
    };
    options.clock = [this] { return Now(); };
    options.monotonic_clock = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::hours(1)) +
             std::chrono::milliseconds(elapsed_ms_.load());
    };
    printer_ = std::make_unique<TfSrvPrinter>(loop_, std::move(options));
  }

  // The spool's clock: the moment the test began (whole seconds), plus what the test let pass.
  // It stays close to the real time, which stamps the files the test writes.
  TimePoint Now() const {
    return base_ + std::chrono::milliseconds(elapsed_ms_.load() + wall_step_ms_.load());
  }
  void Pass(std::chrono::milliseconds ms) { elapsed_ms_ += ms.count(); }
  // The wall clock is set (by the operator, or a time service): only the spool's wall clock
  // moves, its monotonic one goes on.
  void StepWallClock(std::chrono::milliseconds ms) { wall_step_ms_ += ms.count(); }
  // "hh:nn:ss" of the test's start plus `seconds`.
  std::string Hms(int seconds) const {
    return FormatClockTime(base_ + std::chrono::seconds(seconds));
  }
  // The day's job log: "yyyymmdd.plg".
  std::string DayLog() const {
    const std::time_t t = std::chrono::system_clock::to_time_t(base_);
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[16];
    std::strftime(name, sizeof name, "%Y%m%d.plg", &tm);
    return name;
  }

  // The reply lines of one request (the block envelope taken off), "STAT¦OK¦<ms>" as "OK".
  std::vector<std::string> Ask(const std::string& request) {
    Terminal t(main_->RequestPort());
    EXPECT_TRUE(t.connected());
    t.Send(request + "\r\n");
    std::string reply = t.ReadAll();
    if (reply.rfind("B" + S, 0) == 0) reply.erase(0, reply.find("\r\n") + 2);
    std::vector<std::string> lines;
    for (size_t pos = 0, end; (end = reply.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
      std::string line = reply.substr(pos, end - pos);
      if (line.rfind("STAT" + S + "OK" + S, 0) == 0) line = OK;
      lines.push_back(line);
    }
    return lines;
  }
  // A request of the PRINT service from its fields after "PRINT".
  std::vector<std::string> Print(const std::vector<std::string>& fields) {
    std::string line = "PRINT";
    for (const std::string& f : fields) line += S + f;
    return Ask(line);
  }

  // A preparation file from REQUEST, filled with `data` by the terminal, then submitted.
  std::string SubmitJob(const std::string& printer, const std::string& data) {
    std::vector<std::string> got = Print({"REQUEST", printer});
    EXPECT_EQ(got.size(), 2u);
    if (got.size() != 2) return {};
    const std::string file = got[0].substr(6);
    WriteBytes(print_dir_ + "/" + file, "\xA6H" + data);
    EXPECT_EQ(Print({"PRINT", file}), std::vector<std::string>{OK});
    return file;
  }

  // The printer's line of STATUS GET.
  std::string StatusOf(const std::string& printer) {
    for (const std::string& line : Print({"STATUS", "GET"})) {
      if (line.rfind(printer + S, 0) == 0) return line;
    }
    return {};
  }
  // The job a NEXT from `printer` answers ("" for none).
  std::string NextFor(const std::string& printer) {
    std::vector<std::string> got = Print({"NEXT", printer});
    EXPECT_EQ(got.size(), 2u);
    return got.empty() ? std::string() : got[0].substr(6);
  }

  std::vector<std::string> Broadcasts() {
    std::lock_guard lock(broadcast_mu_);
    return broadcasts_;
  }
  std::string Log() { return ReadFileText(StatusLog::Instance().FileName()); }
  // The source under which the status log holds the message `text` ("<none>" without it). The
  // log starts with the empty source.
  std::string SourceOf(const std::string& text) {
    const std::string log = Log();
    std::string source;
    for (size_t pos = 0, end; (end = log.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
      const std::string line = log.substr(pos, end - pos);
      const bool date = line.size() == 10 && line[2] == '/' && line[5] == '/';
      const bool time = line.size() == 8 && line[2] == ':' && line[5] == ':';
      if (line.rfind("  ", 0) == 0 && line.size() > 6) {
        if (line.substr(6) == text) return source;
      } else if (!date && !time) {
        source = line;
      }
    }
    return "<none>";
  }
  TPrintSpool& Spool() { return printer_->Spool(); }

  TempDir data_;
  const std::string print_dir_ = data_ / "Print";
  tConfig config_{data_.path() + "/ServerConfig.ini"};
  EventLoop loop_;
  std::thread loop_thread_;
  std::unique_ptr<TfSrvMain> main_;
  std::unique_ptr<TfSrvPrinter> printer_;
  const TimePoint base_ =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::atomic<int64_t> elapsed_ms_{0};
  std::atomic<int64_t> wall_step_ms_{0};
  std::mutex broadcast_mu_;
  std::vector<std::string> broadcasts_;
};

}  // namespace kelvane
