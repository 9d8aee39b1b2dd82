// The fields of an open dataset: typed reads and writes of the current record's values.

#include <cmath>
#include <cstring>

#include "dbf/tabledataset.h"
#include "platform/codepage.h"
#include "platform/dbfdate.h"
#include "platform/errors.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"

namespace kelvane {
namespace {

// Puts together a number stored least significant byte first. A `raw` shorter than `bytes` is read
// as far as it goes, so the missing high bytes count as zero.
int64_t LittleEndian(std::string_view raw, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes && i < raw.size(); ++i) {
    v |= static_cast<uint64_t>(static_cast<uint8_t>(raw[i])) << (8 * i);
  }
  // The step through int32_t carries the sign into the wide result: the bytes FE FF FF FF give -2,
  // where a direct widening would give 4294967294.
  if (bytes == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

// A stored date: its Julian day when the text is a valid YYYYMMDD date, otherwise nullopt.
std::optional<int64_t> StoredDate(std::string_view raw) {
  if (raw.size() != 8 || raw == "00000000") return std::nullopt;
  // This must come before the arithmetic below, which takes each character for a digit: a space
  // would count as 32 - 48 = -16.
  for (char c : raw) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // "20240315" gives y = 2000 + 0 + 20 + 4 = 2024, m = 3 and d = 15.
  int y = (raw[0] - '0') * 1000 + (raw[1] - '0') * 100 + (raw[2] - '0') * 10 + (raw[3] - '0');
  int m = (raw[4] - '0') * 10 + (raw[5] - '0');
  int d = (raw[6] - '0') * 10 + (raw[7] - '0');
  if (!DbfDate::IsValid(y, m, d)) return std::nullopt;
  return DbfDate::ToJulian(y, m, d);
}

}  // namespace

// Turns a refused SetNumber into an exception. `shown` is the value as the caller gave it, so the
// message quotes that text, as in "'123456' does not fit field PRICE (5,2)".
void TableField::StoreNumber(DbfTable& t, const DbfField& f, double value, std::string_view shown) {
  if (!t.SetNumber(f, value)) {
    throw EConvertError("'" + std::string(shown) + "' does not fit field " + f.name + " (" +
                        std::to_string(f.length) + "," + std::to_string(f.decimals) + ")");
  }
}

// --- TableField ---------------------------------------------------------------------------------

DbfTable& TableField::Table() const { return dataset_->table_; }

const DbfField& TableField::Def() const { return dataset_->table_.Field(index_); }

// Covers both directions: reads convert from the table's code page and writes convert to it. Blobs
// are left out because their bytes have to come back exactly as they were stored.
bool TableField::Transliterates() const {
  return dataset_->translate_ascii_ && (kind_ == FieldKind::kText || kind_ == FieldKind::kMemo);
}

// Only text, date, memo and blob fields can be null here. A numeric or logical field reports a
// value even when its stored text is blank, so Value() returns a number or a bool for it.
bool TableField::IsNull() const {
  std::string_view raw = Table().GetRaw(Def());
  switch (kind_) {
    case FieldKind::kText:
      return IsBlank(raw);
    case FieldKind::kDate:
      return !StoredDate(raw).has_value();
    case FieldKind::kMemo:
    case FieldKind::kBlob:
      // A pending text takes precedence over the block number in the record: while an empty one is
      // pending the field is null, whatever block the record still names.
      if (const std::string* pending = dataset_->PendingMemo(Def())) return pending->empty();
      return Table().MemoBlock(Def()) == 0;
    default:
      return false;
  }
}

std::string TableField::AsString() const {
  if (IsNull()) return {};
  DbfTable& t = Table();
  switch (kind_) {
    case FieldKind::kText: {
      // Only trailing blanks are dropped, leading ones belong to the value. The trim works on the
      // stored bytes, before any conversion.
      std::string_view text = TrimRight(t.GetRaw(Def()));
      return Transliterates() ? CodePage::OemToAnsi(text) : std::string(text);
    }
    case FieldKind::kSmallInt:
    case FieldKind::kInteger:
    case FieldKind::kLargeInt:
      return std::to_string(AsInteger());
    case FieldKind::kFloat:
    case FieldKind::kCurrency:
      return FormatFloat(AsFloat());
    case FieldKind::kBoolean:
      return AsBoolean() ? "True" : "False";
    case FieldKind::kDate:
    case FieldKind::kDateTime:
      return DbfDate::ToDisplay(AsDate());
    case FieldKind::kMemo: {
      std::string text = dataset_->MemoText(Def());
      return Transliterates() ? CodePage::OemToAnsi(text) : text;
    }
    case FieldKind::kBlob:
      return dataset_->MemoText(Def());
  }
  return {};
}

// Blank text counts as 0, while other text that is no integer throws. Kinds without a case of
// their own take the nearest whole number of AsFloat.
int64_t TableField::AsInteger() const {
  std::string_view raw = Table().GetRaw(Def());
  switch (kind_) {
    case FieldKind::kText: {
      std::string text = AsString();
      if (IsBlank(text)) return 0;
      auto v = TryParseInt(Trim(text));
      if (!v) throw EConvertError("'" + text + "' is not a valid integer value");
      return *v;
    }
    case FieldKind::kBoolean:
      return AsBoolean() ? 1 : 0;
    case FieldKind::kDate:
    case FieldKind::kDateTime:
      return AsDate();
    default:
      // Read straight from the four bytes, with no detour through a double.
      if (Def().type == 'I') return LittleEndian(raw, 4);
      // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
      return std::llround(AsFloat());
  }
}

double TableField::AsFloat() const {
  DbfTable& t = Table();
  std::string_view raw = t.GetRaw(Def());
  // The stored type is asked first because it tells how the bytes are laid out. The types not
  // listed here are then converted according to their kind, and memos and blobs end up as 0.
  switch (Def().type) {
    case 'N':
    case 'F':
      return t.GetNumber(Def());
    case 'I':
      return static_cast<double>(LittleEndian(raw, 4));
    case 'Y':
      // The eight bytes hold a whole number of ten-thousandths: a stored 123400 reads as 12.34.
      return static_cast<double>(LittleEndian(raw, 8)) / 10000.0;
    default:
      break;
  }
  switch (kind_) {
    case FieldKind::kText: {
      std::string text = AsString();
      if (IsBlank(text)) return 0;
      auto v = TryParseFloat(Trim(text));
      if (!v) throw EConvertError("'" + text + "' is not a valid floating point value");
      return *v;
    }
    case FieldKind::kBoolean:
      return AsBoolean() ? 1 : 0;
    case FieldKind::kDate:
    case FieldKind::kDateTime:
      return static_cast<double>(AsDate());
    default:
      return 0;
  }
}

bool TableField::AsBoolean() const {
  DbfTable& t = Table();
  switch (kind_) {
    case FieldKind::kBoolean:
      return t.GetLogical(Def());
    case FieldKind::kText: {
      std::string_view raw = TrimLeft(t.GetRaw(Def()));
      // Only the first character after leading blanks counts, so "Yes" and "true" are true while
      // "1", "False" and a blank field are false.
      return !raw.empty() && std::string_view("TtYyJj").find(raw[0]) != std::string_view::npos;
    }
    case FieldKind::kMemo:
    case FieldKind::kBlob:
    case FieldKind::kDate:
    case FieldKind::kDateTime:
      return false;
    default:
      return AsFloat() != 0;
  }
}

// Returns a Julian day number. For a date field 0 stands for "no valid date", which Value() and
// SetAsDate both treat as empty; text that cannot be parsed throws instead.
int64_t TableField::AsDate() const {
  std::string_view raw = Table().GetRaw(Def());
  switch (kind_) {
    case FieldKind::kDate:
      return StoredDate(raw).value_or(0);
    case FieldKind::kDateTime:
      // Only the first four bytes, the day, are used; whatever follows them in the field is
      // ignored.
      return LittleEndian(raw, 4);
    case FieldKind::kText: {
      std::string text = AsString();
      auto d = DbfDate::ParseDisplay(text);
      if (!d) throw EConvertError("'" + text + "' is not a valid date");
      return *d;
    }
    default:
      // The cast drops the fraction, unlike the rounding in AsInteger: 7.9 gives day 7.
      return static_cast<int64_t>(AsFloat());
  }
}

FieldValue TableField::Value() const {
  if (IsNull()) return std::monostate{};
  switch (kind_) {
    case FieldKind::kText:
    case FieldKind::kMemo:
    case FieldKind::kBlob:
      return AsString();
    case FieldKind::kSmallInt:
    case FieldKind::kInteger:
    case FieldKind::kLargeInt:
      return AsInteger();
    case FieldKind::kFloat:
    case FieldKind::kCurrency:
      return AsFloat();
    case FieldKind::kBoolean:
      return AsBoolean();
    case FieldKind::kDate:
    case FieldKind::kDateTime: {
      int64_t d = AsDate();
      // IsNull() does not test date-time fields, so a day of zero or below is turned into null
      // here.
      if (d <= 0) return std::monostate{};
      return JulianDay{d};
    }
  }
  return std::monostate{};
}

// The setters call this before they touch the record. The dataset's editing check runs first, so
// its error takes precedence over the one about the field type. Fields of type I, T and Y can be
// read but not written.
void TableField::CheckWritable() const {
  dataset_->CheckEditing();
  if (Def().type == 'I' || Def().type == 'T' || Def().type == 'Y') {
    throw EDatabaseError(TableMessage("Field '%s' cannot be modified", {Def().name}));
  }
}

// Each case converts the text before it stores anything, so a text that fails to parse throws with
// the field unchanged and no change noted. A blank text stores 0 in a numeric field instead of
// raising an error.
void TableField::SetAsString(std::string_view text) {
  CheckWritable();
  DbfTable& t = Table();
  switch (kind_) {
    case FieldKind::kText:
      t.SetRaw(Def(), Transliterates() ? CodePage::AnsiToOem(text) : std::string(text));
      break;
    case FieldKind::kSmallInt:
    case FieldKind::kInteger:
    case FieldKind::kLargeInt: {
      if (IsBlank(text)) {
        t.SetNumber(Def(), 0);
        break;
      }
      auto v = TryParseInt(Trim(text));
      if (!v) throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
      // Passes the original text along so that an error quotes what was entered, not the parsed
      // number.
      StoreNumber(t, Def(), static_cast<double>(*v), text);
      break;
    }
    case FieldKind::kFloat:
    case FieldKind::kCurrency: {
      if (IsBlank(text)) {
        t.SetNumber(Def(), 0);
        break;
      }
      auto v = TryParseFloat(Trim(text));
      if (!v) {
        throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
      }
      StoreNumber(t, Def(), *v, text);
      break;
    }
    case FieldKind::kBoolean:
      // The table's own rule: T, Y, J true, F, N false, else a number (non-zero true), else
      // "Invalid Logical value for field ...". A blank text clears the field.
      if (IsBlank(text)) {
        t.SetRaw(Def(), "");
      } else {
        t.SetLogicalText(Def(), Trim(text));
      }
      break;
    case FieldKind::kDate:
    case FieldKind::kDateTime: {
      auto d = DbfDate::ParseDisplay(text);
      if (!d) throw EConvertError("'" + std::string(text) + "' is not a valid date");
      SetAsDate(*d);
      // SetAsDate has already noted the change, so leaving here keeps NoteFieldChanged from
      // running a second time.
      return;
    }
    case FieldKind::kMemo:
      // Memo texts are handed to the dataset, not written into the record like the other kinds.
      // Blobs below go the same way, but without code page conversion.
      dataset_->SetMemoText(Def(),
                            Transliterates() ? CodePage::AnsiToOem(text) : std::string(text));
      break;
    case FieldKind::kBlob:
      dataset_->SetMemoText(Def(), std::string(text));
      break;
  }
  dataset_->NoteFieldChanged();
}

// Passes the value to the setter that suits the field's kind. Numeric fields receive it as a
// double, which holds every whole number exactly up to 2^53.
void TableField::SetAsInteger(int64_t value) {
  switch (kind_) {
    case FieldKind::kText:
    case FieldKind::kMemo:
      SetAsString(std::to_string(value));
      return;
    case FieldKind::kBoolean:
      SetAsBoolean(value != 0);
      return;
    case FieldKind::kDate:
    case FieldKind::kDateTime:
      SetAsDate(value);
      return;
    default:
      SetAsFloat(static_cast<double>(value));
  }
}

// Numeric fields are written in the default branch, where integers, booleans and day numbers meant
// for them also arrive. A date field drops the fraction: 2460385.75 is stored as day 2460385.
void TableField::SetAsFloat(double value) {
  switch (kind_) {
    case FieldKind::kText:
    case FieldKind::kMemo:
      SetAsString(FormatFloat(value));
      return;
    case FieldKind::kBoolean:
      SetAsBoolean(value != 0);
      return;
    case FieldKind::kDate:
    case FieldKind::kDateTime:
      SetAsDate(static_cast<int64_t>(value));
      return;
    default:
      CheckWritable();
      StoreNumber(Table(), Def(), value, FormatFloat(value));
      dataset_->NoteFieldChanged();
  }
}

void TableField::SetAsBoolean(bool value) {
  if (kind_ != FieldKind::kBoolean) {
    if (kind_ == FieldKind::kText || kind_ == FieldKind::kMemo) {
      // AsBoolean looks at the first letter, so a text field written here reads back as the same
      // value.
      SetAsString(value ? "True" : "False");
    } else {
      SetAsFloat(value ? 1 : 0);
    }
    return;
  }
  CheckWritable();
  Table().SetLogical(Def(), value);
  dataset_->NoteFieldChanged();
}

// Text and memo fields receive the date in display form, and numeric fields receive the day number
// itself.
void TableField::SetAsDate(int64_t julian) {
  if (kind_ != FieldKind::kDate) {
    if (kind_ == FieldKind::kText || kind_ == FieldKind::kMemo) {
      SetAsString(DbfDate::ToDisplay(julian));
    } else {
      SetAsFloat(static_cast<double>(julian));
    }
    return;
  }
  CheckWritable();
  // Zero is what AsDate returns for an empty date field, so copying one date field to another by
  // day number keeps an empty date empty.
  if (julian <= 0) {
    Table().SetRaw(Def(), "");
  } else {
    Table().SetJulian(Def(), julian);
  }
  dataset_->NoteFieldChanged();
}

// Takes what Value() returns, so a value read from one field can be handed to another. JulianDay
// is a type of its own, which lets a date reach SetAsDate while a plain int64_t goes to
// SetAsInteger.
void TableField::SetValue(const FieldValue& value) {
  struct Visitor {
    TableField& f;
    void operator()(std::monostate) { f.Clear(); }
    void operator()(const std::string& s) { f.SetAsString(s); }
    void operator()(int64_t v) { f.SetAsInteger(v); }
    void operator()(double v) { f.SetAsFloat(v); }
    void operator()(bool v) { f.SetAsBoolean(v); }
    void operator()(JulianDay d) { f.SetAsDate(d.day); }
  };
  std::visit(Visitor{*this}, value);
}

void TableField::Clear() {
  CheckWritable();
  if (kind_ == FieldKind::kMemo || kind_ == FieldKind::kBlob) {
    dataset_->SetMemoText(Def(), "");
  } else {
    // Stores an empty raw text even in a numeric field, whereas SetAsString with a blank text
    // writes the number 0 there.
    Table().SetRaw(Def(), "");
  }
  dataset_->NoteFieldChanged();
}

}  // namespace kelvane
