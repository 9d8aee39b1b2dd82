// The compiler and the operators of the expression language.
//
// Compiling reads the text into a flat list of operands and operators, alternating between the
// two (a NOT at the start of a (sub)expression is the only prefix operator), then folds the list
// level by level, from level 2 (power) to level 8 (OR), each operator taking its neighbours,
// left to right within a level:
//   2  ^ **        3  * /        4  + -        5  = == EQ  # <> != NE  > GT  < LT
//   >= => GE  <= =< LE  $        6  NOT ! .NOT.        7  AND        8  OR

#include "dbf/expr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "dbf/expr_collate.h"
#include "dbf/expr_node.h"
#include "platform/dbfdate.h"
#include "platform/strutil.h"

namespace kelvane {

const char* ExprTypeName(ExprType type) {
  switch (type) {
    case ExprType::kEmpty:
      return "Empty";
    case ExprType::kText:
      return "Text";
    case ExprType::kNumber:
      return "Number";
    case ExprType::kInteger:
      return "Integer";
    case ExprType::kDate:
      return "Date";
    case ExprType::kDateTime:
      return "DateTime";
    case ExprType::kBoolean:
      return "Boolean";
    case ExprType::kMemo:
      return "Memo";
  }
  return "Empty";
}

namespace expr_internal {

// Errors of the language are raised as this one type, which CompileFilter catches around its trial
// run.
void Fail(const std::string& message) { throw ETableExpression(message); }

// Callers end a function or a switch branch with this call and return nothing after it, so it has
// to keep throwing.
void FailRequired(std::string_view what) {
  Fail("A " + std::string(what) + " value is required but invalid");
}

// Callers charge before they search or compare, so the step that would cross the limit is refused
// instead of carried out. Run adds the amount to the evaluator's running total afterwards.
void Work(EvalContext& ctx, size_t length) {
  ctx.work += length;
  if (ctx.work > ctx.work_limit) {
    Fail("Filter examines more text than one pass over a table may (" +
         std::to_string(ExprEvaluator::kFilterWorkBudget) + " characters)");
  }
}

// The result counts from the start of the haystack, not from `from`: looking for "B" in "ABAB"
// from 2 gives 3. The first test also keeps the unsigned subtraction below from wrapping.
size_t FindLinear(std::string_view haystack, std::string_view needle, size_t from) {
  if (from > haystack.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  // Too short to hold the needle (an empty text among them, whose data may be null).
  if (haystack.size() - from < needle.size()) return std::string_view::npos;
  const void* at =
      ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<size_t>(static_cast<const char*>(at) - haystack.data());
}

// Three limits apply in turn: the length of this one text, the work budget, and the sum of the
// texts written in this evaluation. Operators call it before they build their result, so a refused
// text is never allocated.
void Produce(EvalContext& ctx, size_t length, std::string_view what) {
  if (length > ExprEvaluator::kMaxTextLength) {
    Fail("Text result of " + std::string(what) + " would be longer than " +
         std::to_string(ExprEvaluator::kMaxTextLength) + " characters");
  }
  Work(ctx, length);
  ctx.produced += length;
  if (ctx.produced > ExprEvaluator::kMaxTextPerEvaluation) {
    Fail("Expression writes more than " + std::to_string(ExprEvaluator::kMaxTextPerEvaluation) +
         " characters of text in one evaluation");
  }
}

// The bounds are tested before the cast because converting a double outside the range of int is
// undefined. The fraction is cut toward zero, so 2.9 gives 2, and NaN gives 0 whatever the bounds
// are.
int ClampToInt(double value, int low, int high) {
  if (std::isnan(value)) return 0;
  if (value <= low) return low;
  if (value >= high) return high;
  return static_cast<int>(value);
}

namespace {

// Cuts spaces only, where TrimBlanks below also cuts tabs and control characters. The result is a
// view of the same characters, not a copy.
std::string_view TrimSpacesRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

// Searches `pattern` in `text`, where every position i of text below the pattern's length that
// faces a "?" in the pattern counts as "?" itself. Positions are taken from the start of the
// text, as the terminals' matcher does, not from each candidate position. So the search is a
// plain one in the text with those positions marked: linear, however the texts are made.
bool FindWithMarks(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return true;
  if (text.size() < pattern.size()) return false;
  if (pattern.find('?') == std::string_view::npos) {
    return expr_internal::FindLinear(text, pattern) != std::string_view::npos;
  }
  // The length test above keeps marked[j] in range. Pattern "?B" finds "XB", marked as "?B", but
  // not "AXB", which becomes "?XB": the mark stands at position 0 while the B is at 2.
  std::string marked(text);
  for (size_t j = 0; j < pattern.size(); ++j) {
    if (pattern[j] == '?') marked[j] = '?';
  }
  return expr_internal::FindLinear(marked, pattern) != std::string_view::npos;
}

}  // namespace

// A star at either end is removed and the rest is searched for anywhere in the text, so "AB*" also
// matches "XABC". With a leading star a "?" is an ordinary character; without one it goes through
// FindWithMarks.
bool WildcardMatch(std::string_view text, std::string_view pattern) {
  text = TrimSpacesRight(text);
  pattern = TrimSpacesRight(pattern);
  // The stars still count in this length: "AB*" needs a text of at least three characters.
  if (text.size() < pattern.size()) return false;
  if (pattern == "*") return !text.empty();
  bool leading = !pattern.empty() && pattern.front() == '*';
  if (leading) pattern.remove_prefix(1);
  if (!pattern.empty() && pattern.back() == '*') pattern.remove_suffix(1);
  if (leading) return expr_internal::FindLinear(text, pattern) != std::string_view::npos;
  return FindWithMarks(text, pattern);
}

// Gives a negative, zero or positive number for Verdict to read. The scratch strings belong to the
// caller so that their memory is reused from record to record; they are written only when case is
// ignored.
int CompareText(std::string_view left, std::string_view right, bool case_insensitive, bool wildcard,
                std::string& scratch_left, std::string& scratch_right) {
  // Emptiness is tested before the spaces are trimmed, so a text of no characters differs from one
  // made of spaces.
  if (left.empty()) return right.empty() ? 0 : -1;
  if (right.empty()) return 1;
  left = TrimSpacesRight(left);
  right = TrimSpacesRight(right);
  if (case_insensitive) {
    scratch_left.assign(left);
    for (char& c : scratch_left) c = UpperChar(c);
    scratch_right.assign(right);
    for (char& c : scratch_right) c = UpperChar(c);
    // The views move to the upper-cased copies only after both are filled, since the copies are
    // made from what the views pointed at.
    left = scratch_left;
    right = scratch_right;
  }
  if (wildcard && !right.empty() && (right.front() == '*' || right.back() == '*')) {
    // Only the right side can be a pattern. A mismatch is reported as -1, so besides "#" the
    // operators "<" and "<=" hold for it as well.
    return WildcardMatch(left, right) ? 0 : -1;
  }
  return CollateAnsi(left, right);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Nodes

class LiteralNode : public Node {
 public:
  explicit LiteralNode(ExprValue v) : value_(v) {}
  // The value is built from storage_, not from the argument, so its text lives as long as the
  // node. Nodes stay in place on the heap behind a NodePtr, which keeps that text where it is.
  explicit LiteralNode(std::string text) : storage_(std::move(text)) {
    value_ = ExprValue::Text(storage_);
  }
  ExprValue Eval(EvalContext&) override { return value_; }
  ExprType Shape() const override { return value_.type; }
  const ExprValue* Literal() const override { return &value_; }

 private:
  std::string storage_;
  ExprValue value_;
};

// Unreadable content counts as 0 and raises nothing: blanks, "***" and "12X" all give 0. The whole
// trimmed text has to be consumed, and the fixed format takes no exponent, so "1E3" gives 0 too.
double ParseFieldNumber(std::string_view raw) {
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= ' ') --e;
  if (b == e) return 0;
  double v = 0;
  auto [ptr, ec] = std::from_chars(raw.data() + b, raw.data() + e, v, std::chars_format::fixed);
  if (ec != std::errc() || ptr != raw.data() + e) return 0;
  return v;
}

// The Julian day of 8 digits YYYYMMDD forming a real date, or 0 for anything else (which then
// takes the general road: blank, "00000000", impossible dates, other date texts).
double PlainDate(std::string_view raw) {
  if (raw.size() != 8) return 0;
  int v[8];
  for (int i = 0; i < 8; ++i) {
    v[i] = raw[static_cast<size_t>(i)] - '0';
    if (v[i] < 0 || v[i] > 9) return 0;
  }
  // "20240229" splits into 2024, 2 and 29. The parts are checked as a calendar date before the
  // conversion, so an impossible day never becomes a day number.
  int y = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3], m = v[4] * 10 + v[5], d = v[6] * 10 + v[7];
  if (!DbfDate::IsValid(y, m, d)) return 0;
  return static_cast<double>(DbfDate::ToJulian(y, m, d));
}

// The field's index and type are fixed at compile time, but its content is read from the record in
// the context. One compiled tree can therefore run over another record source, provided its fields
// have the same positions.
class FieldNode : public Node {
 public:
  FieldNode(int index, ExprFieldInfo info, std::string alias)
      : index_(index), info_(std::move(info)), alias_(std::move(alias)) {}

  ExprValue Eval(EvalContext& ctx) override {
    std::string_view raw = ctx.record->RawField(index_);
    switch (info_.type) {
      case 'C':
        return ExprValue::Text(raw);
      case 'N':
      case 'F':
        return ExprValue::Number(ParseFieldNumber(raw));
      case 'D': {
        // The common stored form is tried first to save the general parsing. Zero means "not
        // plain", so only a positive day number is accepted here.
        if (double j = PlainDate(raw); j > 0) return ExprValue::Date(j);
        std::optional<int64_t> d = DbfDate::FromDbfText(raw);
        if (!d) d = DbfDate::ParseDisplay(raw);
        // An unreadable date stops the evaluation, unlike an unreadable number, which counts as 0.
        if (!d) {
          Fail("Invalid date in field " + alias_ + "->" + info_.name + " (" + std::string(raw) +
               ")");
        }
        return ExprValue::Date(static_cast<double>(*d));
      }
      case 'L':
        // The length of 6 leaves the string's closing null out of the search, so a null byte in
        // the field reads as false, like a blank or "?".
        return ExprValue::Boolean(!raw.empty() && std::memchr("TtYyJj", raw[0], 6) != nullptr);
      case 'M':
      case 'B':
      case 'G': {
        // The memo goes into the node's own buffer, which is reused for each record and listed in
        // Buffers so that Run can give its memory back. It is charged after the read because its
        // length is not known before.
        ctx.record->ReadMemo(index_, memo_);
        Produce(ctx, memo_.size(), info_.name);
        return {ExprType::kMemo, false, 0, memo_};
      }
      default:
        return {ExprType::kMemo, false, 0, raw};
    }
  }

  // Has to name the same type as Eval for each letter, without reading a record: CompileFilter
  // relies on it when its trial run fails.
  ExprType Shape() const override {
    switch (info_.type) {
      case 'C':
        return ExprType::kText;
      case 'N':
      case 'F':
        return ExprType::kNumber;
      case 'D':
        return ExprType::kDate;
      case 'L':
        return ExprType::kBoolean;
      default:
        return ExprType::kMemo;
    }
  }
  // FuncNode takes this from its first argument as first_field_width; -1 tells it that there is no
  // numeric field width.
  int FieldWidth() const override {
    return info_.type == 'N' || info_.type == 'F' ? info_.length : -1;
  }
  // Only a character field qualifies, because Eval hands out its stored bytes unchanged. A
  // negative length is excluded before the cast, which would turn it into a huge size.
  bool PlanKey(KeyPlan& plan) const override {
    if (info_.type != 'C' || info_.length < 0 || size_t(info_.length) > kKeyPlanBytes) {
      return false;
    }
    plan.pieces.push_back({index_, {}});
    return true;
  }
  void Buffers(std::vector<std::string*>& out) override { out.push_back(&memo_); }

 private:
  int index_;
  ExprFieldInfo info_;
  std::string alias_;  // for the message of an unreadable date
  std::string memo_;
};

enum class Op {
  kPower,
  kMul,
  kDiv,
  kAdd,
  kSub,
  kEq,
  kNe,
  kGt,
  kLt,
  kGe,
  kLe,
  kIn,
  kNot,
  kAnd,
  kOr
};

// Lower levels bind tighter. NOT comes after the comparisons, so "NOT A = B" negates the
// comparison. Build folds levels 2 to 8 only, so an operator given a level outside that range
// would never be folded.
int Level(Op op) {
  switch (op) {
    case Op::kPower:
      return 2;
    case Op::kMul:
    case Op::kDiv:
      return 3;
    case Op::kAdd:
    case Op::kSub:
      return 4;
    case Op::kNot:
      return 6;
    case Op::kAnd:
      return 7;
    case Op::kOr:
      return 8;
    default:
      return 5;
  }
}

// The operator's name in "Target value missing for %s operation".
const char* OpName(Op op) {
  switch (op) {
    case Op::kPower:
      return "^";
    case Op::kMul:
      return "*";
    case Op::kDiv:
      return "/";
    case Op::kAdd:
      return "+";
    case Op::kSub:
      return "-";
    case Op::kEq:
      return "=";
    case Op::kNe:
      return "#";
    case Op::kGt:
      return ">";
    case Op::kLt:
      return "<";
    case Op::kGe:
      return ">=";
    case Op::kLe:
      return "<=";
    case Op::kIn:
      return "in string";
    case Op::kNot:
      return ".NOT.";
    case Op::kAnd:
      return ".AND.";
    case Op::kOr:
      return ".OR.";
  }
  return "";
}

// "$" shares the level of these operators but is left out: it has no three-way result for Verdict,
// and BinaryNode::Text handles it separately.
bool IsComparison(Op op) {
  return op == Op::kEq || op == Op::kNe || op == Op::kGt || op == Op::kLt || op == Op::kGe ||
         op == Op::kLe;
}

bool IsArithmetic(Op op) {
  return op == Op::kPower || op == Op::kMul || op == Op::kDiv || op == Op::kAdd || op == Op::kSub;
}

// Reads a three-way result as a yes or no. Everything not listed is taken as "<=", so the caller
// must have checked IsComparison.
bool Verdict(Op op, int c) {
  switch (op) {
    case Op::kEq:
      return c == 0;
    case Op::kNe:
      return c != 0;
    case Op::kGt:
      return c > 0;
    case Op::kLt:
      return c < 0;
    case Op::kGe:
      return c >= 0;
    default:
      return c <= 0;
  }
}

// "^": the left value multiplied by itself (integer part of the right value - 1) times.
double Power(double base, double exponent) {
  // Written as a negation so that a NaN exponent leaves here as well, before it could reach the
  // cast to int below.
  if (!(exponent > 1)) return base;
  // For 2 ^ 3.7 the exponent is cut to 3, which leaves 2 multiplications: 2 * 2 * 2 = 8.
  double times = std::floor(exponent) - 1;
  if (times > 1024) return std::pow(base, times + 1);  // same value, bounded time
  double v = base;
  for (int i = 0; i < static_cast<int>(times); ++i) v *= base;
  return v;
}

// Holds one operator with two operands, either of which may be null when the text left it out.
// That is accepted while compiling and raised by Eval. The types of the two values choose between
// Numeric, Logical and Text.
class BinaryNode : public Node {
 public:
  BinaryNode(Op op, NodePtr left, NodePtr right)
      : op_(op), left_(std::move(left)), right_(std::move(right)) {}

  ExprValue Eval(EvalContext& ctx) override {
    if (!right_ || !left_)
      Fail(std::string("Target value missing for ") + OpName(op_) + " operation");
    // The right side is evaluated first, so when both sides fail it is the right one's error that
    // is reported.
    ExprValue r = right_->Eval(ctx);
    ExprValue l = left_->Eval(ctx);
    if (r.type == ExprType::kEmpty || l.type == ExprType::kEmpty) {
      Fail(std::string("Target value missing for ") + OpName(op_) + " operation");
    }
    // Different numeric types may meet; any other pair has to be of exactly the same type, so a
    // memo does not compare with a text.
    if (l.type != r.type && !(IsNumericType(l.type) && IsNumericType(r.type))) {
      Fail("The two sides of an operation do not match");
    }
    if (IsNumericType(l.type)) return Numeric(l, r);
    if (l.type == ExprType::kBoolean) return Logical(l, r);
    if (l.type == ExprType::kText) return Text(ctx, l, r);
    FailRequired("assigned");
  }

  // Only a joining "+" over plannable sides keeps the stored bytes in sequence. The left side may
  // already have added its pieces when the right one refuses, so a plan is usable only if the
  // whole tree returned true.
  bool PlanKey(KeyPlan& plan) const override {
    return op_ == Op::kAdd && left_ && right_ && left_->PlanKey(plan) && right_->PlanKey(plan);
  }

  ExprType Shape() const override {
    if (!left_ || !right_) return ExprType::kEmpty;  // raises whatever the record holds
    if (!IsArithmetic(op_)) return ExprType::kBoolean;
    ExprType r = right_->Shape();  // arithmetic takes the type of its right operand
    return IsNumericType(r) || r == ExprType::kText ? r : ExprType::kEmpty;
  }

 private:
  ExprValue Numeric(const ExprValue& l, const ExprValue& r) {
    if (IsComparison(op_)) {
      double d = l.number - r.number;
      // With a NaN on either side only "#" holds. Without this test the sign computed below would
      // come out as -1 and make "<" true.
      if (std::isnan(d)) return ExprValue::Boolean(op_ == Op::kNe);
      return ExprValue::Boolean(Verdict(op_, d == 0 ? 0 : d > 0 ? 1 : -1));
    }
    double v;
    switch (op_) {
      case Op::kAdd:
        v = l.number + r.number;
        break;
      case Op::kSub:
        v = l.number - r.number;
        break;
      case Op::kMul:
        v = l.number * r.number;
        break;
      case Op::kDiv:
        // Raised instead of returning an infinity. On a blank record this is the typical error
        // that CompileFilter gets past by asking for the Shape.
        if (r.number == 0) Fail("Division by zero");
        v = l.number / r.number;
        break;
      case Op::kPower:
        v = Power(l.number, r.number);
        break;
      default:
        FailRequired("assigned");
    }
    // The right operand decides the type of the result, as Shape also assumes; the value itself is
    // not rounded to fit it.
    return ExprValue::Number(v, r.type);
  }

  ExprValue Logical(const ExprValue& l, const ExprValue& r) {
    switch (op_) {
      case Op::kEq:
        return ExprValue::Boolean(l.boolean == r.boolean);
      case Op::kNe:
        return ExprValue::Boolean(l.boolean != r.boolean);
      case Op::kAnd:
        // Both sides were evaluated before this point, so a false left side does not hide an error
        // on the right.
        return ExprValue::Boolean(l.boolean && r.boolean);
      case Op::kOr:
        return ExprValue::Boolean(l.boolean || r.boolean);
      default:
        // Arithmetic on two logical values asks for a number; what remains, such as ordering them
        // with "<", gets the general message.
        FailRequired(IsArithmetic(op_) ? "number" : "assigned");
    }
  }

  ExprValue Text(EvalContext& ctx, const ExprValue& l, const ExprValue& r) {
    if (IsComparison(op_)) {
      // The two upper-cased copies count as text written, and the comparison is charged on top.
      // Sides of 10 and 15 characters cost 25 + 25 = 50 units of work.
      if (ctx.options->case_insensitive) Produce(ctx, l.text.size() + r.text.size(), "UPPER");
      Work(ctx, l.text.size() + r.text.size());
      int c = CompareText(l.text, r.text, ctx.options->case_insensitive, ctx.options->wildcard,
                          scratch_, scratch2_);
      return ExprValue::Boolean(Verdict(op_, c));
    }
    switch (op_) {
      case Op::kIn:
        Work(ctx, l.text.size() + r.text.size());
        // The left text is looked for in the right one. An empty left text is always found, and
        // the case_insensitive option plays no part here.
        return ExprValue::Boolean(FindLinear(r.text, l.text) != std::string_view::npos);
      case Op::kAdd:
        Produce(ctx, l.text.size() + r.text.size(), "+");
        scratch_.assign(l.text);
        scratch_.append(r.text);
        return ExprValue::Text(scratch_);
      // Joins the texts with the left one's trailing spaces moved to the end: "AB  " - "CD" gives
      // "ABCD  ". The total of 6 characters is kept, so the width stays constant when both
      // operands have a fixed width.
      case Op::kSub: {
        size_t total = l.text.size() + r.text.size();
        Produce(ctx, total, "-");
        scratch_.assign(TrimSpacesRight(l.text));
        scratch_.append(r.text);
        scratch_.resize(total, ' ');
        return ExprValue::Text(scratch_);
      }
      default:
        FailRequired("assigned");
    }
  }

  Op op_;
  NodePtr left_, right_;
  std::string scratch_, scratch2_;  // the text result, or the upper-cased sides of a comparison
};

// The operand may be null when nothing follows the NOT, which Eval raises. The node has no text of
// its own, so Buffers passes straight on to the operand.
class NotNode : public Node {
 public:
  explicit NotNode(NodePtr right) : right_(std::move(right)) {}
  void Buffers(std::vector<std::string*>& out) override {
    if (right_) right_->Buffers(out);
  }
  ExprValue Eval(EvalContext& ctx) override {
    if (!right_) Fail("Target value missing for .NOT. operation");
    ExprValue r = right_->Eval(ctx);
    if (r.type == ExprType::kEmpty) Fail("Target value missing for .NOT. operation");
    if (r.type != ExprType::kBoolean) FailRequired("assigned");
    return ExprValue::Boolean(!r.boolean);
  }
  ExprType Shape() const override { return right_ ? ExprType::kBoolean : ExprType::kEmpty; }

 private:
  NodePtr right_;
};

// ---------------------------------------------------------------------------------------------
// Compiler

bool IsBlankChar(char c) { return static_cast<unsigned char>(c) <= ' '; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentStart(char c) { return IsLetter(c) || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }

// May return s.size(), so callers test the position before they read a character there.
size_t SkipBlanks(std::string_view s, size_t pos) {
  while (pos < s.size() && IsBlankChar(s[pos])) ++pos;
  return pos;
}

std::string_view TrimBlanks(std::string_view s) {
  size_t b = SkipBlanks(s, 0), e = s.size();
  while (e > b && IsBlankChar(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Skips a quoted literal ("...", '...', [...]) or a date literal ({...}) starting at `pos`;
// returns the position after it, or s.size() when it is not closed.
size_t SkipLiteral(std::string_view s, size_t pos) {
  // Quotes close with themselves. There is no escape character, so a text holding one kind of
  // quote has to be written in another, as in [It's].
  char close = s[pos] == '[' ? ']' : s[pos] == '{' ? '}' : s[pos];
  size_t end = s.find(close, pos + 1);
  // An unclosed literal swallows the rest of the text, so FindClose then finds no parenthesis and
  // its caller reports that one as missing.
  return end == std::string_view::npos ? s.size() : end + 1;
}

bool IsLiteralOpen(char c) { return c == '"' || c == '\'' || c == '[' || c == '{'; }

// The ")" that matches the "(" at `open`, with literals skipped; npos when there is none.
size_t FindClose(std::string_view s, size_t open) {
  // The character at `open` is itself counted, which brings the depth to 1. In (A + ")") the
  // parenthesis inside the quotes is jumped over and the result is 8, the last position.
  int depth = 0;
  size_t pos = open;
  while (pos < s.size()) {
    char c = s[pos];
    if (IsLiteralOpen(c)) {
      pos = SkipLiteral(s, pos);
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return pos;
    ++pos;
  }
  return std::string_view::npos;
}

// Splits an argument list at the commas outside literals and parentheses.
std::vector<std::string_view> SplitArguments(std::string_view s) {
  // There is always at least one piece, even for an empty text, and "A,,B" gives three with an
  // empty one in the middle. ParseCall therefore tests for an empty list before calling.
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0, pos = 0;
  while (pos < s.size()) {
    char c = s[pos];
    if (IsLiteralOpen(c)) {
      pos = SkipLiteral(s, pos);
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(s.substr(start, pos - start));
      start = pos + 1;
    }
    ++pos;
  }
  out.push_back(s.substr(start));
  return out;
}

bool StartsWithNoCase(std::string_view s, size_t pos, std::string_view word) {
  // `pos` must not exceed the size of the text, or the unsigned subtraction would wrap.
  return s.size() - pos >= word.size() && SameText(s.substr(pos, word.size()), word);
}

struct Item {
  NodePtr node;  // an operand, or null for an operator
  Op op = Op::kAdd;
};

// Compiles one expression by recursion: Parse reads operands and operators into a list,
// parentheses and arguments go through Parse again, and Build folds each list into a single node.
// The record source, the options and the field list are borrowed for the duration of the
// compilation. `whole_` serves error messages only.
class Parser {
 public:
  Parser(std::string_view whole, const ExprRecordSource* table, const ExprOptions& options,
         std::vector<std::string>* fields)
      : whole_(whole), table_(table), options_(options), fields_(fields) {}

  NodePtr Parse(std::string_view s, int depth) {
    // Checked on entry, so that deeply nested parentheses cannot exhaust the stack while parsing.
    if (depth > ExprEvaluator::kMaxDepth) TooDeep();
    s = TrimBlanks(s);
    std::vector<Item> items;
    bool expect_operand = true;
    size_t pos = 0;
    while ((pos = SkipBlanks(s, pos)) < s.size()) {
      if (expect_operand) {
        if (size_t n = MatchNot(s, pos)) {
          if (items.empty()) {
            // After a leading NOT an operand is still expected, so the flag does not flip. A
            // second NOT then finds the list filled and is parsed as an expression of its own.
            items.push_back(Item{nullptr, Op::kNot});
            pos += n;
            continue;
          }
          // NOT inside a (sub)expression: everything from here on is one operand.
          items.push_back(Item{Parse(s.substr(pos), depth + 1)});
          // The recursive call has read the rest of the text: "A AND NOT B OR C" becomes A AND
          // ((NOT B) OR C).
          break;
        }
        items.push_back(Item{ParseOperand(s, pos, depth)});
      } else {
        items.push_back(Item{nullptr, ParseOperator(s, pos)});
      }
      // Two operands in a row are caught by this alternation: in "A B" the B is read as an
      // operator and ends in a syntax error.
      expect_operand = !expect_operand;
    }
    return Build(items);
  }

 private:
  [[noreturn]] void SyntaxError() {
    Fail("Syntax Error in expression \"" + std::string(whole_) + "\"");
  }
  [[noreturn]] static void TooDeep() {
    Fail("Expression is nested more than " + std::to_string(ExprEvaluator::kMaxDepth) +
         " levels deep");
  }

  // Limits the height of the finished tree, which the nesting check in Parse cannot do: a long A +
  // B + C + ... has no parentheses but adds a level with each operator, and Eval recurses through
  // them.
  static NodePtr Checked(NodePtr node) {
    if (node->depth > ExprEvaluator::kMaxDepth) TooDeep();
    return node;
  }

  // Length of a NOT operator at `pos` (NOT, .NOT. or !), or 0.
  static size_t MatchNot(std::string_view s, size_t pos) {
    // Called only where an operand is expected, so the "!" of "A != B" never arrives here.
    if (s[pos] == '!') return 1;
    if (StartsWithNoCase(s, pos, ".NOT.")) return 5;
    // The character after the word is tested so that a name such as NOTE is not read as NOT
    // followed by E.
    if (StartsWithNoCase(s, pos, "NOT") && (pos + 3 == s.size() || !IsIdentChar(s[pos + 3]))) {
      return 3;
    }
    return 0;
  }

  // The first character decides the kind of operand, and `pos` is left just after it for the
  // operator that follows.
  NodePtr ParseOperand(std::string_view s, size_t& pos, int depth) {
    char c = s[pos];
    if (c == '(') {
      size_t close = FindClose(s, pos);
      if (close == std::string_view::npos) Fail("Missing closing parentheses");
      NodePtr node = Parse(s.substr(pos + 1, close - pos - 1), depth + 1);
      pos = close + 1;
      return node;
    }
    // A period before a digit, as in ".5", starts a number and is left to the branch further down.
    if (c == '.' && !(pos + 1 < s.size() && IsDigit(s[pos + 1]))) {
      size_t close = s.find('.', pos + 1);
      if (close == std::string_view::npos) Fail("Missing closing period");
      std::string_view word = s.substr(pos + 1, close - pos - 1);
      pos = close + 1;
      if (SameText(word, "T")) return std::make_unique<LiteralNode>(ExprValue::Boolean(true));
      if (SameText(word, "F")) return std::make_unique<LiteralNode>(ExprValue::Boolean(false));
      Fail("Expecting \".T.\" or \".F.\"");
    }
    if (IsIdentStart(c)) return ParseName(s, pos, depth);
    if (c == '"' || c == '\'' || c == '[' || c == '{') {
      char close_char = c == '[' ? ']' : c == '{' ? '}' : c;
      size_t close = s.find(close_char, pos + 1);
      if (close == std::string_view::npos) {
        Fail("Missing closing \"" + std::string(1, c) + "\" on literal");
      }
      std::string_view body = s.substr(pos + 1, close - pos - 1);
      pos = close + 1;
      if (c != '{') {
        // The optional hook converts the text of quoted literals; date literals do not pass
        // through it.
        if (options_.literal_text)
          return std::make_unique<LiteralNode>(options_.literal_text(body));
        return std::make_unique<LiteralNode>(std::string(body));
      }
      return std::make_unique<LiteralNode>(ExprValue::Date(DateLiteral(body)));
    }
    // A sign belongs to the operand only in front of a number, so "-5" is accepted and "-NAME" is
    // a syntax error. In "A - -5" the first minus is read as the operator, because one is expected
    // there.
    bool sign = c == '+' || c == '-';
    size_t p = pos + (sign ? 1 : 0);
    if (p < s.size() && (IsDigit(s[p]) || (s[p] == '.' && p + 1 < s.size() && IsDigit(s[p + 1])))) {
      size_t start = p;
      // A period belongs to the number unless a word follows it ("5.AND.").
      while (p < s.size() &&
             (IsDigit(s[p]) || (s[p] == '.' && !(p + 1 < s.size() && IsLetter(s[p + 1]))))) {
        ++p;
      }
      double v = 0;
      auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + p, v, std::chars_format::fixed);
      // The loop above also takes in several periods, so "1.2.3" arrives whole; the conversion
      // stops at the second one and the expression is rejected.
      if (ec != std::errc() || ptr != s.data() + p) SyntaxError();
      pos = p;
      return std::make_unique<LiteralNode>(ExprValue::Number(c == '-' ? -v : v));
    }
    SyntaxError();
  }

  // A date literal: 8 digits YYYYMMDD or the short date format; anything else is the empty
  // date, as CTOD gives.
  static double DateLiteral(std::string_view body) {
    body = TrimBlanks(body);
    std::optional<int64_t> d = DbfDate::FromDbfText(body);
    if (!d) d = DbfDate::ParseDisplay(body);
    // Day number 0 stands for the empty date. A bad literal gives that value, while a bad date in
    // a field raises an error.
    return static_cast<double>(d.value_or(0));
  }

  NodePtr ParseName(std::string_view s, size_t& pos, int depth) {
    size_t start = pos;
    while (pos < s.size() && IsIdentChar(s[pos])) ++pos;
    std::string name(s.substr(start, pos - start));
    size_t after = SkipBlanks(s, pos);
    // A name followed by "(" is a function call even with blanks in between, and no field of that
    // name is looked up.
    if (after < s.size() && s[after] == '(') {
      pos = after;
      return ParseCall(s, pos, name, depth);
    }
    for (;;) {
      // The name is tried before a period is considered, so in "A.AND.B" a known field A is
      // returned and ".AND." stays for ParseOperator. For "CUST->NAME" the first lookup fails and
      // the second round tries "CUST.NAME".
      if (NodePtr node = LookUp(name)) return node;
      // ALIAS->NAME and ALIAS.NAME: an unknown name followed by "->" or "." continues.
      size_t skip = s.substr(pos, 2) == "->" ? 2 : (pos < s.size() && s[pos] == '.') ? 1 : 0;
      if (skip == 0 || pos + skip >= s.size() || !IsIdentStart(s[pos + skip])) break;
      pos += skip;
      // Both ways of writing the qualifier are stored with a period, the form LookUp splits on.
      name += '.';
      size_t part = pos;
      while (pos < s.size() && IsIdentChar(s[pos])) ++pos;
      name.append(s.substr(part, pos - part));
    }
    Fail("There is no function for " + name);
  }

  NodePtr LookUp(const std::string& name) {
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
      // Names are compared on their first 10 characters, so a qualified name is found only
      // while the whole of it fits.
      if (name.size() > 10 || !table_ || !SameText(name.substr(0, dot), table_->Alias())) {
        return nullptr;
      }
      return FieldRef(table_->FindField(name.substr(dot + 1)));
    }
    // Names count up to their tenth character, so CUSTOMERNAME is looked up as CUSTOMERNA. Fields
    // come before the constants below, so a field called PI hides the number.
    std::string key = UpperCase(std::string_view(name).substr(0, 10));
    if (table_) {
      if (NodePtr node = FieldRef(table_->FindField(key))) return node;
    }
    if (key == "TRUE") return std::make_unique<LiteralNode>(ExprValue::Boolean(true));
    if (key == "FALSE") return std::make_unique<LiteralNode>(ExprValue::Boolean(false));
    if (key == "PI") return std::make_unique<LiteralNode>(ExprValue::Number(M_PI));
    return nullptr;
  }

  // A negative index, the answer for an unknown field, passes through as null, so LookUp can go on
  // to other meanings. The name joins the field list once, compared without regard to case, in
  // order of first use.
  NodePtr FieldRef(int index) {
    if (index < 0) return nullptr;
    ExprFieldInfo info = table_->Field(index);
    bool seen = false;
    for (const std::string& f : *fields_) seen = seen || SameText(f, info.name);
    if (!seen) fields_->push_back(info.name);
    return std::make_unique<FieldNode>(index, std::move(info), std::string(table_->Alias()));
  }

  NodePtr ParseCall(std::string_view s, size_t& pos, const std::string& name, int depth) {
    size_t close = FindClose(s, pos);
    if (close == std::string_view::npos) Fail("Missing closing parentheses");
    std::string_view inner = s.substr(pos + 1, close - pos - 1);
    pos = close + 1;
    const ExprFunction* fn = FindFunction(UpperCase(std::string_view(name).substr(0, 10)));
    if (!fn) Fail("There is no function for " + name);
    std::vector<NodePtr> args;
    if (!TrimBlanks(inner).empty()) {
      for (std::string_view a : SplitArguments(inner)) {
        a = TrimBlanks(a);
        // An argument left out, as in "F(A,,B)", keeps its place as null so the later ones do not
        // move up.
        args.push_back(a.empty() ? nullptr : Parse(a, depth + 1));
      }
    }
    // A negative max_args means no upper limit. Too few arguments are not noticed here; a function
    // that asks for a missing one through Need raises then.
    if (fn->max_args >= 0 && static_cast<int>(args.size()) > fn->max_args) {
      Fail(std::string("Too many arguments for ") + fn->name);
    }
    auto node = std::make_unique<FuncNode>(fn, std::move(args));
    return Checked(std::move(node));
  }

  Op ParseOperator(std::string_view s, size_t& pos) {
    static constexpr struct {
      std::string_view spelling;
      Op op;
    } kSymbols[] = {
        {"**", Op::kPower}, {"==", Op::kEq}, {"<>", Op::kNe}, {"!=", Op::kNe},   {">=", Op::kGe},
        {"=>", Op::kGe},    {"<=", Op::kLe}, {"=<", Op::kLe}, {"^", Op::kPower}, {"*", Op::kMul},
        {"/", Op::kDiv},    {"+", Op::kAdd}, {"-", Op::kSub}, {"=", Op::kEq},    {"#", Op::kNe},
        {">", Op::kGt},     {"<", Op::kLt},  {"$", Op::kIn},
    };
    for (const auto& sym : kSymbols) {  // two-character spellings first: the longest match
      // Near the end of the text the substring is shorter than the spelling and simply does not
      // match.
      if (s.substr(pos, sym.spelling.size()) == sym.spelling) {
        pos += sym.spelling.size();
        return sym.op;
      }
    }
    static constexpr struct {
      std::string_view word;
      Op op;
    } kWords[] = {{"AND", Op::kAnd}, {"OR", Op::kOr}, {"EQ", Op::kEq}, {"NE", Op::kNe},
                  {"GE", Op::kGe},   {"LE", Op::kLe}, {"LT", Op::kLt}, {"GT", Op::kGt}};
    // The periods around a word are optional on either side, so AND, .AND. and AND. are all
    // accepted. The whole run of letters is compared, so "ANDY" is not taken for AND.
    size_t p = pos;
    if (p < s.size() && s[p] == '.') ++p;
    size_t start = p;
    while (p < s.size() && IsLetter(s[p])) ++p;
    std::string_view word = s.substr(start, p - start);
    for (const auto& w : kWords) {
      if (SameText(word, w.word)) {
        if (p < s.size() && s[p] == '.') ++p;
        pos = p;
        return w.op;
      }
    }
    SyntaxError();
  }

  // Folds the list level by level; within a level each operator takes the operand on its left
  // (already folded) and the one on its right, so operators bind from left to right.
  NodePtr Build(std::vector<Item>& items) {
    // An empty text and an empty pair of parentheses end here.
    if (items.empty()) Fail("Expression cannot be evaluated");
    std::vector<Item> out;
    // For "A + B * C" level 3 leaves the list A, +, (B*C), and level 4 then folds the rest. Each
    // pass moves the items through `out` and swaps the lists, so later levels see what earlier
    // ones built.
    for (int level = 2; level <= 8; ++level) {
      out.clear();
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].node || Level(items[i].op) != level) {
          out.push_back(std::move(items[i]));
          continue;
        }
        Op op = items[i].op;
        NodePtr right;
        // A missing operand stays null and is reported when the node is evaluated. Otherwise the
        // index moves past the operand, which now belongs to the new node.
        if (i + 1 < items.size() && items[i + 1].node) right = std::move(items[++i].node);
        NodePtr node;
        if (op == Op::kNot) {
          int d = right ? right->depth : 0;
          node = std::make_unique<NotNode>(std::move(right));
          node->depth = d + 1;
        } else {
          NodePtr left;
          // The last entry of `out` may be the result of the previous operator, which is what
          // makes 8 - 3 - 2 come out as (8 - 3) - 2 = 3.
          if (!out.empty() && out.back().node) {
            left = std::move(out.back().node);
            out.pop_back();
          }
          int d = std::max(left ? left->depth : 0, right ? right->depth : 0);
          node = std::make_unique<BinaryNode>(op, std::move(left), std::move(right));
          node->depth = d + 1;
        }
        out.push_back(Item{Checked(std::move(node))});
      }
      items.swap(out);
    }
    // One operand must remain, as every operator has taken its neighbours by now.
    if (items.size() != 1 || !items[0].node) Fail("Expression cannot be evaluated");
    return std::move(items[0].node);
  }

  std::string_view whole_;
  const ExprRecordSource* table_;
  const ExprOptions& options_;
  std::vector<std::string>* fields_;
};

}  // namespace

// The value slots are created once with the arguments, so Eval only overwrites them. The depth is
// one more than the deepest argument's; ParseCall checks it after construction.
FuncNode::FuncNode(const ExprFunction* fn, std::vector<NodePtr> arguments)
    : function(fn), args(std::move(arguments)), values(args.size()) {
  int d = 0;
  for (const NodePtr& a : args) d = std::max(d, a ? a->depth : 0);
  depth = d + 1;
  if (!args.empty() && args[0]) first_field_width = args[0]->FieldWidth();
}

void FuncNode::Buffers(std::vector<std::string*>& out) {
  out.push_back(&scratch);
  out.push_back(&scratch2);
  for (const NodePtr& a : args) {
    if (a) a->Buffers(out);
  }
}

ExprValue FuncNode::Eval(EvalContext& ctx) {
  // All arguments are evaluated, left to right, before the function runs. An IIF therefore also
  // raises the errors of the branch it does not choose.
  for (size_t i = 0; i < args.size(); ++i) values[i] = args[i] ? args[i]->Eval(ctx) : ExprValue{};
  FuncCall call{this,    &ctx,          values.data(), static_cast<int>(values.size()),
                scratch, function->name};
  return function->impl(call);
}

// Tells the result type from the function's name alone. An unlisted function gives kEmpty, meaning
// unknown, and CompileFilter then lets the error of its trial run stand; a new function with a
// logical result belongs in the list.
ExprType FuncNode::Shape() const {
  static constexpr std::string_view kLogical[] = {"EMPTY", "DELETED", "BOF",
                                                  "EOF",   "BETWEEN", "INLIST"};
  std::string_view name = function->name;
  for (std::string_view f : kLogical) {
    if (name == f) return ExprType::kBoolean;
  }
  if (name == "IIF" && args.size() == 3 && args[1] && args[2]) {
    ExprType a = args[1]->Shape();
    // With branches of different types the result depends on the record, so no type is promised.
    return a == args[2]->Shape() ? a : ExprType::kEmpty;
  }
  return ExprType::kEmpty;
}

// Accepts near relatives of the requested type: any numeric type as a number, a date with time as
// a date, a memo as text. A missing argument is read as a static empty value, so the returned
// reference stays valid, and the message counts arguments from 1.
const ExprValue& FuncCall::Need(int index, ExprType type) const {
  static const ExprValue kMissing;
  const ExprValue& v = index < count ? args[index] : kMissing;
  bool ok = v.type == type;
  if (type == ExprType::kNumber) ok = IsNumericType(v.type);
  if (type == ExprType::kDate) ok = v.type == ExprType::kDate || v.type == ExprType::kDateTime;
  if (type == ExprType::kText) ok = v.type == ExprType::kText || v.type == ExprType::kMemo;
  if (!ok) {
    Fail(std::string(ExprTypeName(type)) + " needed for Argument " + std::to_string(index + 1) +
         " of " + name);
  }
  return v;
}

}  // namespace expr_internal

using expr_internal::Fail;

// Defined here, where the node and key plan types are complete, as the owning pointers need in
// order to destroy them.
ExprEvaluator::ExprEvaluator() = default;
ExprEvaluator::ExprEvaluator(ExprEvaluator&&) noexcept = default;
ExprEvaluator& ExprEvaluator::operator=(ExprEvaluator&&) noexcept = default;
ExprEvaluator::~ExprEvaluator() = default;

// The evaluator keeps the table pointer for later runs, so the table has to outlive it. The
// options are stored before the parser is made because the parser refers to the stored copy.
ExprEvaluator ExprEvaluator::Compile(std::string_view text, const ExprRecordSource* table,
                                     ExprOptions options) {
  ExprEvaluator e;
  e.text_ = std::string(text);
  e.table_ = table;
  e.options_ = options;
  if (text.size() > kMaxExpressionLength) {
    Fail("Expression is longer than " + std::to_string(kMaxExpressionLength) + " characters");
  }
  std::string_view trimmed = expr_internal::TrimBlanks(text);
  expr_internal::Parser parser(trimmed, table, e.options_, &e.fields_);
  e.root_ = parser.Parse(trimmed, 1);
  // These pointers lead to strings inside the nodes on the heap, so they stay valid when the
  // evaluator itself is moved.
  e.root_->Buffers(e.buffers_);
  auto plan = std::make_unique<expr_internal::KeyPlan>();
  // A plan is kept only when the whole tree agreed to it; pieces collected before a refusal are
  // dropped with the local object.
  if (e.root_->PlanKey(*plan) && !plan->pieces.empty()) e.key_plan_ = std::move(plan);
  return e;
}

ExprEvaluator ExprEvaluator::CompileFilter(std::string_view text, const ExprRecordSource* table,
                                           ExprOptions options) {
  ExprEvaluator e = Compile(text, table, options);
  ExprType type;
  try {
    // A trial run on the current record finds the type, which for some functions is known only
    // from a value.
    type = e.Run(table, false).type;
  } catch (const ETableExpression&) {
    // The probe runs on whatever record is current, often the blank one, where a sound filter
    // can fail ("6 / ID > 2" divides by zero on an empty ID): the tree's shape then tells the
    // type. Only when the shape cannot tell does the probe's error stand.
    type = e.root_->Shape();
    if (type == ExprType::kEmpty) throw;
  }
  if (type != ExprType::kBoolean) Fail("Filter expression must return boolean result");
  return e;
}

ExprValue ExprEvaluator::Run(const ExprRecordSource* record, bool key_mode) {
  // The buffers keep their size between evaluations so the common shapes never allocate; after
  // a record with huge texts they are given back, so an evaluator never holds more than about
  // kMaxTextPerEvaluation. (The previous result, which may point into them, is dead by now.)
  size_t held = 0;
  for (const std::string* b : buffers_) held += b->capacity();
  if (held > kMaxTextPerEvaluation) {
    for (std::string* b : buffers_) std::string().swap(*b);
  }
  expr_internal::EvalContext ctx{record ? record : table_, &options_, key_mode};
  if (work_budget_ != 0) {
    // The comparison keeps the unsigned subtraction from wrapping. With a budget of 100 and 100
    // spent the limit is 0, so the unit charged next raises at once.
    ctx.work_limit = work_budget_ > work_spent_ ? work_budget_ - work_spent_ : 0;
    expr_internal::Work(ctx, 1);  // each record costs one; raises once the budget is spent
  }
  // Cleared first, so that after a failed evaluation the type of the previous result does not
  // remain.
  result_type_ = ExprType::kEmpty;
  struct Spent {
    uint64_t& total;
    const expr_internal::EvalContext& ctx;
    // Done in the destructor so that work is counted even when the evaluation throws; otherwise
    // failing records would cost nothing.
    ~Spent() { total += ctx.work; }
  } spent{work_spent_, ctx};
  ExprValue v = root_->Eval(ctx);
  result_type_ = v.type;
  return v;
}

// Starts a new count, so it is called before each pass over a table. A budget of 0 turns the limit
// off.
void ExprEvaluator::SetWorkBudget(uint64_t units) {
  work_budget_ = units;
  work_spent_ = 0;
}

ExprValue ExprEvaluator::Evaluate() { return Run(table_, false); }
ExprValue ExprEvaluator::Evaluate(const ExprRecordSource* record) { return Run(record, false); }

bool ExprEvaluator::EvaluateFilter() {
  ExprValue v = Run(table_, false);
  // Checked again for each record, because an IIF with branches of different types can pass the
  // trial run and still return something else later.
  if (v.type != ExprType::kBoolean) Fail("Filter expression must return boolean result");
  return v.boolean;
}

// Each name is followed by a semicolon, the last one included: NAME and CITY give "NAME;CITY;". An
// expression without fields gives an empty text.
std::string ExprEvaluator::FieldList() const {
  std::string out;
  for (const std::string& f : fields_) {
    out += f;
    out += ';';
  }
  return out;
}

}  // namespace kelvane
