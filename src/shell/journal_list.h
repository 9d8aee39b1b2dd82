#pragma once
// TJournalList: the journals of the connected terminals and the clerk messages, as the main
// window keeps them. One journal per entry of the connected-clients list: made when a terminal
// registers on the broadcast port, ended when it disconnects. The list is in column order: the
// saved order of data path + "Journals.txt" (one address per line) first, the others after.
//
// Journal-line messages (AddMessage) come from the JOURNAL service: each text is split into
// lines; a line beginning with 0xFF becomes the clerk message "<title> <hh:nn:ss>ÿ..." instead
// of a journal line. The operator console shows the journals (keyword lines in bold red),
// sounds the beep and the ClerkWav file through the hooks, bumps clerk messages off, rearranges
// the columns and saves a journal as a file.
//
// Settings, read at each use (Server.Ini): BeepInJournal, SaveJournals, ClerkWav, the keywords.
//
// Threads: the main thread only. Workers post to it or have it copy what they need.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/textfmt.h"
#include "shell/clerk_messages.h"
#include "shell/client_journal.h"

namespace kelvane {

class TServerIni;

namespace journals {
inline constexpr std::string_view kNewSession = "NEW SESSION - ";
inline constexpr std::string_view kOrderFile = "Journals.txt";
inline constexpr std::string_view kClientListChanged =
    "Client list has been changed. All changes will be discarded";
inline constexpr std::string_view kClientListChangedTitle = "Error";
inline constexpr int kMaxSaveAsNumber = 999;
}  // namespace journals

class TJournalList {
 public:
  struct Hooks {
    // The terminal's name for an address (the journal's title label); empty: the address.
    std::function<std::string(const std::string& address)> resolve_name;
    // The current local time; empty: Now().
    std::function<DateTime()> clock;
    // The system warning beep: a keyword line arrived while BeepInJournal is on.
    std::function<void()> beep;
    // A clerk message arrived and the ClerkWav file (this path) exists: play it.
    std::function<void(const std::string& wav_file)> play_sound;
    // What the console shows changed: "journals" (columns, their order or lines) or "clerk"
    // (the clerk messages). Empty: nobody is told.
    std::function<void(std::string_view topic)> changed;
  };

  // `data_path`: the data folder (journals folder "Journals", "Journals.txt", "Debug").
  TJournalList(std::string data_path, TServerIni& ini, Hooks hooks);
  TJournalList(const TJournalList&) = delete;
  TJournalList& operator=(const TJournalList&) = delete;

  // --- The connected-clients list. ---
  // A terminal registered: its journal is made (a journal of a terminal back the same day gets
  // "NEW SESSION - <time>" after its earlier lines) and the columns are laid out again.
  void Register(int key, const std::string& address);
  // The terminal of `key` disconnected: its journal ends.
  void Unregister(int key);

  // A journal-line message for the first journal of `address`; false when it has none.
  bool AddMessage(const std::string& address, const std::string& text);

  // --- What the JOURNAL service and the console read. ---
  std::vector<std::string> Addresses() const;  // column order
  // The terminal's title label (its name from the resolver).
  std::string Title(const std::string& address) const;
  // The lines of the first journal of `address`, or nothing when it has none.
  std::optional<std::vector<std::string>> Lines(const std::string& address) const;
  TClerkMessages& ClerkMessages() { return clerk_; }
  // Adds a message to the clerk messages list (with the ClerkWav sound): terminals' clerk
  // messages and the server's own notices (a countdown item running low).
  void AddClerkMessage(std::string text);
  const TClerkMessages& ClerkMessages() const { return clerk_; }
  std::vector<std::string> Keywords() const;

  // --- Operations of the console. ---
  // Applies the saved column order ("Journals.txt").
  void Layout();
  // Reorders the columns as the operator arranged them (`order`: the addresses as listed when
  // the arrangement began) and saves the order to "Journals.txt". When the connected clients
  // differ from the list (a terminal came or went), nothing changes and the text
  // kClientListChanged (title kClientListChangedTitle) is returned.
  std::optional<std::string> Rearrange(const std::vector<std::string>& order);
  // The file "Save as" proposes for the journal of `address`: data path + "Debug/" + title +
  // "_" + n + ".txt" with the first n from 0 to 999 naming no file. Makes the "Debug" folder.
  std::string SaveAsName(const std::string& address) const;
  // Writes the journal of `address` to its SaveAsName and returns that file. Raises when the
  // terminal has no journal or the file cannot be written.
  std::string SaveAs(const std::string& address);

  std::string JournalsFolder() const;  // data path + "Journals"

 private:
  struct Entry {
    int key;
    std::unique_ptr<TClientJournal> journal;
  };

  DateTime Clock() const;
  TClientJournal* Find(const std::string& address) const;
  // The journal-line message: journal lines, clerk messages and the keyword beep.
  void Handle(TClientJournal& journal, const std::string& text);
  void Changed(std::string_view topic) const {
    if (hooks_.changed) hooks_.changed(topic);
  }

  const std::string data_path_;
  TServerIni& ini_;
  Hooks hooks_;
  std::vector<Entry> entries_;
  TClerkMessages clerk_;
};

}  // namespace kelvane
