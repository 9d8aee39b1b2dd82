// Fuzz target: the expression language (compile, evaluate, index key, filter).

#include <string>
#include <string_view>
#include <vector>

#include "dbf/expr.h"
#include "platform/strutil.h"
#include "targets.h"

namespace kelvane::fuzz {

namespace {

// A record of one table with a field of every type the language decodes.
class FixedRecord : public ExprRecordSource {
 public:
  // `values` holds each field's raw bytes in field order (already of the field's length).
  FixedRecord(std::vector<std::string> values, std::string memo, int64_t recno, bool deleted)
      : values_(std::move(values)), memo_(std::move(memo)), recno_(recno), deleted_(deleted) {}

  std::string_view Alias() const override { return "PLU100"; }
  int FieldCount() const override { return static_cast<int>(kFields.size()); }
  // An unknown name gives -1, never an exception; any other result is a position in kFields that
  // Field, RawField and ReadMemo accept.
  int FindField(std::string_view name) const override {
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (SameText(kFields[i].name, name)) return static_cast<int>(i);
    }
    return -1;
  }
  // An index outside kFields throws std::out_of_range, which the ETableExpression handlers in
  // FuzzExpr do not catch.
  ExprFieldInfo Field(int index) const override { return kFields.at(static_cast<size_t>(index)); }
  // The view points into values_, so it holds only while this record lives.
  std::string_view RawField(int index) const override { return values_.at(index); }
  // Overwrites `out` in every case, so a reused buffer keeps no earlier text. Only the 'M' field
  // has memo text: NOTES gives memo_, PICTURE (type 'B') gives an empty string.
  void ReadMemo(int index, std::string& out) const override {
    out = kFields.at(static_cast<size_t>(index)).type == 'M' ? memo_ : std::string();
  }
  bool Deleted() const override { return deleted_; }
  int64_t RecNo() const override { return recno_; }

  // Shared by both records. The order and lengths here must match the literals in FilledRecord,
  // since RawField neither pads nor cuts.
  static inline const std::vector<ExprFieldInfo> kFields = {
      {"PLU_NUM", 'C', 16, 0}, {"DESC", 'C', 20, 0},  {"PRICE", 'N', 10, 2},
      {"QTY", 'N', 5, 0},      {"RATE", 'F', 8, 3},   {"SOLD", 'D', 8, 0},
      {"ACTIVE", 'L', 1, 0},   {"NOTES", 'M', 10, 0}, {"PICTURE", 'B', 10, 0},
  };

 private:
  std::vector<std::string> values_;
  std::string memo_;
  int64_t recno_;
  bool deleted_;
};

FixedRecord FilledRecord() {
  return FixedRecord({"0000000000012345", "Flat white          ", "      4.50", "  -12", "   0.125",
                      "20261215", "T", "         1", "          "},
                     "Oat milk on request\r\nExtra shot", 7, false);
}

// Blank fields, as in a freshly appended record, and deleted.
FixedRecord BlankRecord() {
  std::vector<std::string> values;
  // Widths come from kFields, so QTY becomes five spaces and a changed length is followed here by
  // itself.
  for (const ExprFieldInfo& f : FixedRecord::kFields) {
    values.emplace_back(static_cast<size_t>(f.length), ' ');
  }
  return FixedRecord(std::move(values), "", 1, true);
}

void CheckKey(const ExprKeyFormat& format, const std::string& key) {
  FuzzCheck(key.size() == (format.type == 'D' ? 8u : static_cast<size_t>(format.size)),
            "an encoded key has the key size");
}

}  // namespace

int FuzzExpr(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ExprOptions options;
  // Byte 0 = 5 (binary 101) sets case_insensitive, leaves wildcard off and compiles against the
  // blank record. An input of one byte compiles an empty text.
  options.case_insensitive = (data[0] & 1) != 0;
  options.wildcard = (data[0] & 2) != 0;
  const bool blank_first = (data[0] & 4) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Both records are declared outside the try blocks because the evaluators are given their
  // addresses and must not outlive them.
  const FixedRecord filled = FilledRecord();
  const FixedRecord blank = BlankRecord();
  const FixedRecord& table = blank_first ? blank : filled;
  const FixedRecord& other = blank_first ? filled : blank;

  try {
    ExprEvaluator e = ExprEvaluator::Compile(text, &table, options);
    e.FieldList();
    e.Evaluate();
    e.Evaluate(&other);
    // The format is taken once and serves both records, so the second key must come out at the
    // same size as the first.
    const ExprKeyFormat format = e.KeyFormat();
    FuzzCheck(format.size >= 0, "a key size is not negative");
    std::string key;
    e.EvaluateKey(format, key);
    CheckKey(format, key);
    e.EvaluateKey(format, key, &other);  // the other record may give another type
    CheckKey(format, key);
  } catch (const ETableExpression&) {
  }
  // A separate try, so a text refused as a value or key is still tried as a filter.
  try {
    ExprEvaluator f = ExprEvaluator::CompileFilter(text, &table, options);
    f.EvaluateFilter();
    f.EvaluateFilter();  // the scratch buffers are reused on the next record
  } catch (const ETableExpression&) {
  }
  return 0;
}

}  // namespace kelvane::fuzz
