/*
 * Turns text definition lines into field definitions and writes an empty table from them. Create
 * checks the dataset, parses every line and then asks about an existing file, all before it
 * writes, so a bad list or a refusal leaves that file as it was.
 */
#include "dbf/tablecreator.h"

#include <charconv>
#include <set>

#include "dbf/operator_question.h"
#include "dbf/tabledataset.h"
#include "platform/filenames.h"
#include "platform/strutil.h"

namespace kelvane {
namespace {

bool ParseNumber(std::string_view text, uint32_t& out) {
  text = Trim(text);
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  // The digits must fill the whole trimmed text: "16" passes, while "16a" or a value beyond 32
  // bits does not.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

bool TableCreator::ParseFieldLine(std::string_view line, DbfFieldDef& out) {
  size_t semi = line.find(';');
  if (semi == std::string_view::npos) return false;
  std::string_view name = line.substr(0, semi);
  std::string_view rest = line.substr(semi + 1);
  // Exactly one type letter, then ";".
  if (rest.size() < 2 || rest[1] != ';') return false;
  char type = UpperChar(rest[0]);
  if (std::string_view("CNFDLMBG").find(type) == std::string_view::npos) return false;
  rest = rest.substr(2);
  // For "LASTCHANGE;C;16;0" the rest is now "16;0", which splits into length 16 and decimals 0.
  size_t semi2 = rest.find(';');
  if (semi2 == std::string_view::npos) return false;
  uint32_t length = 0, decimals = 0;
  if (!ParseNumber(rest.substr(0, semi2), length)) return false;
  std::string_view dec = rest.substr(semi2 + 1);
  if (Trim(dec).size() > 3 || !ParseNumber(dec, decimals)) return false;
  // A field name is one word; the decimals are a part of the length.
  if (name.empty() || decimals >= length) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) <= ' ') return false;
  }
  out.name = UpperCase(name);
  out.type = type;
  out.length = length;
  out.decimals = decimals;
  return true;
}

bool TableCreator::Create() {
  if (DBFTable == nullptr) throw EDatabaseError("A table is not assigned to this object");
  if (DBFTable->Active()) throw EDatabaseError("Cannot perform this operation on an open table");
  if (DBFTable->TableName().empty()) throw EDatabaseError("Table name missing");
  std::string target = DBFTable->FullPath();

  std::vector<DbfFieldDef> defs;
  std::set<std::string> names;  // as the header keeps them: the first 10 characters
  for (const std::string& line : CreateFields) {
    DbfFieldDef def;
    // The insert reports a repeat: "CUSTOMERNAME1" and "CUSTOMERNAME2" both shorten to
    // "CUSTOMERNA", so the second one is refused.
    if (!ParseFieldLine(line, def) || !names.insert(def.name.substr(0, 10)).second) {
      throw EDatabaseError("Field list is invalid");
    }
    defs.push_back(std::move(def));
  }
  if (defs.empty()) throw EDatabaseError("Field list is invalid");

  if (FileExistsCi(target) && !AutoOverwrite) {
    QuestionAnswer answer = CurrentOperatorQuestion().Ask(
        "Table exists.  Do you want to overwrite?", QuestionButtons::kOkCancel);
    // With no console installed the answer is Cancel, so an existing table stays.
    if (answer != QuestionAnswer::kOk) return false;
  }
  DbfBuilder::Create(FileExistsCi(target) ? ResolvePath(target) : target, DBFType, defs);
  DBFTable->Open();
  return true;
}

}  // namespace kelvane
