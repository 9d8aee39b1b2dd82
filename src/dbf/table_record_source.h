#pragma once
// A DbfTable as the expression language sees it: its fields, and either its record buffer (the
// record being written) or the copy of the record as last read (the old key of a rewrite).
// Index keys and FOR conditions are evaluated through it.
//
// The alias is taken when the source is made: make it after the table is open. Not thread-safe.

#include <string>

#include "dbf/dbftable.h"
#include "dbf/expr.h"

namespace kelvane {

class TableRecordSource : public ExprRecordSource {
 public:
  enum class Buffer { kCurrent, kLastRead };

  explicit TableRecordSource(DbfTable& table, Buffer buffer = Buffer::kCurrent);

  std::string_view Alias() const override { return alias_; }
  int FieldCount() const override { return table_.FieldCount(); }
  // Never throws: a name of any length that names no field gives -1.
  int FindField(std::string_view name) const override;
  ExprFieldInfo Field(int index) const override;
  // Exactly the field's bytes of the chosen buffer.
  std::string_view RawField(int index) const override;
  void ReadMemo(int index, std::string& out) const override;
  bool Deleted() const override { return Record()[0] == '*'; }
  int64_t RecNo() const override { return pointed_ ? pointed_number_ : table_.RecNo(); }
  bool Bof() const override { return pointed_ ? false : table_.Bof(); }
  bool Eof() const override { return pointed_ ? false : table_.Eof(); }

  // Reads record `number` from `record` (RecordLength() bytes, for instance in the read-ahead
  // buffer) instead of the table's buffer, until pointed back with nullptr.
  void Point(const char* record, int64_t number) {
    pointed_ = record;
    pointed_number_ = number;
  }

 private:
  const char* Record() const {
    if (pointed_ != nullptr) return pointed_;
    return buffer_ == Buffer::kCurrent ? table_.RecordBuffer() : table_.LastReadBuffer();
  }

  DbfTable& table_;
  Buffer buffer_;
  std::string alias_;
  const char* pointed_ = nullptr;
  int64_t pointed_number_ = 0;
};

}  // namespace kelvane
