/*
 * Holds waiting and bumped-off clerk messages in two queues, where new entries join the back and
 * the oldest leave from the front once a queue is over its bound.
 */
#include "shell/clerk_messages.h"

#include "server/status_log.h"

namespace kelvane {

void TClerkMessages::Add(std::string text) {
  messages_.push_back(std::move(text));
  while (messages_.size() > kMaxEntries) {
    WriteStatus("VCL", "Clerk message list full, dropped: " + messages_.front());
    messages_.pop_front();
  }
}

bool TClerkMessages::BumpOff(size_t index) {
  if (index >= messages_.size()) return false;
  bumped_.push_back(std::move(messages_[index]));
  messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(index));
  while (bumped_.size() > kMaxEntries) bumped_.pop_front();
  return true;
}

std::vector<std::string> TClerkMessages::Rows(std::string_view text) {
  std::vector<std::string> rows;
  size_t start = 0;
  for (;;) {
    size_t mark = text.find(kClerkMark, start);
    rows.emplace_back(text.substr(start, mark - start));
    // Without a further mark the row above took the rest of the text, so empty text yields one
    // empty row and a trailing mark yields an empty last row.
    if (mark == std::string_view::npos) return rows;
    start = mark + 1;
  }
}

}  // namespace kelvane
