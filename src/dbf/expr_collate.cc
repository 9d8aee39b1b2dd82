#include "dbf/expr_collate.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <memory>
#include <vector>

namespace kelvane {

namespace {

// Windows-1252 bytes 0x80-0x9F; the five unassigned bytes map to the C1 control of that code.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

char16_t Decode(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x80 && b <= 0x9F ? kHigh[b - 0x80] : static_cast<char16_t>(b);
}

// The collator of this thread, plus decode buffers that keep their capacity, so a comparison
// allocates nothing once the thread has seen its longest text.
struct ThreadCollator {
  std::unique_ptr<icu::Collator> collator;
  std::vector<UChar> left, right;
  ThreadCollator() {
    UErrorCode status = U_ZERO_ERROR;
    collator.reset(icu::Collator::createInstance(icu::Locale("en", "AU"), status));
    if (U_FAILURE(status)) collator.reset();
  }
};

void DecodeInto(std::string_view text, std::vector<UChar>& out) {
  if (out.size() < text.size()) out.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<UChar>(Decode(text[i]));
}

int ByteCompare(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

int CollateAnsi(std::string_view left, std::string_view right) {
  if (left == right) return 0;
  thread_local ThreadCollator tc;
  if (!tc.collator) return ByteCompare(left, right);  // no ICU data: plain byte order
  DecodeInto(left, tc.left);
  DecodeInto(right, tc.right);
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult r =
      tc.collator->compare(tc.left.data(), static_cast<int32_t>(left.size()), tc.right.data(),
                           static_cast<int32_t>(right.size()), status);
  if (U_FAILURE(status)) return ByteCompare(left, right);
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

}  // namespace kelvane
