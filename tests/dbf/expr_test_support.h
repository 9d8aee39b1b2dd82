#pragma once
// An in-memory record for expression tests and benchmarks: fields are stored as the raw DBF
// bytes of one record (C left-aligned, N right-aligned, D YYYYMMDD, L one character).

#include <map>
#include <string>
#include <vector>

#include "dbf/expr.h"
#include "platform/strutil.h"

namespace kelvane::testing {

class MemRecord : public ExprRecordSource {
 public:
  MemRecord(std::string alias, std::vector<ExprFieldInfo> fields)
      : alias_(std::move(alias)), fields_(std::move(fields)) {
    for (const ExprFieldInfo& f : fields_) {
      offsets_.push_back(buffer_.size());
      buffer_.append(static_cast<size_t>(f.length), ' ');
    }
  }

  // Stores `value` in the field as the table engine would: C padded on the right, N and F
  // right-aligned, anything else as given (cut or padded to the field length).
  MemRecord& Set(std::string_view name, std::string_view value) {
    int i = FindField(name);
    const ExprFieldInfo& f = fields_.at(static_cast<size_t>(i));
    std::string v(value.substr(0, static_cast<size_t>(f.length)));
    size_t len = static_cast<size_t>(f.length);
    v = (f.type == 'N' || f.type == 'F') ? PadLeft(v, len) : PadRight(v, len);
    buffer_.replace(offsets_[static_cast<size_t>(i)], len, v);
    return *this;
  }
  MemRecord& SetMemo(std::string_view name, std::string text) {
    memos_[FindField(name)] = std::move(text);
    return *this;
  }
  void Clear() {
    buffer_.assign(buffer_.size(), ' ');
    memos_.clear();
  }

  std::string_view Alias() const override { return alias_; }
  int FieldCount() const override { return static_cast<int>(fields_.size()); }
  int FindField(std::string_view name) const override {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (SameText(fields_[i].name, name)) return static_cast<int>(i);
    }
    return -1;
  }
  ExprFieldInfo Field(int index) const override { return fields_.at(static_cast<size_t>(index)); }
  std::string_view RawField(int index) const override {
    return std::string_view(buffer_).substr(offsets_[static_cast<size_t>(index)],
                                            static_cast<size_t>(fields_[index].length));
  }
  void ReadMemo(int index, std::string& out) const override {
    auto it = memos_.find(index);
    out = it == memos_.end() ? std::string() : it->second;
  }
  bool Deleted() const override { return deleted; }
  int64_t RecNo() const override { return recno; }
  bool Bof() const override { return bof; }
  bool Eof() const override { return eof; }

  bool deleted = false;
  int64_t recno = 1;
  bool bof = false, eof = false;
  std::string buffer_;  // the record's field bytes (no deletion flag)

 private:
  std::string alias_;
  std::vector<ExprFieldInfo> fields_;
  std::vector<size_t> offsets_;
  std::map<int, std::string> memos_;
};

}  // namespace kelvane::testing
