#pragma once
// Conversion between the program side (Windows-1252, "ANSI") and the table side (the shop's
// OEM code page, 850 unless configured otherwise). Two 256-byte tables are built once at
// start-up with iconv; conversion is then a table look-up per byte.

#include <string>
#include <string_view>

namespace kelvane {

class CodePage {
 public:
  // Builds the tables for OEM code page `oem` (e.g. 850, 437). Returns false and leaves the
  // previous tables in place when iconv does not know the page. Call before worker threads
  // start; until then the tables for 850 are used.
  static bool Init(int oem);
  static int Oem();

  static char AnsiToOemChar(char c);
  static char OemToAnsiChar(char c);
  static std::string AnsiToOem(std::string_view text);  // CharToOemBuff
  static std::string OemToAnsi(std::string_view text);  // OemToCharBuff
  static void AnsiToOemInPlace(char* data, size_t size);
  static void OemToAnsiInPlace(char* data, size_t size);

  // The characters of Windows-1252 `text` that the OEM page cannot hold: each comes back from
  // the table as another character (its nearest, or "?"). In the order met, each once.
  static std::string Unstorable(std::string_view text);
  // Every Windows-1252 character the OEM page cannot hold.
  static std::string UnstorableCharacters();

  // For people's terminals (the query tool, the operator console): UTF-8 <-> Windows-1252.
  // A character with no Windows-1252 byte becomes "?"; invalid UTF-8 bytes become "?".
  static std::string Utf8ToAnsi(std::string_view text);
  static std::string AnsiToUtf8(std::string_view text);
};

}  // namespace kelvane
