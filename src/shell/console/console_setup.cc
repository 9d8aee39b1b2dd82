#include "shell/console/console_setup.h"

#include <algorithm>

#include "platform/codepage.h"
#include "platform/strutil.h"
#include "shell/console/console_secret.h"
#include "shell/server_ini.h"
#include "store/tdstore.h"

namespace kelvane {

using nlohmann::json;

namespace {

std::string Utf8(const std::string& ansi) { return CodePage::AnsiToUtf8(ansi); }
std::string Ansi(const std::string& utf8) { return CodePage::Utf8ToAnsi(utf8); }

}  // namespace

std::optional<std::string> PreloadAddEntry(const std::string& edit_text) {
  std::string text(Trim(edit_text));
  if (text.size() != 3) return std::nullopt;
  return text;
}

TSetupValues ReadSetupValues(TServerIni& ini, const std::string& data_path, TDStore& stores) {
  TSetupValues v;
  v.preload = ReadPreloadList(data_path);
  std::sort(v.preload.begin(), v.preload.end());
  stores.ListStores(v.active);
  std::sort(v.active.begin(), v.active.end());
  v.keywords = ini.Keywords();
  v.disable_journals = ini.ReadBoolSetting(kDisableJournals);
  v.beep = ini.ReadBoolSetting(kBeepInJournal);
  v.clerk_wav = ini.ReadTextSetting(kClerkWav);
  v.journal_width = ini.ReadIntSetting(kJournalWidth);
  v.save_journals = ini.ReadBoolSetting(kSaveJournals);
  v.journal_save_period = ini.ReadIntSetting(kJournalSavePeriod);
  v.autohide = ini.ReadBool("UI", "Autohide", true);
  v.confirm_quit = ini.ReadBool("UI", "ConfirmQuit", true);
  v.resolve_ip = ini.ReadBoolSetting(kResolveClientIP);
  v.local_updates = ini.ReadBoolSetting(kLocalUpdates);
  v.countdown_continue = ini.ReadBoolSetting(kCountdownContinue);
  v.verbose = ini.ReadBoolSetting(kVerboseLogging);
  v.orvex.enabled = ini.ReadBool("OrvexBI", "Enabled", false);
  v.orvex.freq = ini.ReadInteger("OrvexBI", "Freq", 0);
  v.orvex.server = ini.ReadString("OrvexBI", "Server", "");
  v.orvex.login = ini.ReadString("OrvexBI", "Login", "Anonymous");
  v.orvex.password_set = !ini.ReadString("OrvexBI", "Password", "").empty();
  return v;
}

void WriteOrvexValues(TServerIni& ini, const TOrvexValues& orvex, const TSecretBox& secrets) {
  ini.WriteBool("OrvexBI", "Enabled", orvex.enabled);
  ini.WriteInteger("OrvexBI", "Freq", orvex.freq);
  ini.WriteString("OrvexBI", "Server", orvex.server);
  ini.WriteString("OrvexBI", "Login", orvex.login);
  if (orvex.password) {
    ini.WriteString("OrvexBI", "Password",
                    orvex.password->empty() ? std::string() : secrets.Seal(*orvex.password));
  }
}

std::string OrvexPassword(TServerIni& ini, const TSecretBox& secrets) {
  return secrets.Open(ini.ReadString("OrvexBI", "Password", "")).value_or("");
}

void WriteSetupValues(TServerIni& ini, const std::string& data_path, const TSetupValues& v,
                      const TSecretBox& secrets) {
  WritePreloadList(data_path, v.preload);
  ini.WriteBoolSetting(kDisableJournals, v.disable_journals);
  ini.WriteBool("UI", "Autohide", v.autohide);
  ini.WriteBool("UI", "ConfirmQuit", v.confirm_quit);
  ini.SetKeywords(v.keywords);
  ini.WriteBoolSetting(kBeepInJournal, v.beep);
  ini.WriteIntSetting(kJournalWidth, v.journal_width);
  ini.WriteBoolSetting(kResolveClientIP, v.resolve_ip);
  ini.WriteBoolSetting(kSaveJournals, v.save_journals);
  ini.WriteIntSetting(kJournalSavePeriod, v.journal_save_period);
  ini.WriteTextSetting(kClerkWav, v.clerk_wav);
  ini.WriteBoolSetting(kLocalUpdates, v.local_updates);
  ini.WriteBoolSetting(kCountdownContinue, v.countdown_continue);
  ini.WriteBoolSetting(kVerboseLogging, v.verbose);
  WriteOrvexValues(ini, v.orvex, secrets);
}

json SetupJson(const TSetupValues& v, const TSecretBox&) {
  auto list = [](const std::vector<std::string>& items) {
    json out = json::array();
    for (const std::string& i : items) out.push_back(Utf8(i));
    return out;
  };
  return json{{"preload", list(v.preload)},
              {"active", list(v.active)},
              {"keywords", list(v.keywords)},
              {"disable_journals", v.disable_journals},
              {"beep", v.beep},
              {"clerk_wav", Utf8(v.clerk_wav)},
              {"journal_width", v.journal_width},
              {"save_journals", v.save_journals},
              {"journal_save_period", v.journal_save_period},
              {"autohide", v.autohide},
              {"confirm_quit", v.confirm_quit},
              {"resolve_ip", v.resolve_ip},
              {"local_updates", v.local_updates},
              {"countdown_continue", v.countdown_continue},
              {"verbose", v.verbose},
              {"orvex",
               {{"enabled", v.orvex.enabled},
                {"freq", v.orvex.freq},
                {"server", Utf8(v.orvex.server)},
                {"login", Utf8(v.orvex.login)},
                {"password_set", v.orvex.password_set}}}};
}

std::string SetupFromJson(const json& j, TSetupValues* v) {
  auto flag = [&](const char* key, bool* out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_boolean()) *out = it->get<bool>();
  };
  auto number = [&](const json& from, const char* key, int64_t low, int64_t high,
                    int64_t* out) -> std::string {
    auto it = from.find(key);
    if (it == from.end()) return {};
    if (!it->is_number_integer() || it->get<int64_t>() < low || it->get<int64_t>() > high) {
      return std::string(key) + " must be a whole number from " + std::to_string(low) + " to " +
             std::to_string(high);
    }
    *out = it->get<int64_t>();
    return {};
  };
  auto text = [](const json& from, const char* key, std::string* out) {
    auto it = from.find(key);
    if (it != from.end() && it->is_string()) *out = Ansi(it->get<std::string>());
  };
  auto lines = [](const json& from, const char* key, std::vector<std::string>* out) {
    auto it = from.find(key);
    if (it == from.end() || !it->is_array()) return;
    out->clear();
    for (const json& e : *it) {
      if (e.is_string()) out->push_back(Ansi(e.get<std::string>()));
    }
  };
  lines(j, "preload", &v->preload);
  for (const std::string& store : v->preload) {
    if (!PreloadAddEntry(store) || Trim(store) != store) {
      return "Pre-load entries are store numbers of 3 characters: \"" + Utf8(store) + "\"";
    }
  }
  std::sort(v->preload.begin(), v->preload.end());
  lines(j, "keywords", &v->keywords);
  std::erase_if(v->keywords, [](const std::string& k) { return IsBlank(k); });
  flag("disable_journals", &v->disable_journals);
  flag("beep", &v->beep);
  text(j, "clerk_wav", &v->clerk_wav);
  if (std::string e = number(j, "journal_width", 200, 400, &v->journal_width); !e.empty()) return e;
  flag("save_journals", &v->save_journals);
  if (std::string e = number(j, "journal_save_period", 0, 365, &v->journal_save_period);
      !e.empty()) {
    return e;
  }
  flag("autohide", &v->autohide);
  flag("confirm_quit", &v->confirm_quit);
  flag("resolve_ip", &v->resolve_ip);
  flag("local_updates", &v->local_updates);
  flag("countdown_continue", &v->countdown_continue);
  flag("verbose", &v->verbose);
  auto orvex = j.find("orvex");
  if (orvex != j.end() && orvex->is_object()) {
    auto it = orvex->find("enabled");
    if (it != orvex->end() && it->is_boolean()) v->orvex.enabled = it->get<bool>();
    if (std::string e = number(*orvex, "freq", 0, 3, &v->orvex.freq); !e.empty()) return e;
    text(*orvex, "server", &v->orvex.server);
    text(*orvex, "login", &v->orvex.login);
    auto pw = orvex->find("password");
    if (pw != orvex->end() && pw->is_string() && !pw->get<std::string>().empty()) {
      v->orvex.password = Ansi(pw->get<std::string>());
    }
  }
  return {};
}

}  // namespace kelvane
