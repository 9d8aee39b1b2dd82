/*
 * Prints the three constants from version_numbers.h into a fixed buffer, 6 becoming "06".
 */
#include "platform/version.h"

#include <cstdio>

#include "platform/version_numbers.h"

namespace kelvane {

std::string ServerVersion() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%02d", kVersionMajor, kVersionMinor, kVersionRelease);
  return buf;
}

}  // namespace kelvane
