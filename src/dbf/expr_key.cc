// Index keys of NTX files computed from a key expression.
//
// The key type and size are found by evaluating the key once: text gives C keys as long as the
// text of that record (for field keys the sum of the field lengths), Boolean a C key of size 1
// ("T" or "F"), dates D keys of 8 digits, numbers N keys. An N key is as wide as its field when
// the key text up to its first blank names an N or F field (with the field's decimals),
// otherwise 18 wide with 4 decimals. N keys are stored so that they sort as bytes: the absolute
// value with leading zeros, and for a negative value every digit d replaced by the character of
// code 92 - d ("0" becomes ",", "9" becomes "#"), which puts negatives first, larger magnitudes
// first.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dbf/expr.h"
#include "dbf/expr_node.h"
#include "platform/dbfdate.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"

namespace kelvane {

namespace {

constexpr int kDefaultWidth = 18;
constexpr int kDefaultDecimals = 4;

// A date with a YYYYMMDD form: 1 January of year 1 to 31 December 9999.
bool IsRealDate(double julian) { return julian >= 1721426 && julian <= 5373484; }

}  // namespace

ExprKeyFormat ExprEvaluator::KeyFormat() {
  ExprValue v = Run(table_, true);
  ExprKeyFormat f;
  switch (v.type) {
    case ExprType::kBoolean:
      f.size = 1;
      break;
    case ExprType::kDate:
      f.type = 'D';
      f.size = 8;
      break;
    case ExprType::kNumber:
    case ExprType::kInteger:
    case ExprType::kDateTime: {
      f.type = 'N';
      f.size = kDefaultWidth;
      f.decimals = kDefaultDecimals;
      std::string_view t = Trim(text_);
      size_t blank = t.find_first_of(" \t\r\n");
      std::string_view head = t.substr(0, blank);
      if (table_ && !head.empty()) {
        int i = table_->FindField(UpperCase(head.substr(0, 10)));
        if (i >= 0) {
          ExprFieldInfo info = table_->Field(i);
          if (info.type == 'N' || info.type == 'F') {
            f.size = info.length;
            f.decimals = info.decimals;
          }
        }
      }
      break;
    }
    default:
      f.size = static_cast<int>(v.text.size());
      break;
  }
  return f;
}

void ExprEvaluator::EvaluateKey(const ExprKeyFormat& format, std::string& out,
                                const ExprRecordSource* record) {
  if (key_plan_ && format.type == 'C') {
    out.resize(format.size > 0 ? static_cast<size_t>(format.size) : 0);
    WritePlannedKey(record ? record : table_, out.data(), out.size());
    return;
  }
  EncodeKey(Run(record ? record : table_, true), format, out);
}

void ExprEvaluator::EvaluateKey(const ExprKeyFormat& format, char* out,
                                const ExprRecordSource* record) {
  const size_t size = format.size > 0 ? static_cast<size_t>(format.size) : 0;
  if (key_plan_ && format.type == 'C') {
    WritePlannedKey(record ? record : table_, out, size);
    return;
  }
  EncodeKey(Run(record ? record : table_, true), format, key_scratch_);
  size_t n = std::min(size, key_scratch_.size());
  std::memcpy(out, key_scratch_.data(), n);
  std::memset(out + n, ' ', size - n);
}

void ExprEvaluator::WritePlannedKey(const ExprRecordSource* record, char* out, size_t size) {
  using Kind = expr_internal::KeyStep::Kind;
  constexpr size_t kMax = expr_internal::kKeyPlanBytes;
  // Two buffers taken in turn: a step reads the text where the previous one left it and
  // writes into the other.
  char buffers[2][kMax];
  size_t at = 0;
  for (const expr_internal::KeyPiece& piece : key_plan_->pieces) {
    std::string_view raw = record->RawField(piece.field);
    const char* p = raw.data();
    size_t n = raw.size();
    int next = 0;
    for (const expr_internal::KeyStep& step : piece.steps) {
      switch (step.kind) {
        case Kind::kMap: {
          char* d = buffers[next];
          const unsigned char* src = reinterpret_cast<const unsigned char*>(p);
          for (size_t i = 0; i < n; ++i) d[i] = step.map[src[i]];
          p = d;
          next ^= 1;
          break;
        }
        case Kind::kLTrim:
          while (n > 0 && *p == ' ') ++p, --n;
          break;
        case Kind::kRTrim:
          while (n > 0 && p[n - 1] == ' ') --n;
          break;
        case Kind::kPad:
        case Kind::kLeft: {
          const size_t width = step.a;
          if (n >= width) {
            if (step.kind == Kind::kLeft) n = width;  // LEFT cuts, the PAD functions do not
            break;
          }
          const size_t extra = width - n;
          // LEFT pads after the text with spaces (its step has side 0 and fill " ").
          const size_t left = step.b == 1 ? extra : step.b == 2 ? extra / 2 : 0;
          char* d = buffers[next];
          std::memset(d, step.fill, left);
          std::memcpy(d + left, p, n);
          std::memset(d + left + n, step.fill, extra - left);
          p = d;
          n = width;
          next ^= 1;
          break;
        }
        case Kind::kSubStr: {
          if (step.a < 1 || step.a > n) {
            n = 0;
            break;
          }
          const size_t from = step.a - 1;
          p += from;
          n = std::min(n - from, step.b);
          break;
        }
      }
    }
    const size_t take = std::min(n, size - at);
    std::memcpy(out + at, p, take);
    at += take;
  }
  std::memset(out + at, ' ', size - at);
  result_type_ = ExprType::kText;
}

void ExprEvaluator::EncodeKey(const ExprValue& v, const ExprKeyFormat& format, std::string& out) {
  size_t size = format.size > 0 ? static_cast<size_t>(format.size) : 0;
  bool numeric = IsNumericType(v.type);
  if (format.type == 'D') {
    if (numeric && IsRealDate(v.number)) {
      out = DbfDate::ToDbfText(static_cast<int64_t>(std::floor(v.number)));
    } else {
      out.assign(8, '0');
    }
    return;
  }
  if (format.type == 'N') {
    double x = numeric ? v.number : 0;
    FormatFixed(std::fabs(x), format.decimals, out);
    bool nonzero = out.find_first_of("123456789") != std::string::npos;
    if (out.size() < size) out.insert(0, size - out.size(), '0');
    if (out.size() > size) out.resize(size);
    if (x < 0 && nonzero) {
      for (char& c : out) {
        if (c >= '0' && c <= '9') c = static_cast<char>(92 - c);
      }
    }
    return;
  }
  if (v.type == ExprType::kBoolean) {
    out.assign(1, v.boolean ? 'T' : 'F');
  } else if (numeric) {
    // A key whose type changed after the first record (IIF with mixed branches).
    if (v.type == ExprType::kDate) {
      out = IsRealDate(v.number) ? DbfDate::ToDbfText(static_cast<int64_t>(v.number))
                                 : std::string(8, ' ');
    } else {
      out = FormatFloat(v.number);
    }
  } else {
    out.assign(v.text);
  }
  out.resize(size, ' ');
}

}  // namespace kelvane
