#pragma once
// Small JSON texts of the console's API. Text from the server's side is Windows-1252 and goes
// out as UTF-8 (Ansi); what the page sends is UTF-8.

#include <set>
#include <string>
#include <string_view>

namespace kelvane::ConsoleJson {

std::string Error(const std::string& text);
std::string Token(const std::string& csrf);
// Whether a session exists (its token then) and the server's status panel 0.
std::string Session(const std::string& csrf, const std::string& panel0);
// The text field `name` of a JSON object; "" when the body is not an object or lacks it.
std::string Field(const std::string& body, const std::string& name);
std::string Topics(const std::set<std::string>& topics);
// Windows-1252 text of the server as UTF-8.
std::string Ansi(std::string_view text);

}  // namespace kelvane::ConsoleJson
