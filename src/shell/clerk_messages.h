#pragma once
// TClerkMessages: the clerk messages that terminals send (journal lines that begin with the byte
// 0xFF) and the messages the operator has bumped off. Each entry is one text in which the byte
// 0xFF separates the rows of the message: "<title> <hh:nn:ss>ÿManager please" is shown as the
// rows "<title> <hh:nn:ss>" and "Manager please".
//
// Both lists are bounded: a terminal sending message after message cannot grow the server
// without end. Past the bound the oldest entry goes (a waiting message with a status-log line).
//
// Threads: the main thread only (the JOURNAL service has the main thread copy the list).

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

inline constexpr char kClerkMark = '\xFF';  // begins a clerk message, separates its rows

class TClerkMessages {
 public:
  static constexpr size_t kMaxEntries = 1000;  // in each list

  // Appends a message to the clerk messages list.
  void Add(std::string text);
  // Moves entry `index` of the clerk messages to the end of the bumped-off list. False (nothing
  // changes) for an index outside the list.
  bool BumpOff(size_t index);

  std::vector<std::string> Messages() const { return {messages_.begin(), messages_.end()}; }
  std::vector<std::string> Bumped() const { return {bumped_.begin(), bumped_.end()}; }

  // The rows of one entry: its parts between 0xFF bytes, the first being title and time.
  static std::vector<std::string> Rows(std::string_view text);

 private:
  std::deque<std::string> messages_;
  std::deque<std::string> bumped_;
};

}  // namespace kelvane
