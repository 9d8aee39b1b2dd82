#include "shell/maintenance.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <tuple>

#include "data/srvdm.h"
#include "dbf/serverlock.h"
#include "dbf/tabledataset.h"
#include "server/crash_report.h"
#include "server/debug_config.h"
#include "server/net/rxtx.h"
#include "server/srvmain.h"
#include "server/status_log.h"
#include "shell/reindex_all.h"

namespace kelvane {

namespace {

constexpr int64_t kMsPerDay = 24LL * 60 * 60 * 1000;

int64_t MsOfDay(const DateTime& t) {
  return ((t.hour * 60LL + t.minute) * 60 + t.second) * 1000 + t.millisecond;
}

bool LaterDay(const DateTime& now, const CalendarDate& last) {
  return std::tie(now.year, now.month, now.day) > std::tie(last.year, last.month, last.day);
}

}  // namespace

void LogOperatorMessage(const std::string& message, const std::string& title) {
  WriteStatus("VCL", title + ": " + message);
  std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
}

bool BackupDue(const DateTime& now, int backup_minute, const std::optional<CalendarDate>& last) {
  if (last && !LaterDay(now, *last)) return false;
  const int64_t start = backup_minute * 60LL * 1000, ms = MsOfDay(now);
  return ms > start && ms < start + 60LL * 60 * 1000;
}

std::chrono::milliseconds UntilBackupCheck(const DateTime& now, int backup_minute,
                                           const std::optional<CalendarDate>& last) {
  if (BackupDue(now, backup_minute, last)) return std::chrono::milliseconds(1000);
  const int64_t target = backup_minute * 60LL * 1000 + 1000, ms = MsOfDay(now);
  int64_t wait = ms < target ? target - ms : kMsPerDay - ms + target;
  const int64_t longest =
      std::chrono::duration_cast<std::chrono::milliseconds>(maintenance::kLongestCheckPause)
          .count();
  return std::chrono::milliseconds(std::clamp<int64_t>(wait, 1000, longest));
}

TDailyBackup::TDailyBackup(EventLoop& loop, tConfig& config, std::string data_path, Hooks hooks)
    : loop_(loop),
      config_(config),
      data_path_(std::move(data_path)),
      hooks_(std::move(hooks)),
      self_(std::make_shared<TDailyBackup*>(this)) {}

TDailyBackup::~TDailyBackup() {
  self_.reset();
  if (timer_ != 0) loop_.CancelTimer(timer_);
  cancel_ = true;
  if (thread_.joinable()) thread_.join();
}

void TDailyBackup::Start() { Arm(); }

void TDailyBackup::Arm() {
  DateTime now = hooks_.clock ? hooks_.clock() : Now();
  timer_ = loop_.AddTimer(
      UntilBackupCheck(now, config_.BackupMinuteOfDay(), last_),
      [this] {
        Check();
        Arm();
      },
      false);
}

bool TDailyBackup::Check() {
  const DateTime now = hooks_.clock ? hooks_.clock() : Now();
  if (running_ || !BackupDue(now, config_.BackupMinuteOfDay(), last_)) return false;
  last_ = CalendarDate{now.year, now.month, now.day};
  if (thread_.joinable()) thread_.join();  // yesterday's, finished

  BackupRequest request;
  request.data_path = data_path_;
  request.backup_path = config_.BackupFolder(data_path_);
  request.today = now;
  request.on_file = [this](const std::string& name) {
    std::lock_guard lock(progress_mu_);
    progress_.status = name;
  };
  request.on_progress = [this](int percent) {
    std::lock_guard lock(progress_mu_);
    progress_.percent = percent;
  };
  request.cancelled = [this] { return cancel_.load(); };
  {
    std::lock_guard lock(progress_mu_);
    progress_ = Progress{true, std::string(backup::kSplashTitle), "", 0};
  }
  running_ = true;
  auto run = hooks_.run ? hooks_.run : RunBackup;
  thread_ = std::thread([this, request = std::move(request), run = std::move(run),
                         self = std::weak_ptr<TDailyBackup*>(self_)] {
    SetCurrentThreadName("Backup");
    BackupResult result = run(request);
    loop_.Post([self, result = std::move(result)] {
      if (auto backup = self.lock()) (**backup).Finished(result);
    });
  });
  return true;
}

void TDailyBackup::Finished(const BackupResult& result) {
  {
    std::lock_guard lock(progress_mu_);
    progress_.visible = false;  // the splash this backup showed closes
  }
  running_ = false;
  if (result.ok) {
    WriteStatus("VCL", "Backup written: " + result.archive);
    return;
  }
  // The failure is in the status log already (RunBackup); the operator sees it too.
  const OperatorMessage& box = hooks_.message_box ? hooks_.message_box : LogOperatorMessage;
  box(result.error, std::string(maintenance::kBackupErrorTitle));
}

TDailyBackup::Progress TDailyBackup::CurrentProgress() const {
  std::lock_guard lock(progress_mu_);
  return progress_;
}

std::string MenuReindex(TfSrvMain& window, TSrvDM& dm, const OperatorMessage& message_box,
                        TDStore* stores, TDStock* stock) {
  window.ClearActivity();
  std::string error;
  error = ReindexAll(window, dm, stores, nullptr, stock);
  if (error.empty()) {
    message_box(std::string(maintenance::kReindexDone), std::string(maintenance::kReindexTitle));
  } else {
    message_box(error, std::string(maintenance::kReindexFailedTitle));
  }
  return error;
}

std::optional<int> IndustrySuspendId(int64_t code) {
  switch (code) {
    case 0:
      return 9998;
    case 1:
      return 0;
    case 2:
      return 9999;
    case 3:
      return 0;
    default:
      return std::nullopt;
  }
}

bool ResetSuspendedSales(const std::string& data_path, const OperatorMessage& message_box) {
  using namespace maintenance;
  try {
    int64_t code = 0;
    bool found = false;
    {
      TableDataSet settings;
      settings.SetDatabaseName(data_path);
      settings.SetTableName(kSettingsTable);
      settings.SetLockProtocol(LockProtocol::Default);
      settings.SetReadOnly(true);
      settings.Open();
      TRxTx::SendProgress(nullptr, kLoadingIndustry);
      for (settings.First(); !settings.Eof(); settings.Next()) {
        if (settings.FieldByName("SECTION").AsString() == kIndustrySection) {
          code = settings.FieldByName("VALUE").AsInteger();
          found = true;
          break;
        }
      }
    }
    if (!found) {
      message_box(std::string(kNoIndustry), std::string(kSorryTitle));
      return false;
    }
    std::optional<int> id = IndustrySuspendId(code);
    if (!id) {
      message_box(std::string(kUnknownIndustry) + std::to_string(code), std::string(kSorryTitle));
      return false;
    }
    TRxTx::SendProgress(nullptr, std::to_string(code) + " - " + std::to_string(*id));

    TableDataSet suspend;
    suspend.SetDatabaseName(data_path);
    suspend.SetTableName(kSuspendTable);
    suspend.SetLockProtocol(LockProtocol::Default);
    suspend.Open();
    for (suspend.First(); !suspend.Eof(); suspend.Next()) {
      TRxTx::SendProgress(nullptr,
                          std::string(kUpdatingSale) + suspend.FieldByName("NAME").AsString());
      ServerLock(suspend);
      suspend.Edit();
      suspend.FieldByName("ID").SetAsInteger(*id);
      suspend.Post();
      suspend.UnlockTable();
    }
    suspend.Close();
    TRxTx::SendProgress(nullptr, kDone);
    return true;
  } catch (const std::exception& e) {
    message_box(e.what(), std::string(kErrorTitle));
    return false;
  }
}

}  // namespace kelvane
