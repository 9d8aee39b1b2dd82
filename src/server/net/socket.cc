/*
 * Sorts failed socket calls into two outcomes: a connection already gone comes back as -1, any
 * other error is thrown as EZrSocketError.
 */
#include "server/net/socket.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace kelvane {

std::string SocketErrorText(int code, std::string_view where) {
  std::string text = "Windows socket error: ";
  text += std::strerror(code);
  text += " (" + std::to_string(code) + "), in '";
  text += where;
  text += "'";
  return text;
}

void RaiseSocketError(int code, std::string_view where) {
  throw EZrSocketError(SocketErrorText(code, where));
}

long CheckSocketResult(long result) {
  if (result != -1) return result;
  const int code = errno;
  // ECONNRESET is not among these, so a reset throws.
  if (code == EPIPE || code == ECONNABORTED) return -1;
  RaiseSocketError(code, "TZrListenThread");
}

void StartSocketLibrary() {
  static std::once_flag once;
  // Without this, writing to a closed connection would end the process instead of failing with
  // EPIPE.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace kelvane
