#pragma once
// TConsoleDialogs: the server's message boxes and questions as the console shows them.
//
// Message boxes (ShowMessageBox) go into the one shared box: the console shows them one after
// another, each until the operator presses OK; the server does not wait for that. Questions
// (Ask, AskYesNo) wait on the calling (main) thread for the operator's answer. A question that no
// console answers within the time limit takes its default answer (Cancel, or No), as it does
// when no console page is open at all: then it is answered at once.
//
// The texts are as the message box draws them: a message longer than 200 characters is cut to
// its first 200 followed by "..."; one of fewer than 3 lines is centred, a longer one
// left-aligned. Every message and question also goes to the status log.
//
// Threads: any for the console's side (List, Answer); Ask on the main thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dbf/operator_question.h"

namespace kelvane {

inline constexpr size_t kMessageBoxCut = 200;

// The message as the box shows it: cut after 200 characters with "..." added.
std::string MessageBoxText(const std::string& message);
// Fewer than 3 lines: centred.
bool MessageBoxCentred(const std::string& text);

class TConsoleDialogs : public OperatorQuestion {
 public:
  enum class Kind { kMessage, kOkCancel, kYesNo };
  struct Dialog {
    uint64_t id;
    Kind kind;
    std::string title;
    std::string text;  // as shown (cut)
    bool centred;
  };

  // `open_pages`: whether a console page is open now (a question then waits for it);
  // `changed`: called when the list of dialogs changed.
  TConsoleDialogs(std::chrono::milliseconds question_limit, std::function<bool()> open_pages,
                  std::function<void()> changed);

  void ShowMessageBox(const std::string& message, const std::string& title);
  bool AskYesNo(const std::string& message, const std::string& title);
  QuestionAnswer Ask(const std::string& text, QuestionButtons buttons) override;

  // What the page shows: the questions waiting, then the shared box's messages in order.
  std::vector<Dialog> List() const;
  // The operator pressed a button: kOk closes a message box. False for an unknown id or an
  // answer that does not fit the dialog.
  bool Answer(uint64_t id, QuestionAnswer answer);
  // Every waiting question takes its default now; no new one waits.
  void Shutdown();

 private:
  QuestionAnswer AskDialog(Kind kind, const std::string& title, const std::string& message);

  const std::chrono::milliseconds question_limit_;
  const std::function<bool()> open_pages_;
  const std::function<void()> changed_;
  mutable std::mutex mu_;
  std::condition_variable answered_;
  uint64_t next_id_ = 1;
  struct Waiting {
    Dialog dialog;
    std::optional<QuestionAnswer> answer;
  };
  std::deque<Waiting> questions_;
  std::deque<Dialog> messages_;  // the shared box, oldest first
  bool shutdown_ = false;
};

}  // namespace kelvane
