/*
 * Keeps questions and message boxes in two queues under one mutex, with ids from one shared
 * counter, so List can hand out both kinds and Answer can find either by id. A question blocks its
 * caller on a condition variable until Answer, Shutdown or the time limit ends the wait, and the
 * caller then removes its own entry. The changed callback runs after the mutex is released,
 * because the mutex is not recursive and a callback that called List would otherwise deadlock.
 */
#include "shell/console/console_dialogs.h"

#include <algorithm>

#include "server/status_log.h"

namespace kelvane {

namespace {
// The shared box keeps this many messages; an operator away for a long time finds the newest.
constexpr size_t kMaxMessages = 100;
}  // namespace

std::string MessageBoxText(const std::string& message) {
  // Exactly 200 characters pass unchanged; 201 become 203, the first 200 and the three dots.
  if (message.size() <= kMessageBoxCut) return message;
  return message.substr(0, kMessageBoxCut) + "...";
}

bool MessageBoxCentred(const std::string& text) {
  size_t lines = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "\r\n" pair counts once, at its '\n'; a lone '\r' counts as a break too. "a\r\nb" has 2
    // lines and is centred, "a\nb\n" counts as 3 and is not.
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      ++lines;
    }
  }
  return lines < 3;
}

TConsoleDialogs::TConsoleDialogs(std::chrono::milliseconds question_limit,
                                 std::function<bool()> open_pages, std::function<void()> changed)
    : question_limit_(question_limit),
      open_pages_(std::move(open_pages)),
      changed_(std::move(changed)) {}

void TConsoleDialogs::ShowMessageBox(const std::string& message, const std::string& title) {
  WriteStatus("VCL", title + ": " + message);
  {
    std::lock_guard lock(mu_);
    const std::string text = MessageBoxText(message);
    messages_.push_back(Dialog{next_id_++, Kind::kMessage, title, text, MessageBoxCentred(text)});
    while (messages_.size() > kMaxMessages) messages_.pop_front();
  }
  if (changed_) changed_();
}

bool TConsoleDialogs::AskYesNo(const std::string& message, const std::string& title) {
  return AskDialog(Kind::kYesNo, title, message) == QuestionAnswer::kYes;
}

QuestionAnswer TConsoleDialogs::Ask(const std::string& text, QuestionButtons buttons) {
  return AskDialog(buttons == QuestionButtons::kYesNo ? Kind::kYesNo : Kind::kOkCancel, "Question",
                   text);
}

QuestionAnswer TConsoleDialogs::AskDialog(Kind kind, const std::string& title,
                                          const std::string& message) {
  const QuestionAnswer fallback =
      kind == Kind::kYesNo ? QuestionAnswer::kNo : QuestionAnswer::kCancel;
  WriteStatus("VCL", title + ": " + message);
  // Asked before the lock is taken, as the callback is foreign code. Without a callback the
  // question waits.
  if (open_pages_ && !open_pages_()) return fallback;
  const std::string text = MessageBoxText(message);
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insertion: a Shutdown that comes later finds the question
    // queued and ends its wait.
    if (shutdown_) return fallback;
    id = next_id_++;
    questions_.push_back(Waiting{Dialog{id, kind, title, text, MessageBoxCentred(text)}, {}});
  }
  if (changed_) changed_();
  QuestionAnswer answer = fallback;
  {
    std::unique_lock lock(mu_);
    // Searched afresh after each wake-up, since other questions may have come or gone and moved
    // the deque's elements. The entry is there until this call erases it.
    auto mine = [&] {
      return std::find_if(questions_.begin(), questions_.end(),
                          [id](const Waiting& w) { return w.dialog.id == id; });
    };
    answered_.wait_for(lock, question_limit_, [&] { return shutdown_ || mine()->answer; });
    auto it = mine();
    // An answer that was recorded counts even when the time limit or Shutdown ended the wait.
    if (it->answer) answer = *it->answer;
    questions_.erase(it);
  }
  if (changed_) changed_();
  return answer;
}

std::vector<TConsoleDialogs::Dialog> TConsoleDialogs::List() const {
  std::lock_guard lock(mu_);
  std::vector<Dialog> list;
  for (const Waiting& w : questions_) {
    // An answered question stays queued until its caller wakes; it is left out here so that the
    // page stops showing it.
    if (!w.answer) list.push_back(w.dialog);
  }
  list.insert(list.end(), messages_.begin(), messages_.end());
  return list;
}

bool TConsoleDialogs::Answer(uint64_t id, QuestionAnswer answer) {
  {
    std::lock_guard lock(mu_);
    auto q = std::find_if(questions_.begin(), questions_.end(),
                          [id](const Waiting& w) { return w.dialog.id == id; });
    if (q != questions_.end()) {
      const bool fits = q->dialog.kind == Kind::kYesNo
                            ? answer == QuestionAnswer::kYes || answer == QuestionAnswer::kNo
                            : answer == QuestionAnswer::kOk || answer == QuestionAnswer::kCancel;
      // The first answer stands; a second press, perhaps from another page, is refused.
      if (!fits || q->answer) return false;
      q->answer = answer;
    } else {
      auto m = std::find_if(messages_.begin(), messages_.end(),
                            [id](const Dialog& d) { return d.id == id; });
      if (m == messages_.end() || answer != QuestionAnswer::kOk) return false;
      messages_.erase(m);
    }
  }
  answered_.notify_all();
  if (changed_) changed_();
  return true;
}

void TConsoleDialogs::Shutdown() {
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
  }
  answered_.notify_all();
}

}  // namespace kelvane
