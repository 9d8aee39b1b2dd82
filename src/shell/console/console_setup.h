#pragma once
// The setup dialog ("Setup") as the console shows it: its three pages Pre-load, Journal and Misc,
// and the hidden page Orvex BI, read from and written to Server.Ini and PreLoad.txt.
//
// "Done" writes, in this order: the pre-load list, DisableJournals, Autohide, ConfirmQuit, the
// keywords, BeepInJournal, JournalWidth, ResolveClientIP, SaveJournals, JournalSavePeriod,
// ClerkWav, LocalUpdates, CountdownContinue, VerboseLogging, then the five OrvexBI values.
// The Orvex BI password is kept sealed (TSecretBox) and never goes back to the page: the page
// learns only whether one is stored, and an empty password field keeps the stored one.
//
// Threads: main thread (it reads the store registry and writes the settings).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

class TDStore;
class TSecretBox;
class TServerIni;

inline constexpr const char* kConfirmQuitQuestion =
    "Shut down the POS server? \r\nWithout it NONE of the POS system will work until the POS "
    "Server is started again.\r\nPush NO to keep the POS system active.";

struct TOrvexValues {
  bool enabled = false;
  int64_t freq = 0;  // 0 each hour, 1 each 3 hours, 2 each day, 3 each week
  std::string server, login = "Anonymous";
  std::optional<std::string> password;  // nullopt: keep the stored one
  bool password_set = false;            // read only: a password is stored
};

struct TSetupValues {
  std::vector<std::string> preload, active;  // "Pre-Load" and "Currently Active", sorted
  std::vector<std::string> keywords;
  bool disable_journals = false, beep = false, save_journals = true;
  std::string clerk_wav;
  int64_t journal_width = 320, journal_save_period = 1;
  bool autohide = true, confirm_quit = true, resolve_ip = true;
  bool local_updates = false, countdown_continue = false, verbose = false;
  TOrvexValues orvex;
};

// The "Add" button: the trimmed text when it is exactly 3 characters long (duplicates allowed).
std::optional<std::string> PreloadAddEntry(const std::string& edit_text);

TSetupValues ReadSetupValues(TServerIni& ini, const std::string& data_path, TDStore& stores);
void WriteSetupValues(TServerIni& ini, const std::string& data_path, const TSetupValues& values,
                      const TSecretBox& secrets);
void WriteOrvexValues(TServerIni& ini, const TOrvexValues& orvex, const TSecretBox& secrets);
// The stored Orvex BI password in plain text ("" when none or unreadable).
std::string OrvexPassword(TServerIni& ini, const TSecretBox& secrets);

// Texts on the page are UTF-8; the settings keep Windows-1252.
nlohmann::json SetupJson(const TSetupValues& values, const TSecretBox& secrets);
// Limits of what the page may store: texts (a keyword, the sound file, the Orvex BI server,
// login and password) and lists (pre-load entries, keywords).
inline constexpr size_t kMaxSetupText = 255;
inline constexpr size_t kMaxSetupListLines = 1000;

// Reads the page's values; returns the reason when they break a rule of the dialog (a number
// field out of its range, a pre-load entry that is not 3 letters or digits) or of what may be
// stored (a field of the wrong type, a text too long or holding control characters), else "".
// A field the page leaves out keeps its value.
std::string SetupFromJson(const nlohmann::json& j, TSetupValues* values);

}  // namespace kelvane
