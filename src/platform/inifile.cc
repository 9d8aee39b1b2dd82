/*
 * Turns INI text into a list of sections with their lines, answers lookups from that list and
 * writes it back as text. Parse builds the list, and Load and Save wrap Parse and Text for files
 * on disk. Lookups and edits find their section through FindSection, which takes the first header
 * of that name, and the typed reads and writes go through Get and WriteString. Edits change memory
 * alone until Save is called.
 */
#include "platform/inifile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/strutil.h"
#include "platform/textfmt.h"

namespace kelvane {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool BreaksLine(std::string_view text) {
  // The length 3 is given because a view made from the bare literal would end before the NUL and
  // not search for it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Refuses what would not read back as the same section, key and value.
void CheckWritable(std::string_view section, std::string_view key, std::string_view value) {
  const std::string where = std::string(section) + "/" + std::string(key);
  // A "]" would end the header early: "a]b" would read back as section "a". Outer blanks are
  // refused because Parse trims them, so the name would come back different.
  if (section.empty() || BreaksLine(section) || section.find(']') != std::string_view::npos ||
      TrimBlanks(section) != section) {
    throw EIniText("Not a section name for an INI file: \"" + std::string(section) + "\"");
  }
  // Parse splits at the first "=", so key "a=b" with value "c" would read back as key "a" with
  // value "b=c". A leading ";" or "#" would turn the line into a comment.
  if (key.empty() || BreaksLine(key) || key.find('=') != std::string_view::npos ||
      key.front() == '[' || key.front() == ';' || key.front() == '#' || TrimBlanks(key) != key) {
    throw EIniText("Not a key for an INI file: \"" + where + "\"");
  }
  if (BreaksLine(value)) {
    throw EIniText("The value of " + where + " holds a line break or NUL byte");
  }
}

}  // namespace

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  // The first section has no header and takes the lines that come before any header, so Text puts
  // them back at the top.
  ini.sections_.push_back(Section{});
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // On a last line without a line feed, end is the text size, so pos passes it and the loop
    // stops. A final line feed adds no extra blank line.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = TrimBlanks(line);
    if (!t.empty() && t.front() == '[' && t.find(']') != std::string_view::npos) {
      Section s;
      s.name = std::string(TrimBlanks(t.substr(1, t.find(']') - 1)));
      s.has_header = true;
      ini.sections_.push_back(std::move(s));
      continue;
    }
    Line l;
    size_t eq = t.find('=');
    // The line is already trimmed, so an "=" past position 0 means the key is not empty. "=5" is
    // kept as a raw line, and "a=b=c" gives key "a" with value "b=c".
    if (!t.empty() && t.front() != ';' && t.front() != '#' && eq != std::string_view::npos &&
        eq > 0) {
      l.is_value = true;
      l.key = std::string(TrimBlanks(t.substr(0, eq)));
      l.value = std::string(TrimBlanks(t.substr(eq + 1)));
    } else {
      l.raw = std::string(line);
    }
    ini.sections_.back().lines.push_back(std::move(l));
  }
  return ini;
}

bool IniFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *this = IniFile();
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  *this = Parse(ss.str());
  return true;
}

std::string IniFile::Text() const {
  std::string out;
  for (const Section& s : sections_) {
    if (s.has_header) out += "[" + s.name + "]\r\n";
    for (const Line& l : s.lines) {
      out += l.is_value ? l.key + "=" + l.value : l.raw;
      out += "\r\n";
    }
  }
  return out;
}

bool IniFile::Save(const std::string& path) const {
  std::string tmp = path + ".tmp";
  std::string text = Text();
  // The temporary file lies beside the target, so the rename stays within one folder and replaces
  // the old file in one step.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The data is forced to disk before the rename, so the new name cannot come to point at contents
  // not yet written.
  bool ok = ::fsync(fd) == 0;
  // close stands first so that it runs even when fsync has failed; the other order would skip it
  // and leak the descriptor.
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

const IniFile::Section* IniFile::FindSection(std::string_view name) const {
  for (const Section& s : sections_) {
    // Requiring a header keeps the leading headerless lines out of reach, even for an empty name.
    if (s.has_header && SameText(s.name, name)) return &s;
  }
  return nullptr;
}

IniFile::Section* IniFile::FindSection(std::string_view name) {
  return const_cast<Section*>(std::as_const(*this).FindSection(name));
}

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  if (const Section* s = FindSection(section)) {
    for (const Line& l : s->lines) {
      // With a repeated key the first one counts, and WriteString changes that same one.
      if (l.is_value && SameText(l.key, key)) return l.value;
    }
  }
  return std::nullopt;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
  auto v = Get(section, key);
  // A key present with nothing after "=" gives an empty string, not the default.
  return v ? *v : std::string(def);
}

int64_t IniFile::ReadInteger(std::string_view section, std::string_view key, int64_t def) const {
  auto v = Get(section, key);
  if (!v) return def;
  return TryParseInt(*v).value_or(def);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  // The default passes through as 1 or 0, so it survives a missing or non-numeric value; a stored
  // "2" reads as true.
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // Checked before anything is touched, so a refused write does not leave a new empty section
  // behind.
  CheckWritable(section, key, value);
  Section* s = FindSection(section);
  if (s == nullptr) {
    // An IniFile not made by Parse has no sections yet; this gives it the same leading headerless
    // one.
    if (sections_.empty()) sections_.push_back(Section{});
    Section fresh;
    fresh.name = std::string(section);
    fresh.has_header = true;
    sections_.push_back(std::move(fresh));
    // Taken after the push_back, which may move the sections and leave earlier pointers dangling.
    s = &sections_.back();
  }
  for (Line& l : s->lines) {
    if (l.is_value && SameText(l.key, key)) {
      l.value = std::string(value);
      return;
    }
  }
  // A new key goes after the section's last value, before its trailing blank lines.
  size_t at = s->lines.size();
  while (at > 0 && !s->lines[at - 1].is_value && IsBlank(s->lines[at - 1].raw)) --at;
  // With the lines "a=1", blank, blank, at drops from 3 to 1, so the new key lands right below
  // "a=1".
  Line l;
  l.is_value = true;
  l.key = std::string(key);
  l.value = std::string(value);
  s->lines.insert(s->lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(l));
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

bool IniFile::SectionExists(std::string_view section) const {
  return FindSection(section) != nullptr;
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  return Get(section, key).has_value();
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> out;
  for (const Section& s : sections_) {
    if (s.has_header) out.push_back(s.name);
  }
  return out;
}

std::vector<std::string> IniFile::Keys(std::string_view section) const {
  std::vector<std::string> out;
  if (const Section* s = FindSection(section)) {
    for (const Line& l : s->lines) {
      if (l.is_value) out.push_back(l.key);
    }
  }
  return out;
}

void IniFile::EraseSection(std::string_view section) {
  // Removes each section of that name with its comments and blank lines, so a later duplicate does
  // not take its place in lookups.
  std::erase_if(sections_,
                [&](const Section& s) { return s.has_header && SameText(s.name, section); });
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  if (Section* s = FindSection(section)) {
    // Drops repeats of the key too, but only within the first section of that name.
    std::erase_if(s->lines, [&](const Line& l) { return l.is_value && SameText(l.key, key); });
  }
}

}  // namespace kelvane
