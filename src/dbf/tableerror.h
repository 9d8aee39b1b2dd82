#pragma once
// The table engine's failure: message only, carrying the engine's own texts ("Error on Read of
// file <name>", "Table Header for <name> is invalid", ...). Raised by every engine class.

#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvane {

class ETableError : public std::runtime_error {
 public:
  explicit ETableError(const std::string& message) : std::runtime_error(message) {}
};

// Replaces the "%s" / "%d" placeholders of `pattern` in order with `args`.
std::string TableMessage(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace kelvane
