#pragma once

#include <string>

namespace kelvane {

// Major, minor and release, two digits at least each, joined by dots: "16.06.21".
std::string ServerVersion();

}  // namespace kelvane
