#pragma once
// TableCreator: writes a new, empty table from field definition lines "NAME;T;LEN;DEC" (for
// example "LASTCHANGE;C;16;0") at the place its dataset names (resolved DatabaseName +
// TableName) and opens the dataset on it.

#include <string>
#include <string_view>
#include <vector>

#include "dbf/dbfbuilder.h"

namespace kelvane {

class TableDataSet;

class TableCreator {
 public:
  TableDataSet* DBFTable = nullptr;  // must be closed when Create is called
  DbfKind DBFType =
      DbfKind::Clipper;        // Clipper and DBaseIII: 0x03/0x83; DBaseIV 0x8B; FoxPro2 0xF5
  bool AutoOverwrite = false;  // false: an existing file needs the operator's OK
  std::vector<std::string> CreateFields;

  // Parses one definition line; false when it breaks the rules (a name without blanks before
  // the first ";", exactly one type letter, the length up to the next ";", the decimals in at
  // most 3 characters after it, smaller than the length).
  static bool ParseFieldLine(std::string_view line, DbfFieldDef& out);

  // Raises "A table is not assigned to this object", "Cannot perform this operation on an open
  // table", "Field list is invalid" (nothing written; also for two names that are the same in
  // their first 10 characters, the part a DBF header keeps). False when the operator declines to
  // overwrite an existing file. True when the table was written; the dataset is then open.
  bool Create();
};

}  // namespace kelvane
