#pragma once
// TServerIni: the server's own settings, the INI file data path + "Server.Ini". Settings are
// read where they are used, each time; every write goes to the file at once. Booleans are stored
// as 1 or 0.
//
// Unwatched, every read looks at the file (one stat) and a change on disk takes effect at the
// next read. Watched (Watch, the running server), reads come from a snapshot that the event loop
// renews when the folder's change notices say the file was written, replaced, made or removed,
// and that every write through this object renews at once: a read then makes no system call and
// takes no lock that other readers take (the request workers read VerboseLogging per request),
// but for the one short lock with which each thread copies a renewed snapshot.
//
// Numbered settings select section, key and default from a fixed table (number 8 is unused):
//    0 UI/BeepInJournal 0      1 UI/JournalWidth 320     2 UI/ResolveClientIP 1
//    3 UI/SaveJournals 1       4 UI/JournalSavePeriod 1  5 UI/ClerkWav ""
//    6 DB/LocalUpdates ""      7 DB/CountdownContinue "" 9 Net/DisableJournals 0
//   10 Debug/VerboseLogging 0
// Settings of the Linux server itself (section, key, default): the network settings of
// NetSettings below, and DB/OemCodePage 850.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/inifile.h"

namespace kelvane {

class EventLoop;

enum ServerSetting : int {
  kBeepInJournal = 0,
  kJournalWidth = 1,
  kResolveClientIP = 2,
  kSaveJournals = 3,
  kJournalSavePeriod = 4,
  kClerkWav = 5,
  kLocalUpdates = 6,
  kCountdownContinue = 7,
  kDisableJournals = 9,
  kVerboseLogging = 10,
};

class TServerIni {
 public:
  explicit TServerIni(std::string file_name);
  ~TServerIni();  // ends the watch
  TServerIni(const TServerIni&) = delete;
  TServerIni& operator=(const TServerIni&) = delete;

  const std::string& FileName() const { return file_name_; }

  // Reads come from the snapshot from here on, renewed on the loop thread at each change notice
  // of the file's folder. False when the folder gives no change notices (reads then stay
  // unwatched). REQUIRES: the loop outlives the watch (Unwatch, or destruction, before the loop
  // goes); called on the loop thread or before the loop runs.
  bool Watch(EventLoop& loop);
  void Unwatch();
  bool Watched() const { return watched_.load(std::memory_order_acquire); }
  // Called on the loop thread after a change notice renewed the snapshot (tests wait on it).
  void SetReloadHook(std::function<void()> hook);

  // Numbered settings; an unknown number reads as false / 0 / "" and is never written.
  bool ReadBoolSetting(int number);
  int64_t ReadIntSetting(int number);
  std::string ReadTextSetting(int number);
  void WriteBoolSetting(int number, bool value);
  void WriteIntSetting(int number, int64_t value);
  void WriteTextSetting(int number, std::string_view value);

  // The journal keywords: UI/JournalKeywords with every "CR/LF" read as a line break.
  std::vector<std::string> Keywords();
  // Every line followed by a line break, each line break stored as "CR/LF".
  void SetKeywords(const std::vector<std::string>& lines);

  // Plain INI operations for the named settings.
  bool ReadBool(std::string_view section, std::string_view key, bool def);
  int64_t ReadInteger(std::string_view section, std::string_view key, int64_t def);
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  void WriteInteger(std::string_view section, std::string_view key, int64_t value);
  void WriteString(std::string_view section, std::string_view key, std::string_view value);

 private:
  void RefreshLocked();  // reload when the file changed on disk
  void SaveLocked();
  void PublishLocked();    // a new snapshot of ini_
  void ReloadLocked();     // while watched: the file watched anew, read and published
  void OnFolderNotices();  // loop thread
  // The snapshot as this thread last took it, taken anew when another was published since.
  const IniFile& Snapshot();
  // Runs read(ini) on the snapshot while watched, else under the lock after a look at the file.
  template <class F>
  auto Read(F&& read);

  std::string file_name_;
  const uint64_t id_;  // tells instances apart in the readers' thread-local snapshot
  std::mutex mu_;      // ini_, the file state below, snapshot_; readers only while unwatched
  IniFile ini_;
  std::shared_ptr<const IniFile> snapshot_;  // a copy of ini_, renewed while watched
  std::atomic<uint64_t> version_{0};         // counts the snapshots published
  std::atomic<bool> watched_{false};
  EventLoop* loop_ = nullptr;  // while watched
  int notify_fd_ = -1;         // inotify descriptor of the file's folder, while watched
  int file_watch_ = -1;        // its watch of the file itself (-1: none, the file is missing)
  std::function<void()> reload_hook_;
  timespec loaded_mtime_{};
  off_t loaded_size_ = -1;
  std::string resolved_;   // where the file was found last ("" while missing)
  bool searched_ = false;  // a search found it missing while the folder had this time:
  timespec searched_dir_mtime_{};
};

// The network settings, section "Net" (key, default, range):
//   RequestPort 7525 (0..65535, 0: any free port), BroadcastPort 7524 (0..65535),
//   RequestTimeoutMs 2000 (100..600000), SendTimeoutMs 10000 (100..600000),
//   MaxWorkers 512 (1..4096), MaxBroadcastClients 512 (1..4096),
//   MaxRequestBytes 67108864 (4096..1073741824), MaxBroadcastQueueBytes 1048576
//   (65536..268435456).
struct NetSettings {
  int request_port = 7525;
  int broadcast_port = 7524;
  int request_timeout_ms = 2000;
  int send_timeout_ms = 10000;
  int max_workers = 512;
  int max_broadcast_clients = 512;
  int64_t max_request_bytes = 64LL << 20;
  int64_t max_broadcast_queue_bytes = 1LL << 20;
};
// Reads the network settings. A value outside its range is replaced by the nearest bound, and
// `report` gets a line naming the setting, the value found and the value used.
NetSettings ReadNetSettings(TServerIni& ini, const std::function<void(const std::string&)>& report);

// The pre-load list data path + "PreLoad.txt" (name case ignored): one store number per line.
std::vector<std::string> ReadPreloadList(const std::string& data_path);
bool WritePreloadList(const std::string& data_path, const std::vector<std::string>& stores);

}  // namespace kelvane
