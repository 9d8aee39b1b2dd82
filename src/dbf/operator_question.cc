/*
 * Keeps the installed question handler in an atomic pointer and falls back to a built-in one that
 * declines at once, so callers get a usable object even before anything is installed.
 */
#include "dbf/operator_question.h"

#include <atomic>

namespace kelvane {
namespace {

class NoOperator : public OperatorQuestion {
 public:
  QuestionAnswer Ask(const std::string&, QuestionButtons buttons) override {
    return buttons == QuestionButtons::kOkCancel ? QuestionAnswer::kCancel : QuestionAnswer::kNo;
  }
};

NoOperator no_operator;
std::atomic<OperatorQuestion*> installed{nullptr};

}  // namespace

OperatorQuestion& CurrentOperatorQuestion() {
  OperatorQuestion* q = installed.load();
  return q != nullptr ? *q : no_operator;
}

void SetOperatorQuestion(OperatorQuestion* question) { installed.store(question); }

}  // namespace kelvane
