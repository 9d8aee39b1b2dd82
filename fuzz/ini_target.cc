// Fuzz target: the INI reader and writer.

#include <string>
#include <string_view>

#include "platform/inifile.h"
#include "targets.h"

namespace kelvane::fuzz {

int FuzzIni(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  IniFile ini = IniFile::Parse(text);
  const std::string written = ini.Text();
  // What the writer produces reads back as the same file.
  FuzzCheck(IniFile::Parse(written).Text() == written, "written text reads back the same");

  for (const std::string& section : ini.Sections()) {
    FuzzCheck(ini.SectionExists(section), "a listed section exists");
    for (const std::string& key : ini.Keys(section)) {
      FuzzCheck(ini.ValueExists(section, key), "a listed key exists");
      ini.ReadString(section, key, "");
      ini.ReadInteger(section, key, -1);
      ini.ReadBool(section, key, false);
    }
  }
  // Settings taken from the text itself, as an operator might type them.
  const size_t cut = text.size() / 3;
  const std::string section(text.substr(0, cut));
  const std::string key(text.substr(cut, cut));
  const std::string value(text.substr(2 * cut));
  // The writer refuses text that would not read back as written (line breaks, NUL, a key that
  // starts a section or a comment): then the file is as it was.
  const std::string before = ini.Text();
  try {
    ini.WriteString(section, key, value);
  } catch (const EIniText&) {
    FuzzCheck(ini.Text() == before, "a refused write changes nothing");
  }
  ini.WriteInteger("Net", "RequestPort", static_cast<int64_t>(size));
  ini.Get(section, key);
  ini.DeleteKey(section, key);
  ini.EraseSection(section);
  ini.Text();
  return 0;
}

}  // namespace kelvane::fuzz
