/*
 * Moves the setup values between three forms: the settings and pre-load list on disk, the
 * TSetupValues struct, and the JSON exchanged with the page. Going out, ReadSetupValues fills the
 * struct and SetupJson turns it into JSON. Coming back, SetupFromJson lays the page's fields over
 * a struct and WriteSetupValues stores the result. The struct given to SetupFromJson should
 * already hold the current settings, because whatever the page omits is later written from there.
 * Text is Windows-1252 in the struct and UTF-8 in the JSON, so it is converted on each crossing.
 */
#include "shell/console/console_setup.h"

#include <algorithm>

#include "platform/codepage.h"
#include "platform/strutil.h"
#include "shell/clerk_sound.h"
#include "shell/console/console_secret.h"
#include "shell/server_ini.h"
#include "store/tdstore.h"

namespace kelvane {

using nlohmann::json;

namespace {

std::string Utf8(const std::string& ansi) { return CodePage::AnsiToUtf8(ansi); }
std::string Ansi(const std::string& utf8) { return CodePage::Utf8ToAnsi(utf8); }

}  // namespace

// The length is taken after trimming: " 01A " gives "01A", while "1A" and "0012" give nullopt.
// Which characters are allowed is not checked here; SetupFromJson does that when the whole list
// arrives.
std::optional<std::string> PreloadAddEntry(const std::string& edit_text) {
  std::string text(Trim(edit_text));
  if (text.size() != 3) return std::nullopt;
  return text;
}

// Leaves orvex.password at nullopt, so values read here and written back unchanged do not touch
// the stored password.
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
  // Looks at the stored text without unsealing it: a password that can no longer be opened still
  // counts as set, although OrvexPassword returns "" for it.
  v.orvex.password_set = !ini.ReadString("OrvexBI", "Password", "").empty();
  return v;
}

void WriteOrvexValues(TServerIni& ini, const TOrvexValues& orvex, const TSecretBox& secrets) {
  ini.WriteBool("OrvexBI", "Enabled", orvex.enabled);
  ini.WriteInteger("OrvexBI", "Freq", orvex.freq);
  ini.WriteString("OrvexBI", "Server", orvex.server);
  ini.WriteString("OrvexBI", "Login", orvex.login);
  // Three cases: nullopt leaves the key alone, an empty text clears it, and any other text is
  // sealed first. SetupFromJson sets this field only to a non-empty text, so a blank password
  // field on the page does not clear the key.
  if (orvex.password) {
    ini.WriteString("OrvexBI", "Password",
                    orvex.password->empty() ? std::string() : secrets.Seal(*orvex.password));
  }
}

std::string OrvexPassword(TServerIni& ini, const TSecretBox& secrets) {
  return secrets.Open(ini.ReadString("OrvexBI", "Password", "")).value_or("");
}

// The active list and orvex.password_set are not written: both are worked out afresh by
// ReadSetupValues.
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

namespace {

// Compares against explicit ASCII ranges, so accented Windows-1252 letters fail whatever the
// locale is.
bool IsStoreNumberText(std::string_view text) {
  return text.size() == 3 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
         });
}

// Reads the fields of one JSON object; the first broken rule is kept as the error. A field the
// page leaves out keeps its value; one that is there must have its type, length and characters.
class FieldReader {
 public:
  // Keeps a reference to the JSON object, which must outlive the reader.
  FieldReader(const json& from, std::string prefix) : from_(from), prefix_(std::move(prefix)) {}
  const std::string& Error() const { return error_; }

  void Flag(const char* key, bool* out) {
    const json* f = Find(key);
    if (f == nullptr) return;
    if (!f->is_boolean()) return Fail(key, "must be true or false");
    *out = f->get<bool>();
  }
  void Number(const char* key, int64_t low, int64_t high, int64_t* out) {
    const json* f = Find(key);
    if (f == nullptr) return;
    // The type is tested first because get<int64_t>() throws on a value such as a text. A number
    // written as 1.0 is refused too, since the JSON library holds it as floating point.
    if (!f->is_number_integer() || f->get<int64_t>() < low || f->get<int64_t>() > high) {
      return Fail(key, "must be a whole number from " + std::to_string(low) + " to " +
                           std::to_string(high));
    }
    *out = f->get<int64_t>();
  }
  // A line of text: at most `max` characters, no control characters.
  bool Text(const char* key, size_t max, std::string* out) {
    const json* f = Find(key);
    if (f == nullptr) return false;
    if (!f->is_string()) {
      Fail(key, "must be text");
      return false;
    }
    // Converted before the checks, so `max` counts Windows-1252 bytes, one for each character. A
    // text of 255 accented letters passes a limit of 255 although its UTF-8 form is longer.
    std::string text = Ansi(f->get<std::string>());
    if (!CheckText(key, text, max)) return false;
    *out = std::move(text);
    // True means the field was present and valid, so a caller can apply further rules to new text
    // only and leave a kept value alone.
    return true;
  }
  // A list of lines, each as Text.
  bool Lines(const char* key, size_t max_lines, size_t max, std::vector<std::string>* out) {
    const json* f = Find(key);
    if (f == nullptr) return false;
    if (!f->is_array() || f->size() > max_lines) {
      Fail(key, "must be a list of at most " + std::to_string(max_lines) + " texts");
      return false;
    }
    // Collected apart and moved to *out at the end, so a bad entry halfway leaves the previous
    // list whole.
    std::vector<std::string> lines;
    for (const json& e : *f) {
      if (!e.is_string()) {
        Fail(key, "must be a list of texts");
        return false;
      }
      lines.push_back(Ansi(e.get<std::string>()));
      if (!CheckText(key, lines.back(), max)) return false;
    }
    *out = std::move(lines);
    return true;
  }
  void Fail(const char* key, const std::string& rule) {
    if (error_.empty()) error_ = prefix_ + key + " " + rule;
  }

 private:
  // Also gives nullptr once an error is recorded. That makes each later read do nothing, so
  // callers can chain reads and look at Error() once at the end.
  const json* Find(const char* key) const {
    auto it = from_.find(key);
    return it == from_.end() || !error_.empty() ? nullptr : &*it;
  }
  bool CheckText(const char* key, const std::string& text, size_t max) {
    if (text.size() > max) {
      Fail(key, "must be at most " + std::to_string(max) + " characters long");
      return false;
    }
    if (HasControlBytes(text)) {
      Fail(key, "must not hold line breaks or other control characters");
      return false;
    }
    return true;
  }

  const json& from_;
  const std::string prefix_;
  std::string error_;
};

}  // namespace

// Fields are stored as they are read, so after an error *v may hold a mix of old and new values
// and must not be written. A journal_width of 500, for example, is refused after the lists and the
// beep flag have already been replaced.
std::string SetupFromJson(const json& j, TSetupValues* v) {
  FieldReader r(j, "");
  if (r.Lines("preload", kMaxSetupListLines, 3, &v->preload)) {
    for (const std::string& store : v->preload) {
      if (!IsStoreNumberText(store)) {
        return "Pre-load entries are store numbers of 3 letters or digits: \"" + Utf8(store) +
               "\"";
      }
    }
  }
  // The page may send the entries in any order. Duplicates stay, as PreloadAddEntry allows them.
  std::sort(v->preload.begin(), v->preload.end());
  r.Lines("keywords", kMaxSetupListLines, kMaxSetupText, &v->keywords);
  // Runs after the line limit was applied, so blank lines sent by the page count towards that
  // limit.
  std::erase_if(v->keywords, [](const std::string& k) { return IsBlank(k); });
  r.Flag("disable_journals", &v->disable_journals);
  r.Flag("beep", &v->beep);
  // The name is checked only when the page sent one; a stored name that is merely kept does not
  // block saving the other settings.
  if (r.Text("clerk_wav", kMaxSetupText, &v->clerk_wav) && !IsClerkSoundName(v->clerk_wav)) {
    r.Fail("clerk_wav", "must be the name of a .wav file in the data folder's Sounds folder");
  }
  r.Number("journal_width", 200, 400, &v->journal_width);
  r.Flag("save_journals", &v->save_journals);
  r.Number("journal_save_period", 0, 365, &v->journal_save_period);
  r.Flag("autohide", &v->autohide);
  r.Flag("confirm_quit", &v->confirm_quit);
  r.Flag("resolve_ip", &v->resolve_ip);
  r.Flag("local_updates", &v->local_updates);
  r.Flag("countdown_continue", &v->countdown_continue);
  r.Flag("verbose", &v->verbose);
  // Must come before the orvex part: the second reader starts with an empty error of its own, and
  // returning that one would lose an error recorded here.
  if (!r.Error().empty()) return r.Error();
  auto orvex = j.find("orvex");
  if (orvex == j.end()) return {};
  if (!orvex->is_object()) return "orvex must be an object";
  // The prefix goes into the message: a freq of 4 gives "orvex.freq must be a whole number from 0
  // to 3".
  FieldReader o(*orvex, "orvex.");
  o.Flag("enabled", &v->orvex.enabled);
  o.Number("freq", 0, 3, &v->orvex.freq);
  o.Text("server", kMaxSetupText, &v->orvex.server);
  o.Text("login", kMaxSetupText, &v->orvex.login);
  // Read into a local so that an empty field leaves orvex.password at nullopt, which
  // WriteOrvexValues takes as keeping the stored one.
  std::string password;
  if (o.Text("password", kMaxSetupText, &password) && !password.empty()) {
    v->orvex.password = password;
  }
  return o.Error();
}

}  // namespace kelvane
