#pragma once
// MemoStream: one memo field of a dataset's current record as a byte stream. Read mode serves the
// memo text (converted OEM -> ANSI when the field transliterates) from memory. Write mode
// (dataset editing or inserting) collects the bytes written and, when the stream is closed,
// makes them the field's memo (converted ANSI -> OEM when the field transliterates); an empty
// stream gives an empty memo. The memo file is written when the dataset posts the record.

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane {

class TableDataSet;
class TableField;

class MemoStream {
 public:
  enum class Mode { kRead, kWrite };
  enum class Origin { kBeginning, kCurrent, kEnd };

  // Raises "Dataset not in edit or insert mode" (write mode while browsing), "Field '%s' cannot
  // be modified" (write mode on a read-only dataset), "Field %s is the incorrect type".
  MemoStream(TableDataSet& dataset, std::string_view field, Mode mode);
  // Closes the stream; a failing store is dropped here, so call Close to see errors.
  ~MemoStream();
  MemoStream(const MemoStream&) = delete;
  MemoStream& operator=(const MemoStream&) = delete;

  size_t Read(void* buffer, size_t count);
  size_t Write(const void* buffer, size_t count);
  // The new position (clamped to 0 .. size).
  uint64_t Seek(int64_t offset, Origin origin);
  uint64_t Size() const { return data_.size(); }
  uint64_t Position() const { return position_; }
  // The whole text (program side).
  const std::string& Text() const { return data_; }
  // Write mode: stores the text as the field's memo. Further calls do nothing.
  void Close();

 private:
  TableDataSet& dataset_;
  TableField* field_;
  Mode mode_;
  std::string data_;
  size_t position_ = 0;
  bool closed_ = false;
};

}  // namespace kelvane
