/*
 * Turns a list of fields into the bytes of an empty table and, when needed, its memo file. Create
 * normalises and checks the definitions, picks the version byte and settles the path; CreateLike
 * takes its arguments as they are. Both end in WriteFiles, which lays out the header. The path
 * helpers are shared with DbfTable, so creating and opening a table derive the same names.
 */
#include "dbf/dbfbuilder.h"

#include <cstring>
#include <filesystem>

#include "dbf/tableerror.h"
#include "platform/byteorder.h"
#include "platform/filenames.h"
#include "platform/osfile.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"

namespace kelvane {

// Just the last path part is searched for a dot: in folder /data, "cust" becomes "/data/cust.DBF"
// and "a.b/cust" becomes "/data/a.b/cust.DBF", while "cust.old" keeps its extension.
std::string TablePathFor(std::string_view name) {
  std::string path(name);
  std::string base = BaseName(path);
  if (base.find('.') == std::string::npos) path += ".DBF";
  if (!path.empty() && path[0] != '/') {
    path = (std::filesystem::current_path() / path).string();
  }
  return path;
}

// Cuts at the last dot only, so "/d/a.b.DBF" gives "/d/a.b.DBT".
std::string MemoPathFor(std::string_view table_path) {
  std::string dir = DirName(table_path);
  std::string base = BaseName(table_path);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return JoinPath(dir, base + ".DBT");
}

std::string BaseFileName(std::string_view path) {
  std::string base = BaseName(path);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base;
}

// Fields of these types hold a block number in the memo file as text, not the content itself.
bool IsMemoType(char type) { return type == 'M' || type == 'B' || type == 'G'; }

namespace {

void WriteAll(OsFile& f, uint64_t offset, const void* data, size_t n) {
  if (!f.WriteAt(offset, data, n)) {
    throw ETableError(TableMessage("Error writing to %s", {f.Path()}));
  }
}

void WriteFiles(const std::string& path, uint8_t version, const std::vector<DbfField>& fields) {
  bool has_memo = false;
  // Starts at 1 for the deletion flag. Fields of 20 and 8 bytes give 29, and opening the table
  // demands exactly this sum.
  uint32_t record_length = 1;
  for (const DbfField& f : fields) {
    record_length += f.length;
    has_memo = has_memo || IsMemoType(f.type);
  }
  const uint32_t header_length = 33 + kDbfDescriptorSize * static_cast<uint32_t>(fields.size());
  // Both lengths are stored in 16 bits, which allows at most 2,046 descriptors. The test comes
  // before any file is created, so a refused list leaves the disk untouched.
  if (fields.empty() || record_length > 0xFFFF || header_length > 0xFFFF) {
    throw ETableError("Field list is invalid");
  }

  // Zero-filled, which already supplies the record count of 0 and the padding; the extra byte
  // takes the end mark.
  std::vector<uint8_t> bytes(header_length + 1, 0);
  DateTime now = Now();
  bytes[0] = version;
  bytes[1] = static_cast<uint8_t>(now.year % 100);
  bytes[2] = static_cast<uint8_t>(now.month);
  bytes[3] = static_cast<uint8_t>(now.day);
  Put16(&bytes[8], header_length);
  Put16(&bytes[10], record_length);
  uint8_t* d = &bytes[kDbfHeaderSize];
  for (const DbfField& f : fields) {
    // Ten bytes at most, so the eleventh stays 0 and ends the name.
    std::memcpy(d, f.name.data(), std::min<size_t>(f.name.size(), 10));
    d[11] = static_cast<uint8_t>(f.type);
    if (f.type == 'C') {
      // A length of 300 is stored as 44 and 1, read back as 44 + 256 x 1.
      Put16(d + 16, f.length);  // low byte, then the high byte in the decimals' place
    } else {
      d[16] = static_cast<uint8_t>(f.length);
      d[17] = static_cast<uint8_t>(f.decimals);
    }
    d += kDbfDescriptorSize;
  }
  bytes[header_length - 1] = kDbfDescriptorEnd;
  bytes[header_length] = kDbfEof;

  OsFile table = OsFile::Create(path);
  WriteAll(table, 0, bytes.data(), bytes.size());
  if (!table.Close()) throw ETableError(TableMessage("Error in Close of file %s", {path}));

  if (!has_memo) return;
  std::string memo_path = ResolvePath(MemoPathFor(path));
  std::vector<uint8_t> block(kMemoBlockSize + 1, 0);
  // Block 0 is this header, so the first memo goes to block 1 and a reference of 0 can mean no
  // memo.
  Put32(block.data(), 1);
  std::string base = BaseFileName(path);
  std::memcpy(&block[8], base.data(), std::min<size_t>(base.size(), kMemoBlockSize - 8));
  block[kMemoBlockSize] = kDbfEof;
  OsFile memo = OsFile::Create(memo_path);
  WriteAll(memo, 0, block.data(), block.size());
  if (!memo.Close()) throw ETableError(TableMessage("Error in Close of file %s", {memo_path}));
}

}  // namespace

// Nothing is written until every definition has passed.
std::string DbfBuilder::Create(std::string_view path, DbfKind kind,
                               const std::vector<DbfFieldDef>& defs) {
  std::vector<DbfField> fields;
  bool has_memo = false;
  for (const DbfFieldDef& def : defs) {
    DbfField f;
    f.name = UpperCase(def.name.substr(0, 10));
    f.type = UpperChar(def.type);
    f.length = def.length;
    f.decimals = def.decimals;
    switch (f.type) {
      case 'M':
      case 'B':
      case 'G':
        // Fixed widths replace whatever length the definition gave.
        f.length = 10, f.decimals = 0, has_memo = true;
        break;
      case 'D':
        f.length = 8, f.decimals = 0;
        break;
      case 'L':
        f.length = 1, f.decimals = 0;
        break;
      case 'C':
        f.decimals = 0;
        if (f.length > 0xFFFF) throw ETableError("Field list is invalid");
        break;
      case 'N':
      case 'F':
        // Length and decimals get one byte each in the descriptor of a numeric field.
        if (f.length > 0xFF || f.decimals > 0xFF) throw ETableError("Field list is invalid");
        break;
      default:
        throw ETableError("Field list is invalid");
    }
    // Tested after the widths are fixed: a D field defined with length 0 has 8 by now and passes,
    // a C field with 0 does not.
    if (f.length == 0 || f.name.empty()) throw ETableError("Field list is invalid");
    fields.push_back(std::move(f));
  }
  // Stays 0x03 for every kind when no memo field is present.
  uint8_t version = 0x03;
  if (has_memo) {
    switch (kind) {
      case DbfKind::Clipper:
      case DbfKind::DBaseIII:
        version = 0x83;
        break;
      case DbfKind::DBaseIV:
        version = 0x8B;
        break;
      case DbfKind::FoxPro2:
        version = 0xF5;
        break;
    }
  }
  std::string target = TablePathFor(path);
  // An existing file of another letter case is the same table: replace it under its own name.
  target = ResolvePath(target);
  WriteFiles(target, version, fields);
  return target;
}

// The path is used as given, with no extension added and no letter-case lookup, and the version
// byte is not matched against the fields.
void DbfBuilder::CreateLike(const std::string& path, uint8_t version,
                            const std::vector<DbfField>& fields) {
  WriteFiles(path, version, fields);
}

}  // namespace kelvane
