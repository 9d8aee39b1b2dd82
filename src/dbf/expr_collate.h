#pragma once
// Locale-aware comparison of Windows-1252 texts, as the user's Windows locale (English,
// Australia) orders them: case-sensitive, whole strings. The bytes are decoded from
// Windows-1252 to UTF-16 and compared by an ICU collator for "en-AU".

#include <string_view>

namespace kelvane {

// -1, 0 or 1. Thread-safe: every thread uses its own collator.
int CollateAnsi(std::string_view left, std::string_view right);

}  // namespace kelvane
