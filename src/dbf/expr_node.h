#pragma once
// Inside the expression evaluator: the nodes of the compiled tree and the function table.
// Only expr*.cc include this.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/expr.h"

namespace kelvane::expr_internal {

// What one evaluation of a tree works on.
struct EvalContext {
  const ExprRecordSource* record = nullptr;  // may be null: the expression uses no fields
  const ExprOptions* options = nullptr;
  bool key_mode = false;  // evaluating an index key (STR's default width follows its field)
  size_t produced = 0;    // bytes of text written by this evaluation so far
  uint64_t work = 0;      // bytes of text written or examined by this evaluation so far
  uint64_t work_limit = UINT64_MAX;  // what the evaluator's budget leaves for this evaluation
};

class Node {
 public:
  virtual ~Node() = default;
  virtual ExprValue Eval(EvalContext& ctx) = 0;
  // The type the node yields whatever the record holds, as far as the tree's shape tells it
  // (a comparison is Boolean, a field has its column's type); kEmpty when only an evaluation
  // can tell.
  virtual ExprType Shape() const { return ExprType::kEmpty; }
  // The field's width when this node is a field of type N or F, else -1.
  virtual int FieldWidth() const { return -1; }
  // Adds the scratch buffers of this subtree to `out`.
  virtual void Buffers(std::vector<std::string*>& out) {}
  // Appends the pieces of this text node to `plan`; false when the node is not of the shapes the
  // key plan covers (the plan is then not used at all).
  virtual bool PlanKey(KeyPlan& plan) const { return false; }
  // A literal's value, else null.
  virtual const ExprValue* Literal() const { return nullptr; }

  int depth = 1;  // levels of the subtree below and including this node
};

using NodePtr = std::unique_ptr<Node>;

// The direct road for the common index keys: C fields, "+" and the text functions UPPER,
// LOWER, the trims, the PAD functions, LEFT, SUBSTR and DESCEND with literal arguments. Such a
// key is the bytes of its fields one after the other, each run through a few steps, so it is
// written straight from the record without walking the tree. Every text on the way is at most
// kKeyPlanBytes long (longer fields or widths leave the expression to the tree).
inline constexpr size_t kKeyPlanBytes = 255;

struct KeyStep {
  enum class Kind : uint8_t { kMap, kLTrim, kRTrim, kPad, kLeft, kSubStr };
  Kind kind = Kind::kMap;
  const char* map = nullptr;  // kMap: a byte table of 256 entries
  // kPad: width and where the fill goes (0 after the text, 1 before it, 2 both sides);
  // kLeft: width; kSubStr: first byte counted from 1 (0: always empty) and most bytes.
  size_t a = 0, b = 0;
  char fill = ' ';
};

struct KeyPiece {
  int field = 0;  // 0-based field number
  std::vector<KeyStep> steps;
};

struct KeyPlan {
  std::vector<KeyPiece> pieces;
};

[[noreturn]] void Fail(const std::string& message);
// "A %s value is required but invalid"
[[noreturn]] void FailRequired(std::string_view what);
// Accounts for a text result of `length` bytes about to be written: one result may not be longer
// than ExprEvaluator::kMaxTextLength, one evaluation may not write more than
// ExprEvaluator::kMaxTextPerEvaluation in all.
void Produce(EvalContext& ctx, size_t length, std::string_view what);
// Counts `length` bytes of text examined (searched, compared) against the evaluator's budget.
void Work(EvalContext& ctx, size_t length);
// The first position at or after `from` where `needle` stands in `haystack`, npos when none;
// time linear in both lengths (memmem's two-way search), whatever the texts.
size_t FindLinear(std::string_view haystack, std::string_view needle, size_t from = 0);

// Text comparison of the language: empty sides, trailing spaces, the case-insensitive option,
// wildcard patterns (only when `wildcard`), then the locale collation. -1, 0 or 1.
int CompareText(std::string_view left, std::string_view right, bool case_insensitive, bool wildcard,
                std::string& scratch_left, std::string& scratch_right);
// True when `pattern` (right side) matches `text` (left side) as a wildcard pattern.
bool WildcardMatch(std::string_view text, std::string_view pattern);

// Clamps a double to an int range safely (NaN gives 0).
int ClampToInt(double value, int low, int high);

class FuncNode;

// One call of a built-in function: the evaluated arguments and the node's scratch buffer.
struct FuncCall {
  FuncNode* node;
  EvalContext* ctx;
  const ExprValue* args;
  int count;
  std::string& scratch;
  const char* name;  // for error messages

  // The argument at 0-based `index`, which must be of `type` (numeric family for kNumber,
  // Date or DateTime for kDate, Text or Memo for kText); else "%s needed for Argument %d of %s".
  const ExprValue& Need(int index, ExprType type) const;
  bool Has(int index) const { return index < count && args[index].type != ExprType::kEmpty; }
};

using ExprFunctionImpl = ExprValue (*)(FuncCall& call);

// One built-in function.
struct ExprFunction {
  const char* name;
  int max_args;  // -1: any number
  ExprFunctionImpl impl;
};

// Looks a function up by name (upper case, at most 10 characters); null when unknown.
const ExprFunction* FindFunction(std::string_view upper_name);

class FuncNode : public Node {
 public:
  FuncNode(const ExprFunction* function, std::vector<NodePtr> args);
  ExprValue Eval(EvalContext& ctx) override;
  ExprType Shape() const override;
  void Buffers(std::vector<std::string*>& out) override;
  bool PlanKey(KeyPlan& plan) const override;

  const ExprFunction* function;
  std::vector<NodePtr> args;      // null for a missing argument
  std::vector<ExprValue> values;  // evaluated arguments, sized at compile time
  std::string scratch;            // the text result, reused between evaluations
  std::string scratch2;
  int first_field_width = -1;  // STR in a key: width of its first argument when a field
};

}  // namespace kelvane::expr_internal
