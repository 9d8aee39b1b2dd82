#pragma once
// The console's pages, compiled into the program: one HTML page, its style sheet and its
// script (plain JavaScript, no framework).

#include <string_view>

namespace kelvane {

extern const std::string_view kConsoleIndexHtml;
extern const std::string_view kConsoleCss;
extern const std::string_view kConsoleJs;

}  // namespace kelvane
