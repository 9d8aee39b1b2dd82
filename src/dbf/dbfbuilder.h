#pragma once
// Writes a new, empty DBF table (and its DBT memo file) from a list of fields.
//
// Table file written (little-endian):
//   0     version byte: 0x03, or with an M, B or G field 0x83 (Clipper, dBase III),
//         0x8B (dBase IV), 0xF5 (FoxPro 2)
//   1-3   date of creation: year mod 100, month, day
//   4-7   record count 0
//   8-9   header length 33 + 32 x fields
//   10-11 record length 1 + sum of the field lengths
//   12-31 zero
//   then one 32-byte descriptor per field: name (11 bytes, zero-padded), type letter, 4 zero
//   bytes, length (a C field: low byte here, high byte in the next), decimals, 14 zero bytes;
//   then 0x0D, then the end-of-file mark 0x1A.
// Memo file (same name, extension ".DBT"), 513 bytes: next free block 1 in bytes 0-3, the table's
// base file name from byte 8, zeros to byte 511, then 0x1A. Every kind gets this (dBase III)
// memo layout; the system only creates Clipper tables.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/dbftypes.h"

namespace kelvane {

enum class DbfKind { Clipper, DBaseIII, DBaseIV, FoxPro2 };

struct DbfFieldDef {
  std::string name;
  char type = 'C';
  uint32_t length = 0;
  uint32_t decimals = 0;
};

class DbfBuilder {
 public:
  // Creates the table `path` (".DBF" added when the name has no extension; a relative path is
  // taken from the current folder), replacing an old file of that name. Names are upper-cased and
  // cut to 10 characters; M, B, G get length 10, D length 8, L length 1 (decimals 0); C fields
  // may be up to 65,535 long. Raises ETableError "Field list is invalid" for an empty list, an
  // unknown type letter, a zero length or a record longer than 65,535 bytes; file failures raise
  // ETableError with the engine's texts. Returns the path of the table written.
  static std::string Create(std::string_view path, DbfKind kind,
                            const std::vector<DbfFieldDef>& fields);

  // Writes an empty table whose record layout equals that of `fields` exactly (names, types,
  // lengths and decimals as they stand, no normalising), with the given version byte. Pack uses
  // it for the copy of an open table. A memo file is written when a field is of type M, B or G.
  static void CreateLike(const std::string& path, uint8_t version,
                         const std::vector<DbfField>& fields);
};

}  // namespace kelvane
