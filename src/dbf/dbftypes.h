#pragma once
// Small types shared by the table engine's classes.

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane {

// One field of an open table: the descriptor as stored plus its place in the record.
struct DbfField {
  std::string name;       // as stored, at most 10 significant characters
  char type = 'C';        // type letter: C N F D L M B G (I T Y in version-0x30 tables)
  uint32_t length = 0;    // C: byte 16 + 256 x byte 17; others byte 16
  uint32_t decimals = 0;  // 0 for C
  uint32_t offset = 0;    // byte offset inside the record (byte 0 is the deletion flag)
  int number = 0;         // 1-based field number
};

inline constexpr uint32_t kDbfHeaderSize = 32;
inline constexpr uint32_t kDbfDescriptorSize = 32;
inline constexpr char kDbfDescriptorEnd = 0x0D;
inline constexpr char kDbfEof = 0x1A;
inline constexpr uint32_t kMemoBlockSize = 512;

// The table file for `name`: ".DBF" added when the name has no extension; an absolute path is
// used as given, a relative one is taken from the current folder.
std::string TablePathFor(std::string_view name);
// The memo file beside a table: the table's path with the extension ".DBT".
std::string MemoPathFor(std::string_view table_path);
// The name without folder and extension ("TABLE100" for "/data/TABLE100.DBF").
std::string BaseFileName(std::string_view path);

bool IsMemoType(char type);  // M, B, G: a 10-character block number

}  // namespace kelvane
