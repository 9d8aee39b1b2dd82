#pragma once
// Socket-layer basics: the layer's exception, the check applied to every receive and send, and
// the one-time start of the socket library (which makes sure a peer that goes away during a
// send can never end the process with SIGPIPE).

#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvane {

// Socket failures. The message reads "Windows socket error: <system message> (<code>), in
// '<where>'", the wording the terminals' operators know, with the errno text and number.
class EZrSocketError : public std::runtime_error {
 public:
  explicit EZrSocketError(const std::string& message) : std::runtime_error(message) {}
};

// The standard message for errno value `code` at `where`.
std::string SocketErrorText(int code, std::string_view where);
[[noreturn]] void RaiseSocketError(int code, std::string_view where);

// Applied to the result of every receive and send: a result other than -1 comes back unchanged.
// For -1 with a connection aborted by the peer (EPIPE, ECONNABORTED) it returns -1 quietly; any
// other error raises EZrSocketError "... in 'TZrListenThread'".
long CheckSocketResult(long result);

// Started once before any socket is opened; safe to call again. Ignores SIGPIPE for the whole
// process (sends use MSG_NOSIGNAL as well).
void StartSocketLibrary();

}  // namespace kelvane
