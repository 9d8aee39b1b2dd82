#pragma once
// The xBase expression language of index keys, index FOR conditions and record filters.
//
// A text such as "PadR(LTrim(Upper(plu_num)),16)" or "ID < 9990" is compiled once into a tree
// (`ExprEvaluator`) and then evaluated against the current record of a table, once per record in
// every filter scan and index build. The key expressions live inside NTX files that the POS
// terminals share, so the language keeps the terminals' meaning, quirks included:
//   - NOT anywhere but at the start of a (sub)expression wraps the whole rest of it, so
//     "A .AND. .NOT. B .OR. C" is A AND ((NOT B) OR C);
//   - the result of arithmetic takes the type of its right operand;
//   - text comparison drops trailing spaces, and a right side that begins or ends with "*" is an
//     unanchored wildcard pattern ("SM*" matches SMITH and ASMITH).
//
// Field values are decoded from the record's raw DBF bytes: C left-aligned text (trailing spaces
// kept), N/F right-aligned decimal text (blank or invalid reads as 0), D "YYYYMMDD" (blank or
// "00000000" is the empty date), L true for one of "TtYyJj", M the memo text.
//
// Text from the network (the DBF READ filter) goes through the same compiler: any text either
// compiles or raises ETableExpression. Nesting depth and the length of text results are capped,
// so no text can exhaust the stack, memory or time.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// Every error of the expression language: compile errors and evaluation errors alike.
class ETableExpression : public std::runtime_error {
 public:
  explicit ETableExpression(const std::string& message) : std::runtime_error(message) {}
};

// The value types; ExprTypeName gives the names the error messages use.
enum class ExprType : uint8_t {
  kEmpty,     // no value: a missing function argument
  kText,      // bytes in the table's stored code page
  kNumber,    // floating point
  kInteger,   // whole number (LEN, AT, ASC, FIELDNO, RECNO ...), held in `number`
  kDate,      // Julian day number in `number`; 0 is the empty date
  kDateTime,  // Julian day with a fraction
  kBoolean,
  kMemo,  // memo text (and the raw text of field types the language does not decode)
};

const char* ExprTypeName(ExprType type);
// Number, Integer, Date and DateTime mix freely in arithmetic and comparison.
inline bool IsNumericType(ExprType t) {
  return t == ExprType::kNumber || t == ExprType::kInteger || t == ExprType::kDate ||
         t == ExprType::kDateTime;
}

// One value. `text` points into the record buffer, the compiled tree or a node's scratch
// buffer: it stays valid until the next evaluation of the same evaluator or the next change of
// the record, whichever comes first.
struct ExprValue {
  ExprType type = ExprType::kEmpty;
  bool boolean = false;
  double number = 0;
  std::string_view text;

  static ExprValue Text(std::string_view t) { return {ExprType::kText, false, 0, t}; }
  static ExprValue Number(double n, ExprType type = ExprType::kNumber) {
    return {type, false, n, {}};
  }
  static ExprValue Boolean(bool b) { return {ExprType::kBoolean, b, 0, {}}; }
  static ExprValue Date(double julian) { return {ExprType::kDate, false, julian, {}}; }
};

// Description of one field of the table, as the compiler needs it.
struct ExprFieldInfo {
  std::string name;  // as stored in the table's header, e.g. "PLU_NUM"
  char type = 'C';   // C, N, F, D, L, M (B and G are memo references as well)
  int length = 0;
  int decimals = 0;
};

// The current record of a table, as the expression language sees it. The table engine provides
// it through a thin adapter over its record buffer. Field numbers here are 0-based.
// All calls are made on the thread that evaluates.
class ExprRecordSource {
 public:
  virtual ~ExprRecordSource() = default;

  // The table's upper-cased base file name: the ALIAS of "ALIAS->NAME".
  virtual std::string_view Alias() const = 0;
  virtual int FieldCount() const = 0;
  // The field of that name without regard to case, or -1 (for any text, however long: names
  // come from expression texts and from TYPE() and FIELDNO() arguments).
  virtual int FindField(std::string_view name) const = 0;
  virtual ExprFieldInfo Field(int index) const = 0;
  // The field's bytes in the current record buffer (exactly the field's length).
  virtual std::string_view RawField(int index) const = 0;
  // The memo text of a memo field of the current record (empty when there is none).
  virtual void ReadMemo(int index, std::string& out) const { out.clear(); }
  virtual bool Deleted() const = 0;
  virtual int64_t RecNo() const = 0;
  virtual bool Bof() const { return false; }
  virtual bool Eof() const { return false; }
};

struct ExprOptions {
  bool case_insensitive = false;  // text comparison after upper-casing both sides
  bool wildcard = true;           // "*" and "?" in the right side of a text comparison
  // Converts the text literals of the expression when it is compiled: a filter written on the
  // program side (ANSI) compares its literals with field bytes in the table's code page. None:
  // literals stay as written.
  std::string (*literal_text)(std::string_view) = nullptr;
};

// How an index key is stored in an NTX file, found by evaluating the key expression once.
struct ExprKeyFormat {
  char type = 'C';   // C (text and Boolean), N (numbers), D (dates)
  int size = 0;      // key size in bytes
  int decimals = 0;  // N keys only
};

namespace expr_internal {
class Node;
struct KeyPlan;
}  // namespace expr_internal

// The compiled form of one expression text. Not thread-safe: evaluation reuses scratch buffers
// held in the tree, so one evaluator is used by one thread at a time (as its dataset is).
class ExprEvaluator {
 public:
  static constexpr int kMaxDepth = 500;                      // nesting levels of the tree
  static constexpr size_t kMaxTextLength = 1 << 20;          // bytes of any text result
  static constexpr size_t kMaxTextPerEvaluation = 16 << 20;  // bytes of text one evaluation writes
  static constexpr size_t kMaxExpressionLength = 1 << 16;    // characters of an expression text
  // What a record filter may examine in one pass over a table (bytes of text searched, compared
  // or written, plus one per record): a filter comes from the network, and a pass that would
  // take minutes is refused as an error instead.
  static constexpr uint64_t kFilterWorkBudget = uint64_t{1} << 32;

  // Compiles `text` against `table` (may be null: then no field names are known). The table
  // must outlive the evaluator. Raises ETableExpression.
  static ExprEvaluator Compile(std::string_view text, const ExprRecordSource* table,
                               ExprOptions options = {});
  // Compiles a record filter and evaluates it once on the table's current record; a result
  // that is not Boolean raises "Filter expression must return boolean result". When that one
  // evaluation fails, the type comes from the expression's shape (comparisons, logical
  // operators and functions, L fields are Boolean); when the shape cannot tell, its error is
  // raised.
  static ExprEvaluator CompileFilter(std::string_view text, const ExprRecordSource* table,
                                     ExprOptions options = {});

  ExprEvaluator(ExprEvaluator&&) noexcept;
  ExprEvaluator& operator=(ExprEvaluator&&) noexcept;
  ~ExprEvaluator();

  // Evaluates on the current record of the compile-time table, or of `record`, another source
  // with the same field layout (the as-last-read copy of a record when an old key is needed).
  ExprValue Evaluate();
  ExprValue Evaluate(const ExprRecordSource* record);
  // A filter's verdict for the current record; a non-Boolean result raises as CompileFilter.
  bool EvaluateFilter();

  // From here on the evaluations together may examine `units` bytes of text (0: no bound);
  // beyond, an evaluation raises ETableExpression "Filter examines more text than ...".
  void SetWorkBudget(uint64_t units);

  // The key format of an index over this expression: the expression is evaluated once on the
  // current record. Text and Boolean give C keys (Boolean of size 1), numbers N keys, dates
  // D keys (size 8).
  ExprKeyFormat KeyFormat();
  // The key of the current record (or of `record`) encoded for an NTX page: C text padded or
  // cut to the key size; D "YYYYMMDD" ("00000000" for the empty date); N the absolute value in
  // the key width with every space as "0", digits of negative values replaced by 92 - digit.
  void EvaluateKey(const ExprKeyFormat& format, std::string& out,
                   const ExprRecordSource* record = nullptr);
  // The same key written to `out`, exactly format.size bytes. Keys made of C fields and text
  // functions with literal arguments are written straight from the record's bytes.
  void EvaluateKey(const ExprKeyFormat& format, char* out,
                   const ExprRecordSource* record = nullptr);
  static void EncodeKey(const ExprValue& value, const ExprKeyFormat& format, std::string& out);

  // Whether EvaluateKey writes C keys straight from the record's bytes (C fields, "+" and text
  // functions with literal arguments) instead of evaluating the tree.
  bool DirectKey() const { return key_plan_ != nullptr; }
  // The type of the last evaluation (Empty before the first).
  ExprType ResultType() const { return result_type_; }
  // The names of the fields the expression uses, in order of first use, each followed by ";".
  std::string FieldList() const;
  const std::string& Text() const { return text_; }
  const ExprOptions& Options() const { return options_; }

 private:
  ExprEvaluator();
  ExprValue Run(const ExprRecordSource* record, bool key_mode);
  // Writes the key of the plan (C keys only), cut or padded with spaces to `size`.
  void WritePlannedKey(const ExprRecordSource* record, char* out, size_t size);

  std::string text_;                         // the expression as given
  const ExprRecordSource* table_ = nullptr;  // the compile-time table
  ExprOptions options_;
  std::unique_ptr<expr_internal::Node> root_;
  std::vector<std::string> fields_;                   // field names used, in order of first use
  std::vector<std::string*> buffers_;                 // the scratch buffers of the tree's nodes
  std::unique_ptr<expr_internal::KeyPlan> key_plan_;  // null when the key takes the tree
  std::string key_scratch_;                           // a key on its way to a char buffer
  ExprType result_type_ = ExprType::kEmpty;
  uint64_t work_budget_ = 0;  // 0: none
  uint64_t work_spent_ = 0;
};

}  // namespace kelvane
