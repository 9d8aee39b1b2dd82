#pragma once
// INI files ("Server.Ini", "ServerConfig.ini", "norvane.cfg"): sections of "key=value" lines.
// Sections and keys keep their order and the file keeps its comments and blank lines; section
// and key names compare without regard to case; LF or CR LF is read, CR LF is written. Keys and
// values are trimmed of surrounding blanks when read.
//
// Writes never change the file's shape: a section name, key or value that would read back as
// something else (a line break or NUL anywhere; a "]" in a section name; a key that is empty,
// holds "=", or begins with "[", ";" or "#") is refused with EIniText and nothing is changed.
// Server.Ini lies in the shared data folder and some values come from the operator's console:
// "x.wav\r\n[Samba]\r\n..." must never become a section of its own.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// A section name, key or value that cannot be written as one line of its kind.
class EIniText : public std::invalid_argument {
 public:
  explicit EIniText(const std::string& message) : std::invalid_argument(message) {}
};

class IniFile {
 public:
  IniFile() = default;
  static IniFile Parse(std::string_view text);
  // Reads the file; a missing or unreadable file gives an empty IniFile and false.
  bool Load(const std::string& path);
  // Writes the whole file with CR LF line ends, through a temporary file renamed over the old
  // one so that a crash never leaves half a file. False on failure.
  bool Save(const std::string& path) const;
  std::string Text() const;

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  // A value that is not a whole number gives `def`.
  int64_t ReadInteger(std::string_view section, std::string_view key, int64_t def) const;
  // Stored as an integer: non-zero is true; a value that is not a number gives `def`.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  // Raise EIniText for a section, key or value that is refused (see above).
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int64_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  std::vector<std::string> Sections() const;
  std::vector<std::string> Keys(std::string_view section) const;
  void EraseSection(std::string_view section);
  void DeleteKey(std::string_view section, std::string_view key);

 private:
  struct Line {
    bool is_value = false;  // "key=value"; otherwise a comment, blank or unparsed line
    std::string key;
    std::string value;
    std::string raw;  // the line as read, for lines that are not values
  };
  struct Section {
    std::string name;  // "" for the lines before the first section header
    bool has_header = false;
    std::vector<Line> lines;
  };

  const Section* FindSection(std::string_view name) const;
  Section* FindSection(std::string_view name);

  std::vector<Section> sections_;
};

}  // namespace kelvane
