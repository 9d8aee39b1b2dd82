/*
 * Adapts a table to the expression evaluator. Field numbers counted from 1 become indexes counted
 * from 0, raw bytes come from whichever record buffer is selected, and memo text is fetched
 * through the block number stored in the record.
 */
#include "dbf/table_record_source.h"

#include <charconv>

#include "platform/strutil.h"

namespace kelvane {

TableRecordSource::TableRecordSource(DbfTable& table, Buffer buffer)
    : table_(table), buffer_(buffer), alias_(table.IsOpen() ? table.Alias() : std::string()) {}

int TableRecordSource::FindField(std::string_view name) const {
  // The table's own rule: trailing blanks dropped, the first 10 characters significant, a name
  // longer than 11 characters matches nothing.
  const DbfField* f = table_.FindField(name);
  return f ? f->number - 1 : -1;
}

ExprFieldInfo TableRecordSource::Field(int index) const {
  const DbfField& f = table_.Field(index);
  return ExprFieldInfo{f.name, f.type, static_cast<int>(f.length), static_cast<int>(f.decimals)};
}

std::string_view TableRecordSource::RawField(int index) const {
  const DbfField& f = table_.Field(index);
  return std::string_view(Record() + f.offset, f.length);
}

void TableRecordSource::ReadMemo(int index, std::string& out) const {
  out.clear();
  const DbfField& f = table_.Field(index);
  if (!IsMemoType(f.type)) return;
  std::string_view t = Trim(RawField(index));
  uint32_t block = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), block);
  // The number must fill the whole trimmed field: "12" reads block 12, while an empty field, "12x"
  // or 0 leaves the text empty.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || block == 0) return;
  table_.Memo().Read(block, out);
}

}  // namespace kelvane
