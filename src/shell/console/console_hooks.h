#pragma once
// What the program hands the operator console: the parts of the running server it shows and
// acts on, and the slots through which the server's parts reach the console (change notices,
// the journal beep and sound, message boxes). Slots are empty until a console fills them; the
// server then falls back to the status log and standard error.
//
// Threads: the slots are filled before the server goes online and emptied after it went
// offline; `changed` is called from any thread, the others on the main thread.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kelvane {

class EventLoop;
class TDStock;
class TDStore;
class TDailyBackup;
class TJournalList;
class TServerIni;
class TSrvDM;
class TfSrvMain;
class TfSrvPrinter;
struct DataPathChangeContext;

// Receives the change notices; any thread.
class TChangeSink {
 public:
  virtual ~TChangeSink() = default;
  // A part of what the console shows changed: "status", "activity", "clients", "journals",
  // "clerk", "printers", "plu", "dialogs", "beep", "sound".
  virtual void Notify(std::string_view topic) = 0;
};

struct TConsoleHooks {
  // Workers notify while the console may come or go: the sink is swapped atomically and kept
  // alive by whoever is notifying through it.
  std::atomic<std::shared_ptr<TChangeSink>> sink;
  // Whether the sink wants notices now (a console page is open to receive them); the sink keeps
  // it current. The request workers notify per request: while nobody watches, a notice costs
  // them this one load and not the sink's.
  std::atomic<bool> watched{false};
  // Main thread only:
  std::function<void()> beep;                                   // a keyword line arrived
  std::function<void(const std::string& wav_file)> play_sound;  // a clerk message's sound
  // A message box (message, title); empty: the status log and standard error.
  std::function<void(const std::string& message, const std::string& title)> message_box;

  void Changed(std::string_view topic) const {
    if (!watched.load(std::memory_order_acquire)) return;
    if (std::shared_ptr<TChangeSink> s = sink.load()) s->Notify(topic);
  }
};

// The running server as the console sees it. Everything lives while the console does.
struct TServerParts {
  EventLoop& loop;
  TfSrvMain& window;
  TJournalList& journals;
  TfSrvPrinter& printer;
  TServerIni& ini;
  TSrvDM& dm;
  TDStore& store;
  TDStock* stock;
  DataPathChangeContext& data_path_change;
  TConsoleHooks& hooks;
  std::string data_path;
  std::string config_dir;
  std::function<void()> close;  // ends the program (the answer Yes to the close query)
  // PLU update texts for the status bar: the PLU update model fills this slot when it exists;
  // empty: no PLU text.
  std::function<std::string()> plu_status;
};

// A running console; destroyed before the server's parts.
class TConsoleHandle {
 public:
  virtual ~TConsoleHandle() = default;
  // Where the operator finds it ("http://127.0.0.1:7526/"), for the single-instance note.
  virtual std::string Url() const = 0;
};

using ConsoleFactory = std::function<std::unique_ptr<TConsoleHandle>(TServerParts&)>;

}  // namespace kelvane
