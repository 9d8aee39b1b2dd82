#include "shell/server_ini.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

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

}  // namespace

TServerIni::TServerIni(std::string file_name) : file_name_(std::move(file_name)) {
  std::lock_guard lock(mu_);
  RefreshLocked();
}

void TServerIni::RefreshLocked() {
  // Settings are read on every request (VerboseLogging), so the common cases cost one stat: the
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
  std::lock_guard lock(mu_);
  RefreshLocked();
  return ini_.ReadInteger(section, key, def);
}

std::string TServerIni::ReadString(std::string_view section, std::string_view key,
                                   std::string_view def) {
  std::lock_guard lock(mu_);
  RefreshLocked();
  return ini_.ReadString(section, key, def);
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
