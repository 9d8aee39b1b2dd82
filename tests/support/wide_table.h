#pragma once
// A table large enough that its DBF READ reply does not fit into the socket buffers of both ends:
// `records` records of one 4000-byte text field of "x", written straight into the file.

#include <fstream>
#include <string>

#include "dbf/dbfbuilder.h"

namespace kelvane {

inline void MakeWideTable(const std::string& path, int records) {
  DbfBuilder::Create(path, DbfKind::Clipper, {DbfFieldDef{"TEXT", 'C', 4000, 0}});
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  char header[12];
  f.read(header, sizeof header);
  // Bytes 8-9: the header length; the records follow it, then the end-of-file mark.
  const int header_length =
      static_cast<unsigned char>(header[8]) | static_cast<unsigned char>(header[9]) << 8;
  const std::string record = " " + std::string(4000, 'x');
  f.seekp(header_length);
  for (int i = 0; i < records; ++i) {
    f.write(record.data(), static_cast<std::streamsize>(record.size()));
  }
  f.put('\x1A');
  // Bytes 4-7: the record count.
  const char count[4] = {static_cast<char>(records & 0xFF), static_cast<char>(records >> 8 & 0xFF),
                         static_cast<char>(records >> 16 & 0xFF), 0};
  f.seekp(4);
  f.write(count, 4);
}

}  // namespace kelvane
