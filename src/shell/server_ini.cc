#include "shell/server_ini.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/event_loop.h"
#include "platform/filenames.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"

namespace kelvane {

namespace {

struct Numbered {
  int number;
  const char* section;
  const char* key;
  const char* def;
};

constexpr Numbered kNumbered[] = {
    {0, "UI", "BeepInJournal", "0"},     {1, "UI", "JournalWidth", "320"},
    {2, "UI", "ResolveClientIP", "1"},   {3, "UI", "SaveJournals", "1"},
    {4, "UI", "JournalSavePeriod", "1"}, {5, "UI", "ClerkWav", ""},
    {6, "DB", "LocalUpdates", ""},       {7, "DB", "CountdownContinue", ""},
    {9, "Net", "DisableJournals", "0"},  {10, "Debug", "VerboseLogging", "0"},
};

const Numbered* FindNumbered(int number) {
  for (const Numbered& n : kNumbered) {
    if (n.number == number) return &n;
  }
  return nullptr;
}

std::atomic<uint64_t> next_instance_id{1};

// Each thread's copy of the snapshot it read last (one instance at a time; a thread that reads
// two instances in turn takes the snapshot anew at each change of instance).
struct SnapshotCopy {
  uint64_t owner = 0;    // TServerIni::id_
  uint64_t version = 0;  // of that instance's snapshots
  std::shared_ptr<const IniFile> ini;
};
thread_local SnapshotCopy snapshot_copy;

}  // namespace

TServerIni::TServerIni(std::string file_name)
    : file_name_(std::move(file_name)), id_(next_instance_id.fetch_add(1)) {
  std::lock_guard lock(mu_);
  RefreshLocked();
}

TServerIni::~TServerIni() { Unwatch(); }

bool TServerIni::Watch(EventLoop& loop) {
  Unwatch();
  std::string folder = DirName(ResolvePath(file_name_));
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  // The folder tells when a file of the name is made, removed, or renamed there or away (editors
  // and our own saves replace the file through a rename); the file itself, when it was written
  // in place. The folder is not asked about writes: the tables beside the file are written all
  // the time (GLOBAL per request), and each write would wake the loop.
  if (::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE) <
      0) {
    ::close(fd);
    return false;
  }
  {
    std::lock_guard lock(mu_);
    loop_ = &loop;
    notify_fd_ = fd;
    ReloadLocked();  // a change before the watch began is in this first snapshot
    watched_.store(true, std::memory_order_release);
  }
  loop.WatchFd(fd, [this] { OnFolderNotices(); });
  return true;
}

void TServerIni::ReloadLocked() {
  // The file's own watch first, then the read: a write after the read gives a notice.
  const std::string path = ResolvePath(file_name_);
  file_watch_ = ::inotify_add_watch(notify_fd_, path.c_str(), IN_CLOSE_WRITE);  // -1: missing
  loaded_size_ = -2;  // read again even when size and time look unchanged
  searched_ = false;
  RefreshLocked();
  PublishLocked();
}

void TServerIni::Unwatch() {
  EventLoop* loop;
  int fd;
  {
    std::lock_guard lock(mu_);
    if (notify_fd_ < 0) return;
    watched_.store(false, std::memory_order_release);
    loop = loop_;
    fd = notify_fd_;
    loop_ = nullptr;
    notify_fd_ = -1;
    file_watch_ = -1;
  }
  loop->UnwatchFd(fd);
  ::close(fd);
}

void TServerIni::SetReloadHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  reload_hook_ = std::move(hook);
}

void TServerIni::OnFolderNotices() {
  const std::string name = BaseName(file_name_);
  bool ours = false;
  int fd, file_watch;
  {
    std::lock_guard lock(mu_);
    fd = notify_fd_;
    file_watch = file_watch_;
  }
  if (fd < 0) return;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) ours = true;
      if (ev->wd == file_watch && (ev->mask & IN_CLOSE_WRITE) != 0) ours = true;
      if (ev->len > 0 && SameText(ev->name, name)) ours = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  if (!ours) return;
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (!watched_.load(std::memory_order_relaxed)) return;
    ReloadLocked();
    hook = reload_hook_;
  }
  if (hook) hook();
}

void TServerIni::PublishLocked() {
  snapshot_ = std::make_shared<const IniFile>(ini_);
  version_.fetch_add(1, std::memory_order_release);
}

const IniFile& TServerIni::Snapshot() {
  SnapshotCopy& copy = snapshot_copy;
  const uint64_t version = version_.load(std::memory_order_acquire);
  if (copy.owner != id_ || copy.version != version || copy.ini == nullptr) {
    std::lock_guard lock(mu_);
    copy.ini = snapshot_;
    copy.version = version_.load(std::memory_order_relaxed);
    copy.owner = id_;
  }
  return *copy.ini;
}

template <class F>
auto TServerIni::Read(F&& read) {
  if (watched_.load(std::memory_order_acquire)) return read(Snapshot());
  std::lock_guard lock(mu_);
  RefreshLocked();
  return read(std::as_const(ini_));
}

void TServerIni::RefreshLocked() {
  // Unwatched, settings are read where they are used, so the common cases cost one stat: the
  // file where it was found last, or, while it is missing, the folder unchanged since the last
  // search (a file made, renamed or removed in it changes the folder's time).
  struct stat st;
  bool found = !resolved_.empty() && ::stat(resolved_.c_str(), &st) == 0;
  if (!found) {
    struct stat dir;
    bool have_dir = ::stat(DirName(file_name_).c_str(), &dir) == 0;
    if (have_dir && searched_ && dir.st_mtim.tv_sec == searched_dir_mtime_.tv_sec &&
        dir.st_mtim.tv_nsec == searched_dir_mtime_.tv_nsec && resolved_.empty()) {
      return;  // still missing
    }
    searched_ = have_dir;
    if (have_dir) searched_dir_mtime_ = dir.st_mtim;
    std::string path = ResolvePath(file_name_);
    if (::stat(path.c_str(), &st) != 0) {
      resolved_.clear();
      if (loaded_size_ != -1) ini_ = IniFile();
      loaded_size_ = -1;
      return;
    }
    resolved_ = path;
  }
  if (st.st_size == loaded_size_ && st.st_mtim.tv_sec == loaded_mtime_.tv_sec &&
      st.st_mtim.tv_nsec == loaded_mtime_.tv_nsec) {
    return;
  }
  ini_.Load(resolved_);
  loaded_size_ = st.st_size;
  loaded_mtime_ = st.st_mtim;
}

void TServerIni::SaveLocked() {
  std::string path = ResolvePath(file_name_);
  if (ini_.Save(path)) {
    resolved_ = path;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      loaded_size_ = st.st_size;
      loaded_mtime_ = st.st_mtim;
    }
  }
}

bool TServerIni::ReadBoolSetting(int number) {
  const Numbered* n = FindNumbered(number);
  if (n == nullptr) return false;
  return ReadInteger(n->section, n->key, std::string_view(n->def) == "1") != 0;
}

int64_t TServerIni::ReadIntSetting(int number) {
  const Numbered* n = FindNumbered(number);
  if (n == nullptr) return 0;
  return ReadInteger(n->section, n->key, TryParseInt(n->def).value_or(0));
}

std::string TServerIni::ReadTextSetting(int number) {
  const Numbered* n = FindNumbered(number);
  if (n == nullptr) return {};
  return ReadString(n->section, n->key, n->def);
}

void TServerIni::WriteBoolSetting(int number, bool value) {
  if (const Numbered* n = FindNumbered(number)) WriteBool(n->section, n->key, value);
}

void TServerIni::WriteIntSetting(int number, int64_t value) {
  if (const Numbered* n = FindNumbered(number)) WriteInteger(n->section, n->key, value);
}

void TServerIni::WriteTextSetting(int number, std::string_view value) {
  if (const Numbered* n = FindNumbered(number)) WriteString(n->section, n->key, value);
}

std::vector<std::string> TServerIni::Keywords() {
  std::string text = ReadString("UI", "JournalKeywords", "");
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("CR/LF", pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 5;
  }
  return lines;
}

void TServerIni::SetKeywords(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "CR/LF";
  WriteString("UI", "JournalKeywords", text);
}

bool TServerIni::ReadBool(std::string_view section, std::string_view key, bool def) {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

int64_t TServerIni::ReadInteger(std::string_view section, std::string_view key, int64_t def) {
  return Read([&](const IniFile& ini) { return ini.ReadInteger(section, key, def); });
}

std::string TServerIni::ReadString(std::string_view section, std::string_view key,
                                   std::string_view def) {
  return Read([&](const IniFile& ini) { return ini.ReadString(section, key, def); });
}

void TServerIni::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteInteger(section, key, value ? 1 : 0);
}

void TServerIni::WriteInteger(std::string_view section, std::string_view key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void TServerIni::WriteString(std::string_view section, std::string_view key,
                             std::string_view value) {
  std::lock_guard lock(mu_);
  RefreshLocked();
  ini_.WriteString(section, key, value);
  SaveLocked();
  if (watched_.load(std::memory_order_relaxed)) PublishLocked();
}

NetSettings ReadNetSettings(TServerIni& ini,
                            const std::function<void(const std::string&)>& report) {
  // A value out of range would disable a guard (a time limit of 0 answers every request as the
  // empty one) or the service itself (no workers at all): it is brought into range, and said.
  auto read = [&](const char* key, int64_t def, int64_t low, int64_t high) {
    const int64_t value = ini.ReadInteger("Net", key, def);
    const int64_t used = std::clamp(value, low, high);
    if (used != value && report) {
      report("Net/" + std::string(key) + "=" + std::to_string(value) + " is outside " +
             std::to_string(low) + ".." + std::to_string(high) + ": using " + std::to_string(used));
    }
    return used;
  };
  NetSettings net;
  net.request_port = static_cast<int>(read("RequestPort", net.request_port, 0, 65535));
  net.broadcast_port = static_cast<int>(read("BroadcastPort", net.broadcast_port, 0, 65535));
  net.request_timeout_ms =
      static_cast<int>(read("RequestTimeoutMs", net.request_timeout_ms, 100, 600000));
  net.send_timeout_ms = static_cast<int>(read("SendTimeoutMs", net.send_timeout_ms, 100, 600000));
  net.max_workers = static_cast<int>(read("MaxWorkers", net.max_workers, 1, 4096));
  net.max_broadcast_clients =
      static_cast<int>(read("MaxBroadcastClients", net.max_broadcast_clients, 1, 4096));
  net.max_request_bytes = read("MaxRequestBytes", net.max_request_bytes, 4096, 1LL << 30);
  net.max_broadcast_queue_bytes =
      read("MaxBroadcastQueueBytes", net.max_broadcast_queue_bytes, 64 << 10, 256LL << 20);
  return net;
}

std::vector<std::string> ReadPreloadList(const std::string& data_path) {
  std::vector<std::string> stores;
  std::ifstream in(ResolveName(data_path, "PreLoad.txt"), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view t = Trim(line);
    if (!t.empty()) stores.emplace_back(t);
  }
  return stores;
}

bool WritePreloadList(const std::string& data_path, const std::vector<std::string>& stores) {
  std::string path = ResolveName(data_path, "PreLoad.txt");
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    for (const std::string& s : stores) out << s << "\r\n";
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace kelvane
