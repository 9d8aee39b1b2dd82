/*
 * Builds the API's answers through the JSON library, which does the quoting and escaping, and
 * reads single text fields out of request bodies.
 */
#include "shell/console/console_json.h"

#include <nlohmann/json.hpp>

#include "platform/codepage.h"

namespace kelvane::ConsoleJson {

using nlohmann::json;

std::string Ansi(std::string_view text) { return CodePage::AnsiToUtf8(text); }

std::string Error(const std::string& text) { return json{{"error", Ansi(text)}}.dump(); }

std::string Token(const std::string& csrf) { return json{{"token", csrf}}.dump(); }

std::string Session(const std::string& csrf, const std::string& panel0) {
  return json{{"logged_in", !csrf.empty()}, {"token", csrf}, {"panel0", panel0}}.dump();
}

std::string Field(const std::string& body, const std::string& name) {
  // With exceptions off, a malformed body parses to a discarded value, which is not an object and
  // so gives "".
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return {};
  auto it = j.find(name);
  // A field of another type, such as {"password": 5}, gives "" as well.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Topics(const std::set<std::string>& topics) { return json(topics).dump(); }

}  // namespace kelvane::ConsoleJson
