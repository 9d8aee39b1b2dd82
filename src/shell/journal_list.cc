/*
 * Keeps the terminals' journals in column order and routes each incoming text to a journal or to
 * the clerk messages. Text enters through AddMessage, or through Register for a resumed session,
 * and both pass it to Handle, which splits it, sounds the beep and appends. The order of entries_
 * is itself the column order, so Layout and Rearrange work by moving its elements. The changed
 * hook is called once the state it reports has been updated.
 */
#include "shell/journal_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "platform/errors.h"
#include "platform/filenames.h"
#include "platform/guarded_open.h"
#include "platform/strutil.h"
#include "server/status_log.h"
#include "shell/clerk_sound.h"
#include "shell/server_ini.h"

namespace kelvane {

TJournalList::TJournalList(std::string data_path, TServerIni& ini, Hooks hooks)
    : data_path_(std::move(data_path)), ini_(ini), hooks_(std::move(hooks)) {}

std::string TJournalList::JournalsFolder() const { return ResolveName(data_path_, "Journals"); }

DateTime TJournalList::Clock() const { return hooks_.clock ? hooks_.clock() : Now(); }

std::string TJournalList::Title(const std::string& address) const {
  return hooks_.resolve_name ? hooks_.resolve_name(address) : address;
}

// The first match in column order wins: Register accepts an address that is already listed, so two
// entries may share one. The pointer is borrowed; it survives reordering, because the journal sits
// on the heap, but not Unregister of its entry.
TClientJournal* TJournalList::Find(const std::string& address) const {
  for (const Entry& e : entries_) {
    if (e.journal->Address() == address) return e.journal.get();
  }
  return nullptr;
}

void TJournalList::Register(int key, const std::string& address) {
  auto journal = std::make_unique<TClientJournal>(address, JournalsFolder(), Clock());
  // Moving the unique_ptr into entries_ leaves the journal where it is, so this reference stays
  // valid below.
  TClientJournal& j = *journal;
  entries_.push_back(Entry{key, std::move(journal)});
  if (j.Resumed()) Handle(j, std::string(journals::kNewSession) + FormatTime(Clock()));
  // The new entry stands last; this moves it to its saved column, if it has one.
  Layout();
  Changed("journals");
}

void TJournalList::Unregister(int key) {
  // The key, not the address, names the connection, so another entry of the same address keeps its
  // journal.
  std::erase_if(entries_, [key](const Entry& e) { return e.key == key; });
  Layout();
  Changed("journals");
}

bool TJournalList::AddMessage(const std::string& address, const std::string& text) {
  TClientJournal* journal = Find(address);
  if (journal == nullptr) return false;
  Handle(*journal, text);
  return true;
}

void TJournalList::Handle(TClientJournal& journal, const std::string& text) {
  const bool beep = hooks_.beep && ini_.ReadBoolSetting(kBeepInJournal);
  // Read once per message, and only when a beep is possible at all.
  const std::vector<std::string> keywords = beep ? Keywords() : std::vector<std::string>{};
  bool beeped = false;  // at most one beep per message
  std::vector<std::string> lines;
  for (std::string& line : SplitJournalText(text)) {
    if (!line.empty() && line.front() == kClerkMark) {
      // The line is added whole, with its mark, and skips both the keyword test and the journal.
      AddClerkMessage(Title(journal.Address()) + " " + FormatTime(Clock()) + line);
      continue;
    }
    if (beep && !beeped && ContainsKeyword(line, keywords)) {
      beeped = true;
      hooks_.beep();
    }
    lines.push_back(std::move(line));
  }
  // Also called when every line went to the clerk messages; only the notice below depends on there
  // being lines.
  journal.Append(lines, ini_.ReadBoolSetting(kSaveJournals));
  if (!lines.empty()) Changed("journals");
}

void TJournalList::AddClerkMessage(std::string text) {
  clerk_.Add(std::move(text));
  Changed("clerk");
  // A missing sound file only means no sound.
  const std::string wav = ClerkSoundFile(data_path_, ini_.ReadTextSetting(kClerkWav));
  if (hooks_.play_sound && !wav.empty()) hooks_.play_sound(wav);
}

std::vector<std::string> TJournalList::Addresses() const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) out.push_back(e.journal->Address());
  return out;
}

std::optional<std::vector<std::string>> TJournalList::Lines(const std::string& address) const {
  const TClientJournal* journal = Find(address);
  if (journal == nullptr) return std::nullopt;
  return std::vector<std::string>(journal->Lines().begin(), journal->Lines().end());
}

std::vector<std::string> TJournalList::Keywords() const { return ini_.Keywords(); }

void TJournalList::Layout() {
  std::string file = ResolveName(data_path_, journals::kOrderFile);
  if (!FileExistsCi(file)) return;
  // The order file names a few hundred terminals; one far larger is not ours and is passed by.
  constexpr size_t kMaxOrderFileBytes = 1 << 20;
  // One byte more than the limit is asked for, so that an oversized file shows as such instead of
  // being applied from a cut-off part.
  const std::optional<std::string> text = ReadGuardedTail(file, kMaxOrderFileBytes + 1);
  if (!text || text->size() > kMaxOrderFileBytes) return;
  std::string_view rest = *text;
  size_t next = 0;  // saved addresses take the front positions, in saved order
  while (!rest.empty() && next < entries_.size()) {
    const size_t end = rest.find('\n');
    // Rearrange ends lines with CR LF and the split is at LF, so the CR must go before addresses
    // are compared.
    std::string address(Trim(rest.substr(0, end)));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Searching from `next` keeps placed entries out: an address saved twice matches a second
    // entry of that address or is skipped.
    auto it = std::find_if(entries_.begin() + static_cast<std::ptrdiff_t>(next), entries_.end(),
                           [&](const Entry& e) { return e.journal->Address() == address; });
    if (it == entries_.end()) continue;
    // A rotation, unlike a swap, keeps the order of the entries it passes. With A, B, C listed and
    // C, A saved, the first step gives C, A, B and the second leaves it so.
    std::rotate(entries_.begin() + static_cast<std::ptrdiff_t>(next), it, it + 1);
    ++next;
  }
}

std::optional<std::string> TJournalList::Rearrange(const std::vector<std::string>& order) {
  const std::string changed(journals::kClientListChanged);
  // Equal counts, with a separate entry found for each address, prove `order` a permutation of the
  // list. Nothing is moved until that is settled, so a refusal leaves the columns as they were.
  if (order.size() != entries_.size()) return changed;
  // Each listed address takes the first entry of that address not yet taken.
  std::vector<size_t> picks;
  std::vector<bool> taken(entries_.size(), false);
  for (const std::string& address : order) {
    size_t i = 0;
    while (i < entries_.size() && (taken[i] || entries_[i].journal->Address() != address)) ++i;
    if (i == entries_.size()) return changed;
    taken[i] = true;
    picks.push_back(i);
  }
  std::vector<Entry> arranged;
  // Leaves empty journal pointers in entries_ until the next statement replaces it; no lookup may
  // come between.
  for (size_t i : picks) arranged.push_back(std::move(entries_[i]));
  entries_ = std::move(arranged);

  std::string file = ResolveName(data_path_, journals::kOrderFile);
  std::string text;
  for (const Entry& e : entries_) text.append(e.journal->Address()).append("\r\n");
  if (!WriteGuardedFile(file, text)) WriteStatus("VCL", "Cannot write " + file);
  Layout();
  Changed("journals");
  return std::nullopt;
}

std::string TJournalList::SaveAsName(const std::string& address) const {
  std::string title = Title(address);
  for (char& c : title) {
    // A slash in the title would name a folder: "A/B" gives "A_B_0.txt". A NUL would end the path
    // early.
    if (c == '/' || c == '\0') c = '_';
  }
  std::string dir = ResolveName(data_path_, "Debug");
  if (!DirExists(dir)) ::mkdir(dir.c_str(), 0775);
  for (int n = 0; n <= journals::kMaxSaveAsNumber; ++n) {
    std::string file = JoinPath(dir, title + "_" + std::to_string(n) + ".txt");
    if (!FileExistsCi(file)) return file;
  }
  throw EKVSServer("No free file name for " + JoinPath(dir, title + "_<n>.txt"));
}

std::string TJournalList::SaveAs(const std::string& address) {
  TClientJournal* journal = Find(address);
  // Tested before SaveAsName, which would make the "Debug" folder even for an unknown address.
  if (journal == nullptr) throw EKVSServer("No journal for " + address);
  std::string file = SaveAsName(address);
  journal->WriteTo(file);
  return file;
}

}  // namespace kelvane
