// Finding records in an open dataset: the filter, seeks on the current order and Locate.

#include <algorithm>
#include <cstring>

#include "dbf/expr.h"
#include "dbf/ntxindex.h"
#include "dbf/table_record_source.h"
#include "dbf/tabledataset.h"
#include "dbf/tableorders.h"
#include "platform/codepage.h"
#include "platform/dbfdate.h"
#include "platform/errors.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"

namespace kelvane {
namespace {

[[noreturn]] void ThrowDatabaseError(std::string_view pattern,
                                     std::initializer_list<std::string_view> args = {}) {
  throw EDatabaseError(TableMessage(pattern, args));
}

}  // namespace

static_assert(TableDataSet::kDefaultFilterWorkBudget == ExprEvaluator::kFilterWorkBudget);

// --- Filter -------------------------------------------------------------------------------------

// The bits of the records `filter` lets through: in physical order, or over the key range of
// the controlling order when it has one. Deleted records are left out as navigation skips them.
// Moves the table's cursor.
std::vector<bool> TableDataSet::ScanFilter(ExprEvaluator& filter) {
  table_.RefreshHeader();
  uint32_t count = table_.RecordCount();
  std::vector<bool> bits(static_cast<size_t>(count) + 1, false);
  filter.SetWorkBudget(filter_work_budget_);
  auto mark = [&](uint32_t r) {
    if (!use_deleted_ && table_.Deleted()) return;
    if (r < bits.size()) bits[r] = filter.EvaluateFilter();
  };
  if (order_ != nullptr && order_->HasRange()) {
    for (uint32_t r = order_->First(); r != 0; r = order_->Next()) {
      if (ReadAt(r)) mark(r);
    }
    return bits;
  }
  bool read_ahead = table_.ReadAhead();
  table_.SetReadAhead(true);
  try {
    for (uint32_t r = 1; r <= count; ++r) {
      ReadAt(r);
      mark(r);
    }
  } catch (...) {
    table_.SetReadAhead(read_ahead);
    throw;
  }
  table_.SetReadAhead(read_ahead);
  return bits;
}

// Scans the active filter again; the cursor stays on its record. A failing scan keeps the
// bitmap there was.
void TableDataSet::RebuildBitmap() {
  if (!filter_expr_) return;
  uint32_t rec = IsEmpty() ? 0 : RecNo();
  bool bof = bof_, eof = eof_;
  std::vector<bool> bits;
  try {
    bits = ScanFilter(*filter_expr_);
  } catch (...) {
    if (rec != 0) Reposition(rec);
    throw;
  }
  bitmap_.swap(bits);
  if (rec != 0) Reposition(rec);
  bof_ = bof;
  eof_ = eof;
}

// A filter that does not compile, or fails during its scan, changes nothing: the filter there
// was (or none) stays in force and the cursor stays where it was.
void TableDataSet::ApplyFilter() {
  if (IsBlank(filter_)) {
    filter_expr_.reset();
    bitmap_.clear();
    First();
    return;
  }
  uint32_t rec = IsEmpty() ? 0 : RecNo();
  bool bof = bof_, eof = eof_;
  std::unique_ptr<ExprEvaluator> expr;
  std::vector<bool> bits;
  try {
    ExprOptions options;
    options.case_insensitive = filter_options_.case_insensitive;
    options.wildcard = !filter_options_.no_partial_compare;
    // Field texts are stored in the table's code page: so are the filter's literals.
    if (translate_ascii_) options.literal_text = &CodePage::AnsiToOem;
    expr = std::make_unique<ExprEvaluator>(
        ExprEvaluator::CompileFilter(filter_, source_.get(), options));
    bits = ScanFilter(*expr);
  } catch (...) {
    if (rec != 0) {
      Reposition(rec);
      bof_ = bof;
      eof_ = eof;
    } else {
      SetEmpty();
    }
    throw;
  }
  filter_expr_ = std::move(expr);
  bitmap_.swap(bits);
  First();
}

// --- Seeks --------------------------------------------------------------------------------------

bool TableDataSet::KeyStillMatches(NtxIndex& order, std::string_view search, bool exact) const {
  std::string_view current = order.CurrentKey();
  if (order.CurrentRecord() == 0) return false;
  if (exact) return NtxIndex::CompareKeys(current, search) == 0;
  std::string_view s = order.KeyType() == 'C' ? TrimRight(search) : search;
  return current.size() >= s.size() && NtxIndex::CompareKeys(current.substr(0, s.size()), s) == 0;
}

bool TableDataSet::FindKey(std::string_view key, bool exact, bool near) {
  CheckBrowseMode();
  if (order_ == nullptr) ThrowDatabaseError("No index is assigned for Find operation");
  std::string search = translate_ascii_ ? CodePage::AnsiToOem(key) : std::string(key);
  // Number and date keys are stored encoded; a key given as a number or a date is encoded the
  // same way.
  if (order_->KeyType() == 'N') {
    if (auto v = TryParseFloat(Trim(search))) {
      ExprKeyFormat format{'N', order_->KeySize(), order_->HeaderValues().decimals};
      ExprEvaluator::EncodeKey(ExprValue::Number(*v), format, search);
    }
  } else if (order_->KeyType() == 'D') {
    if (auto d = DbfDate::ParseDisplay(search); d && !IsBlank(search)) {
      search = DbfDate::ToDbfText(*d);
    }
  }
  table_.RefreshHeader();
  if (table_.RecordCount() == 0) {
    SetEmpty();
    return false;
  }
  uint32_t r = order_->Seek(search, exact, near);
  for (; r != 0; r = order_->Next()) {
    ReadAt(r);
    if (!KeyStillMatches(*order_, search, exact)) break;
    if (Visible()) {
      bof_ = eof_ = false;
      return true;
    }
  }
  if (near && order_->CurrentRecord() != 0 && !order_->Eof()) {
    for (r = order_->CurrentRecord(); r != 0; r = order_->Next()) {
      if (ReadAt(r) && Visible()) {
        bof_ = eof_ = false;
        return false;
      }
    }
  }
  if (StepLast()) {
    bof_ = false;
    eof_ = true;
  } else {
    SetEmpty();
  }
  return false;
}

void TableDataSet::SetRange(std::string_view low, std::string_view high) {
  CheckBrowseMode();
  if (order_ == nullptr) ThrowDatabaseError("No index is assigned for Find operation");
  order_->SetRange(low, high);
  // The filter bitmap covers only the records of the range it was built over.
  RebuildBitmap();
  First();
}

void TableDataSet::CancelRange() {
  CheckBrowseMode();
  if (order_ != nullptr) order_->ClearRange();
  RebuildBitmap();
  First();
}

// --- Locate -------------------------------------------------------------------------------------

// Stores a located value into its field of the scratch record. False when the field cannot
// hold it (a number too wide or not a number, a text longer than the field, a date or logical
// value that is none): no record can hold it either, so it matches nothing.
bool TableDataSet::PutLocateValue(const DbfField& f, const std::string& value) {
  switch (f.type) {
    case 'N':
    case 'F': {
      if (IsBlank(value)) return table_.SetNumber(f, 0);
      auto v = TryParseFloat(Trim(value));
      return v && table_.SetNumber(f, *v);
    }
    case 'D': {
      if (IsBlank(value)) {
        table_.SetRaw(f, "");
        return true;
      }
      auto d = DbfDate::ParseDisplay(value);
      if (!d) d = DbfDate::FromDbfText(Trim(value));
      if (!d || *d <= 0) return false;
      table_.SetJulian(f, *d);
      return true;
    }
    case 'L':
      if (IsBlank(value)) {
        table_.SetLogical(f, false);
        return true;
      }
      try {
        table_.SetLogicalText(f, Trim(value));
      } catch (const ETableError&) {
        return false;
      }
      return true;
    case 'M':
    case 'B':
    case 'G':
      return true;
    default:
      if (TrimRight(value).size() > f.length) return false;
      table_.SetRaw(f, value);
      return true;
  }
}

std::string TableDataSet::CompareText(const DbfField& f) {
  if (f.type == 'C') return std::string(TrimRight(table_.GetRaw(f)));
  return table_.GetDisplay(f);
}

bool TableDataSet::Matches(const std::vector<const DbfField*>& fields,
                           const std::vector<std::string>& texts, LocateOptions options) {
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string t = CompareText(*fields[i]);
    std::string v = texts[i];
    if (options.case_insensitive) {
      t = UpperCase(t);
      v = UpperCase(v);
    }
    if (options.partial && i + 1 == fields.size() && t.size() > v.size()) t.resize(v.size());
    if (t != v) return false;
  }
  return true;
}

NtxIndex* TableDataSet::LocateOrder(const std::vector<const DbfField*>& fields,
                                    bool case_insensitive) {
  std::string wanted;
  for (const DbfField* f : fields) wanted += UpperCase(f->name) + ";";
  auto fits = [&](NtxIndex* o) {
    if (UpperCase(o->KeyFields()) != wanted) return false;
    // A key that keeps letter case cannot find a value without regard to it.
    return !case_insensitive || UpperCase(o->KeyExpression()).find("UPPER(") != std::string::npos;
  };
  if (order_ != nullptr && fits(order_)) return order_;
  for (NtxIndex* o : orders_) {
    if (o != order_ && !o->HasForCondition() && fits(o)) return o;
  }
  return nullptr;
}

uint32_t TableDataSet::LocateByIndex(NtxIndex& order, const std::vector<const DbfField*>& fields,
                                     const std::vector<std::string>& texts, LocateOptions options) {
  std::string key;
  order.KeyOfCurrent(key);
  bool exact = !options.partial;
  for (uint32_t r = order.Seek(key, exact, false); r != 0; r = order.Next()) {
    ReadAt(r);
    if (!KeyStillMatches(order, key, exact)) break;
    if (Visible() && Matches(fields, texts, options)) return r;
  }
  return 0;
}

uint32_t TableDataSet::LocateByScan(const std::vector<const DbfField*>& fields,
                                    const std::vector<std::string>& texts, LocateOptions options) {
  if (order_ != nullptr && order_->HasRange()) {
    for (uint32_t r = order_->First(); r != 0; r = order_->Next()) {
      if (ReadAt(r) && Visible() && Matches(fields, texts, options)) return r;
    }
    return 0;
  }
  bool read_ahead = table_.ReadAhead();
  table_.SetReadAhead(true);
  uint32_t found = 0;
  try {
    table_.RefreshHeader();
    uint32_t count = table_.RecordCount();
    for (uint32_t r = 1; r <= count && found == 0; ++r) {
      if (ReadAt(r) && Visible() && Matches(fields, texts, options)) found = r;
    }
  } catch (...) {
    table_.SetReadAhead(read_ahead);
    throw;
  }
  table_.SetReadAhead(read_ahead);
  return found;
}

bool TableDataSet::Locate(std::string_view field_names, const std::vector<std::string>& values,
                          LocateOptions options) {
  CheckBrowseMode();
  std::vector<std::string> names = FieldNameList(field_names);
  if (names.empty() || names.size() != values.size()) {
    ThrowDatabaseError("Locate needs one value for each of the fields %s", {field_names});
  }
  std::vector<const DbfField*> fields;
  for (const std::string& n : names) fields.push_back(&FieldByName(n).Def());

  uint32_t start = IsEmpty() ? 0 : RecNo();
  bool bof = bof_, eof = eof_;
  if (!StepFirst()) {
    SetEmpty();
    return false;
  }
  // The record just read serves as the scratch record: the located values go into its fields.
  // Texts are stored in the table's code page, so located texts are compared in it too.
  std::vector<std::string> texts;
  bool representable = true;
  for (size_t i = 0; i < fields.size() && representable; ++i) {
    const DbfField& f = *fields[i];
    bool textual = f.type == 'C' || f.type == 'M';
    std::string value = textual && translate_ascii_ ? CodePage::AnsiToOem(values[i]) : values[i];
    representable = PutLocateValue(f, value);
    texts.push_back(IsMemoType(f.type) ? value : CompareText(f));
  }
  uint32_t found = 0;
  NtxIndex* by_index = nullptr;
  if (order_ == nullptr || !order_->HasRange())
    by_index = LocateOrder(fields, options.case_insensitive);
  if (!representable) {
    found = 0;
  } else if (by_index != nullptr) {
    found = LocateByIndex(*by_index, fields, texts, options);
  } else {
    found = LocateByScan(fields, texts, options);
  }
  if (found != 0) {
    Reposition(found);
    bof_ = eof_ = false;
    return true;
  }
  if (start != 0) {
    Reposition(start);
    bof_ = bof;
    eof_ = eof;
  } else {
    SetEmpty();
  }
  return false;
}

}  // namespace kelvane
