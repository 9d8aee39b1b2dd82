/*
 * Builds the engine's message texts by copying a pattern and putting the arguments in place of its
 * placeholders, from left to right.
 */
#include "dbf/tableerror.h"

namespace kelvane {

std::string TableMessage(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  // Once the arguments run out, a remaining placeholder is copied unchanged.
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() &&
        (pattern[i + 1] == 's' || pattern[i + 1] == 'd') && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace kelvane
