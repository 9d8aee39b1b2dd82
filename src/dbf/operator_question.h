#pragma once
// A question for the operator at the server's console (OK / Cancel or Yes / No). Asked only on
// the main thread. Until an operator console installs its own, every question gets its
// documented default answer: Cancel, or No.

#include <string>

namespace kelvane {

enum class QuestionButtons { kOkCancel, kYesNo };
enum class QuestionAnswer { kOk, kCancel, kYes, kNo };

class OperatorQuestion {
 public:
  virtual ~OperatorQuestion() = default;
  virtual QuestionAnswer Ask(const std::string& text, QuestionButtons buttons) = 0;
};

// The one in use (never null).
OperatorQuestion& CurrentOperatorQuestion();
// Installs `question` (nullptr: back to the default, which answers Cancel / No). The caller
// keeps it alive while installed.
void SetOperatorQuestion(OperatorQuestion* question);

}  // namespace kelvane
