#pragma once
// The help screens: the protocol describes itself. HELP answers the general screen; the HELP
// sub-command of TABLE, TRSUM, CLERK, STORE, STOCK and DBF answers that service's screen. A
// screen is the reply lines
//   "TEXT", "", "Available Commands", [legend lines], "",
//   for each command: its command line, then its description lines (four spaces in front),
//   "", "¦TEXT"
// followed by the "STAT¦OK¦<ms>" line of the request context.

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

using HelpScreen = std::vector<std::string>;

HelpScreen HelpGeneral();
HelpScreen HelpTable(std::string_view store);
HelpScreen HelpTrsum(std::string_view store);
HelpScreen HelpClerk(std::string_view store);
HelpScreen HelpStore(std::string_view store);
// `stock_code`: the stock group code the stock service holds ("01_" for store 012).
HelpScreen HelpStock(std::string_view stock_code);
HelpScreen HelpDbf();

}  // namespace kelvane
