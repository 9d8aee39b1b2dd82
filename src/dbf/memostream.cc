/*
 * Holds a memo's whole text in memory and moves a byte position over it. Reading loads and
 * converts the text once, in the constructor. Writing starts from an empty text, so what is stored
 * at Close replaces the old memo entirely.
 */
#include "dbf/memostream.h"

#include <algorithm>
#include <cstring>

#include "dbf/tabledataset.h"
#include "platform/codepage.h"

namespace kelvane {

MemoStream::MemoStream(TableDataSet& dataset, std::string_view field, Mode mode)
    : dataset_(dataset), field_(&dataset.FieldByName(field)), mode_(mode) {
  if (field_->Kind() != FieldKind::kMemo && field_->Kind() != FieldKind::kBlob) {
    throw EDatabaseError(TableMessage("Field %s is the incorrect type", {field_->FieldName()}));
  }
  if (mode_ == Mode::kRead) {
    data_ = dataset_.MemoText(field_->Def());
    if (field_->Transliterates()) data_ = CodePage::OemToAnsi(data_);
    return;
  }
  dataset_.CheckEditing();
  if (dataset_.ReadOnly()) {
    throw EDatabaseError(TableMessage("Field '%s' cannot be modified", {field_->FieldName()}));
  }
}

MemoStream::~MemoStream() {
  try {
    Close();
  } catch (...) {
  }
}

size_t MemoStream::Read(void* buffer, size_t count) {
  // The inner min keeps the unsigned subtraction from wrapping; at the end of the text n is 0.
  size_t n = std::min(count, data_.size() - std::min(position_, data_.size()));
  if (n > 0) std::memcpy(buffer, data_.data() + position_, n);
  position_ += n;
  return n;
}

size_t MemoStream::Write(const void* buffer, size_t count) {
  if (mode_ != Mode::kWrite || closed_) return 0;
  if (position_ > data_.size()) data_.resize(position_, '\0');
  // Overwrites what lies under the position and appends the rest: with 10 bytes held, 5 written at
  // position 8 replace 2 and leave 13.
  size_t overlap = std::min(count, data_.size() - position_);
  data_.replace(position_, overlap, static_cast<const char*>(buffer), count);
  position_ += count;
  return count;
}

uint64_t MemoStream::Seek(int64_t offset, Origin origin) {
  int64_t base = origin == Origin::kBeginning ? 0
                 : origin == Origin::kCurrent ? static_cast<int64_t>(position_)
                                              : static_cast<int64_t>(data_.size());
  // With 100 bytes held, 5 past the end gives 100, and 20 back from position 10 gives 0.
  int64_t target = std::clamp<int64_t>(base + offset, 0, static_cast<int64_t>(data_.size()));
  position_ = static_cast<size_t>(target);
  return position_;
}

void MemoStream::Close() {
  if (closed_) return;
  // Set before the store, so when SetMemoText throws, the destructor's Close does not try again.
  closed_ = true;
  if (mode_ != Mode::kWrite) return;
  std::string stored = field_->Transliterates() ? CodePage::AnsiToOem(data_) : data_;
  dataset_.SetMemoText(field_->Def(), std::move(stored));
}

}  // namespace kelvane
