#pragma once
// Exceptions shared by every layer. Each carries the system's own message text; handlers turn
// them into reply lines or status-log lines in one place.

#include <stdexcept>
#include <string>

namespace kelvane {

// The server's own exception: message only. Raised by GetParam ("Command Incomplete : ...")
// and ServerLock ("Server Lock Failed in <table>").
class EKVSServer : public std::runtime_error {
 public:
  explicit EKVSServer(const std::string& message) : std::runtime_error(message) {}
};

// A text that should be a number or a date and is not, e.g. "'abc' is not a valid floating
// point value". Its message is what a handler puts after its operation prefix.
class EConvertError : public std::runtime_error {
 public:
  explicit EConvertError(const std::string& message) : std::runtime_error(message) {}
};

// A piece of work refused or cut short because the server is stopping: the terminal's
// connection is closed (or it is answered) with a status-log line, never a crash report.
class EStopping : public std::runtime_error {
 public:
  explicit EStopping(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace kelvane
